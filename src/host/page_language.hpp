// The language the web view reports to the page (navigator.language, Intl's default).
// Without a chosen language (the "C" or "POSIX" locale, common in containers and
// service units) the engine hands the page "C", which is no language tag: Intl
// constructors given it throw, and a chart module that makes its number format at
// load would take the whole page down with it.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace vornik::host {

// The languages to set instead of the engine's own choice, or nothing when the
// locale names (most preferred first, as g_get_language_names gives them) name a
// language the engine can pass on.
std::optional<std::string> page_language_override(std::span<const char* const> locale_names);

}  // namespace vornik::host
