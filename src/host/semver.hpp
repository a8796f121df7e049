// Semantic versions (Semantic Versioning 2.0.0).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vornik::host {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // dot-separated pre-release identifiers, empty when none
    std::string build;  // build metadata, ignored for ordering

    // Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: no leading zeros in numbers,
    // identifiers of [0-9A-Za-z-] only, none empty.
    static Result<SemVer> parse(std::string_view text);

    std::string to_string() const;

    // Precedence per section 11: numbers, then a release above its pre-releases, then
    // pre-release identifiers one by one. Build metadata does not count.
    std::strong_ordering operator<=>(const SemVer& o) const;
    bool operator==(const SemVer& o) const { return (*this <=> o) == 0; }
};

}  // namespace vornik::host
