// The Content-Security-Policy header sent with every page. The compiled-in policy
// names no script source; the hosts add the script hashes of the embedded files and
// the directives a working, hardened page needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/assets.hpp"

namespace vornik::host {

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

// "a b c; d e" → directives in order; empty pieces are skipped.
std::vector<CspDirective> parse_csp(std::string_view policy);
// Directives joined by "; ", name and sources by single spaces.
std::string csp_text(const std::vector<CspDirective>& directives);

struct CspAdditions {
    std::vector<std::string> script_sources;  // hash expressions
    std::vector<std::string> style_sources;
    // When not empty, replaces the sources of "connect-src" (the dev host has its own).
    std::vector<std::string> connect_sources;
};

// The header value: `policy` with "'self'" and the script hashes in "script-src"
// (created when missing), the style hashes in "style-src", and "object-src 'none'",
// "base-uri 'none'", "form-action 'none'" appended unless the policy sets them. A
// source already present is not repeated.
std::string assemble_csp(std::string_view policy, const CspAdditions& additions);

// What the framework adds for a page: the script hash list followed by the page's
// own inline hashes, and the page's style hashes.
CspAdditions page_csp_additions(const EmbeddedAssets& assets, std::string_view page_key);

}  // namespace vornik::host
