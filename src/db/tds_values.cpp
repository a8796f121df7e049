#include "db/tds_values.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace vornik::db {

namespace {

template <typename F>
std::string tds_shortest(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

void tds_hex_byte(std::string& out, std::uint8_t b) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
}

constexpr std::int64_t kNsPerDay = 86'400'000'000'000LL;

// Days since 1900-01-01 to a civil date (proleptic Gregorian).
void tds_civil(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) {
    std::int64_t z = days - 25567 + 719468;  // 1900-01-01 is 25567 days before 1970-01-01
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

}  // namespace

std::string tds_float_text(double v) { return tds_shortest(v); }
std::string tds_real_text(float v) { return tds_shortest(v); }

std::string tds_guid_text(std::span<const std::uint8_t, 16> b) {
    static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        tds_hex_byte(out, b[static_cast<std::size_t>(order[i])]);
    }
    return out;
}

std::string tds_binary_text(std::string_view bytes) {
    std::string out = "0x";
    out.reserve(2 + bytes.size() * 2);
    for (char c : bytes) tds_hex_byte(out, static_cast<std::uint8_t>(c));
    return out;
}

std::string tds_decimal_text(bool negative, std::span<const std::uint8_t> magnitude, int scale) {
    // Decimal digits by repeated division of the big-endian number by 10.
    std::vector<std::uint8_t> n(magnitude.begin(), magnitude.end());
    std::string digits;
    bool nonzero = true;
    while (nonzero) {
        unsigned rem = 0;
        nonzero = false;
        for (auto& byte : n) {
            unsigned cur = (rem << 8) | byte;
            byte = static_cast<std::uint8_t>(cur / 10);
            rem = cur % 10;
            if (byte) nonzero = true;
        }
        digits.push_back(static_cast<char>('0' + rem));
    }
    std::reverse(digits.begin(), digits.end());
    if (scale < 0) scale = 0;
    auto s = static_cast<std::size_t>(scale);
    if (digits.size() <= s) digits.insert(0, s + 1 - digits.size(), '0');
    std::string whole = digits.substr(0, digits.size() - s);
    std::string frac = s ? digits.substr(digits.size() - s) : std::string("0");
    bool zero = whole.find_first_not_of('0') == std::string::npos && frac.find_first_not_of('0') == std::string::npos;
    return fmt::format("{}{}.{}", negative && !zero ? "-" : "", whole, frac);
}

std::string tds_date_text(std::int64_t days) {
    std::int64_t y;
    unsigned m, d;
    tds_civil(days, y, m, d);
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string tds_time_text(std::int64_t ns) {
    ns %= kNsPerDay;
    if (ns < 0) ns += kNsPerDay;
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    std::string out = fmt::format("{:02}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
    if (frac == 0) return out;
    if (frac % 1'000'000 == 0) return out + fmt::format(".{:03}", frac / 1'000'000);
    if (frac % 1'000 == 0) return out + fmt::format(".{:06}", frac / 1'000);
    return out + fmt::format(".{:09}", frac);
}

std::string tds_datetime_text(std::int64_t days, std::int64_t ns) {
    days += ns / kNsPerDay;
    ns %= kNsPerDay;
    if (ns < 0) {
        ns += kNsPerDay;
        --days;
    }
    return tds_date_text(days) + " " + tds_time_text(ns);
}

std::string tds_classic_datetime_text(std::int32_t days, std::int32_t ticks) {
    // A tick is 1/300 s; the nanoseconds are rounded to the nearest.
    std::int64_t ns = (static_cast<std::int64_t>(ticks) * 1'000'000'000 + 150) / 300;
    return tds_datetime_text(days, ns);
}

std::string tds_datetimeoffset_text(std::int64_t utc_days, std::int64_t utc_ns, int offset_minutes) {
    std::int64_t local_ns = utc_ns + static_cast<std::int64_t>(offset_minutes) * 60'000'000'000LL;
    int a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return fmt::format("{} {}{:02}:{:02}", tds_datetime_text(utc_days, local_ns), offset_minutes < 0 ? '-' : '+', a / 60,
                       a % 60);
}

}  // namespace vornik::db
