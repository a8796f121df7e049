#include "host/csp.hpp"

#include <algorithm>

namespace vornik::host {

namespace {
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
        std::size_t j = i;
        while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

CspDirective& directive(std::vector<CspDirective>& ds, std::string_view name) {
    for (auto& d : ds)
        if (d.name == name) return d;
    ds.push_back(CspDirective{std::string(name), {}});
    return ds.back();
}

void add_sources(CspDirective& d, const std::vector<std::string>& sources) {
    for (const auto& s : sources)
        if (std::find(d.sources.begin(), d.sources.end(), s) == d.sources.end()) d.sources.push_back(s);
}

bool has(const std::vector<CspDirective>& ds, std::string_view name) {
    return std::any_of(ds.begin(), ds.end(), [&](const CspDirective& d) { return d.name == name; });
}
}  // namespace

std::vector<CspDirective> parse_csp(std::string_view policy) {
    std::vector<CspDirective> out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t semi = policy.find(';', start);
        auto piece = words(policy.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (!piece.empty()) out.push_back(CspDirective{piece.front(), std::vector<std::string>(piece.begin() + 1, piece.end())});
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return out;
}

std::string csp_text(const std::vector<CspDirective>& directives) {
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

std::string assemble_csp(std::string_view policy, const CspAdditions& additions) {
    auto ds = parse_csp(policy);
    // Hash sources alone would block the module scripts loaded by URL (CSP 3 lets a
    // hash admit an external script only together with an integrity attribute), so
    // the application's own origin is named beside them.
    auto& script = directive(ds, "script-src");
    add_sources(script, {"'self'"});
    add_sources(script, additions.script_sources);
    if (!additions.style_sources.empty()) add_sources(directive(ds, "style-src"), additions.style_sources);
    if (!additions.connect_sources.empty()) directive(ds, "connect-src").sources = additions.connect_sources;
    for (const char* name : {"object-src", "base-uri", "form-action"})
        if (!has(ds, name)) ds.push_back(CspDirective{name, {"'none'"}});
    return csp_text(ds);
}

CspAdditions page_csp_additions(const EmbeddedAssets& assets, std::string_view page_key) {
    CspAdditions a;
    for (auto h : assets.script_hashes) a.script_sources.emplace_back(h);
    if (auto it = assets.page_hashes.find(page_key); it != assets.page_hashes.end()) {
        for (auto h : it->second.scripts) a.script_sources.emplace_back(h);
        for (auto h : it->second.styles) a.style_sources.emplace_back(h);
    }
    return a;
}

}  // namespace vornik::host
