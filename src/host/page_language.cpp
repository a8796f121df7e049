#include "host/page_language.hpp"

#include <algorithm>
#include <string_view>

namespace vornik::host {

namespace {

// "ru_RU.UTF-8" -> "ru_RU"; "C.UTF-8", "C@euro", "POSIX" -> "" (no language).
std::string_view locale_language(std::string_view name) {
    auto base = name.substr(0, name.find_first_of(".@"));
    if (base == "C" || base == "POSIX") return {};
    return base;
}

}  // namespace

std::optional<std::string> page_language_override(std::span<const char* const> locale_names) {
    // The engine takes the most preferred name as it stands, so only a first name
    // without a language needs replacing: by the next real one, else US English.
    if (!locale_names.empty() && locale_names.front() && !locale_language(locale_names.front()).empty()) return std::nullopt;
    for (const char* raw : locale_names) {
        if (!raw) break;
        auto base = locale_language(raw);
        if (base.empty()) continue;
        std::string tag(base);
        std::replace(tag.begin(), tag.end(), '_', '-');
        return tag;
    }
    return std::string("en-US");
}

}  // namespace vornik::host
