// Values in the notation a mongo shell user reads: { key: value }, 'strings', and the
// special kinds as their constructor calls. Never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mongo/bson.hpp"

namespace vornik::mongo {

void format_shell_value(const Value& value, std::string& out);
std::string shell_text(const Value& value);
std::string format_iso_datetime(std::int64_t ms);
void write_shell_string(std::string_view text, std::string& out);
// True when a document key can stand without quotes.
bool plain_identifier_key(std::string_view key);
// Shortest round-trip decimal without an exponent ("NaN", "Infinity" for the others).
std::string shell_double(double d);

}  // namespace vornik::mongo
