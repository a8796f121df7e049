// How SQL Server values read through db-lib become the console's cell texts. Pure
// functions of the values, so the rules are testable without a server.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vornik::db {

// Shortest decimal text that reads back as the same value at its own width, never in
// exponent form; "NaN", "inf", "-inf".
std::string tds_float_text(double v);
std::string tds_real_text(float v);

// 32 upper-case hex digits in groups 8-4-4-4-12, from the 16 bytes as SQL Server
// stores them (the first three groups little-endian).
std::string tds_guid_text(std::span<const std::uint8_t, 16> bytes);

// "0x" and two upper-case hex digits per byte.
std::string tds_binary_text(std::string_view bytes);

// The integer part, ".", then the fraction with `scale` digits (at least one: a
// scale of 0 gives ".0"); one "-" in front of a negative value. `magnitude` is the
// unsigned value, most significant byte first.
std::string tds_decimal_text(bool negative, std::span<const std::uint8_t> magnitude, int scale);

// Dates count days from 1900-01-01 (negative before it); times are nanoseconds since
// midnight. "YYYY-MM-DD", "HH:MM:SS" with the fraction rule: nothing for a whole
// second, else 3, 6 or 9 digits as the value allows.
std::string tds_date_text(std::int64_t days);
std::string tds_time_text(std::int64_t nanoseconds);
std::string tds_datetime_text(std::int64_t days, std::int64_t nanoseconds);
// The classic datetime: days and 1/300 seconds since midnight.
std::string tds_classic_datetime_text(std::int32_t days, std::int32_t ticks);
// datetimeoffset: the UTC instant shifted to local time, then " +HH:MM".
std::string tds_datetimeoffset_text(std::int64_t utc_days, std::int64_t utc_nanoseconds, int offset_minutes);

}  // namespace vornik::db
