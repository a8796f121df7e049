// Database answers read by our own code: SQL Server values as db-lib hands them over
// (the input supplies each field at the width db-lib gives it), Redis replies as
// hiredis's reader builds them, the remote sqlite3's JSON output, and the column names
// of any engine's result.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

#include "db/redis.hpp"
#include "db/result.hpp"
#include "db/sqlite.hpp"
#include "db/tds_values.hpp"
#include "core/utf8.hpp"
#include "fuzz/fuzz.hpp"

using namespace vornik;

namespace {

// Little-endian fields taken from the front of the input; missing bytes read as zero.
struct TdsFuzzBytes {
    std::string_view rest;
    template <typename T>
    T take() {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::uint64_t b = i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0;
            v |= b << (8 * i);
        }
        rest.remove_prefix(std::min(rest.size(), sizeof(T)));
        T out;
        std::memcpy(&out, &v, sizeof(T));
        return out;
    }
};

// The civil date of a day count from 1900-01-01, worked out by the standard library.
std::string tds_fuzz_reference_date(std::int64_t days) {
    using namespace std::chrono;
    const year_month_day ymd{sys_days{year{1900} / January / 1} + std::chrono::days{days}};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

void tds_fuzz_check_time(std::string_view t) {
    fuzz::require(t.size() == 8 || t.size() == 12 || t.size() == 15 || t.size() == 18, "a time of an odd width");
    fuzz::require(t[2] == ':' && t[5] == ':', "a time without its colons");
    const int h = (t[0] - '0') * 10 + (t[1] - '0'), m = (t[3] - '0') * 10 + (t[4] - '0'),
              s = (t[6] - '0') * 10 + (t[7] - '0');
    fuzz::require(h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60, "a time outside the day");
}

}  // namespace

VORNIK_FUZZ_TARGET("tds_values") {
    if (input.empty()) return;
    const auto kind = static_cast<unsigned char>(input[0]);
    TdsFuzzBytes in{input.substr(1)};
    switch (kind % 7) {
        case 0: {  // decimal and numeric: sign, precision, scale, then up to 16 magnitude bytes
            const bool negative = in.take<std::uint8_t>() == 1;
            const std::size_t width = in.take<std::uint8_t>() % 17;
            const int scale = in.take<std::uint8_t>();
            std::vector<std::uint8_t> magnitude(width);
            unsigned __int128 value = 0;
            for (auto& b : magnitude) {
                b = in.take<std::uint8_t>();
                value = (value << 8) | b;
            }
            const std::string text = db::tds_decimal_text(negative, magnitude, scale);
            // The digits, without sign and point, are the magnitude's own (a scale of 0
            // still writes one fraction digit, a zero).
            std::string digits;
            for (char c : text)
                if (c != '-' && c != '.') digits += c;
            if (scale == 0) digits.pop_back();
            std::string expected;
            do {
                expected.insert(expected.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
                value /= 10;
            } while (value != 0);
            const auto lead = digits.find_first_not_of('0');
            const std::string trimmed = lead == std::string::npos ? "0" : digits.substr(lead);
            bool zero = trimmed == "0";
            fuzz::require(trimmed == expected || (zero && expected == "0"), "decimal digits changed");
            const auto point = text.find('.');
            fuzz::require(point != std::string::npos && text.size() - point - 1 == static_cast<std::size_t>(std::max(scale, 1)),
                          "a fraction of the wrong width");
            fuzz::require(!(zero && text.starts_with("-")), "a negative zero");
            break;
        }
        case 1: {  // date: a day count (3 bytes on the wire, an int in db-lib)
            const auto days = in.take<std::int32_t>();
            const std::string text = db::tds_date_text(days);
            if (days > -10'000'000 && days < 10'000'000)
                fuzz::require(text == tds_fuzz_reference_date(days), "a date that is not the calendar's");
            break;
        }
        case 2: {  // time: 100 ns units in 40 bits
            const auto units = in.take<std::uint64_t>() & ((std::uint64_t{1} << 40) - 1);
            tds_fuzz_check_time(db::tds_time_text(static_cast<std::int64_t>(units) * 100));
            break;
        }
        case 3: {  // datetime2 and datetimeoffset
            const auto days = in.take<std::int32_t>();
            const auto units = in.take<std::uint64_t>() & ((std::uint64_t{1} << 40) - 1);
            const auto offset = in.take<std::int16_t>();
            const std::string plain = db::tds_datetime_text(days, static_cast<std::int64_t>(units) * 100);
            const std::string shifted = db::tds_datetimeoffset_text(days, static_cast<std::int64_t>(units) * 100, offset);
            const auto space = plain.rfind(' ');
            fuzz::require(space != std::string::npos, "a date-time without its space");
            tds_fuzz_check_time(std::string_view(plain).substr(space + 1));
            // The offset follows the last space, signed (a hostile server's offset may
            // run past the fourteen hours a real one keeps to).
            const auto offset_at = shifted.rfind(' ');
            fuzz::require(offset_at != std::string::npos && offset_at + 1 < shifted.size() &&
                              (shifted[offset_at + 1] == '+' || shifted[offset_at + 1] == '-'),
                          "an offset without its sign");
            break;
        }
        case 4: {  // the classic datetime: days and 1/300 s
            const auto days = in.take<std::int32_t>();
            const auto ticks = in.take<std::int32_t>();
            const std::string text = db::tds_classic_datetime_text(days, ticks);
            tds_fuzz_check_time(std::string_view(text).substr(text.rfind(' ') + 1));
            break;
        }
        case 5: {  // float, real, unique identifier
            const double d = in.take<double>();
            const float f = in.take<float>();
            const std::string dt = db::tds_float_text(d), ft = db::tds_real_text(f);
            if (std::isfinite(d)) fuzz::require(std::strtod(dt.c_str(), nullptr) == d, "a float that does not read back");
            if (std::isfinite(f)) fuzz::require(std::strtof(ft.c_str(), nullptr) == f, "a real that does not read back");
            std::uint8_t guid[16];
            for (auto& b : guid) b = in.take<std::uint8_t>();
            fuzz::require(db::tds_guid_text(std::span<const std::uint8_t, 16>(guid, 16)).size() == 36, "a guid of the wrong width");
            break;
        }
        default: {
            const std::string text = db::tds_binary_text(in.rest);
            fuzz::require(text.size() == 2 + 2 * in.rest.size(), "binary text of the wrong width");
            break;
        }
    }
}

// A Redis server's replies, fed to the console's reader in pieces, each turned into a cell.
VORNIK_FUZZ_TARGET("redis_replies") {
    if (input.empty()) return;
    redisReader* reader = db::create_redis_reader();
    if (!reader) throw std::runtime_error("no reader");
    std::size_t step = 1 + static_cast<unsigned char>(input[0]) % 29;
    std::string_view rest = input.substr(1);
    bool broken = false;
    while (!rest.empty() && !broken) {
        const std::size_t n = std::min(step, rest.size());
        if (redisReaderFeed(reader, rest.data(), n) != REDIS_OK) break;
        rest.remove_prefix(n);
        step = step * 3 % 31 + 1;
        for (;;) {
            void* raw = nullptr;
            if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
                fuzz::require(db::redis_reader_failure(*reader).starts_with("Redis: "), "a reader failure without its origin");
                broken = true;
                break;
            }
            if (!raw) break;
            const auto* reply = static_cast<redisReply*>(raw);
            const Json cell = db::redis_value_to_json(*reply);
            fuzz::require(cell.is_null() || cell.is_number_integer() || cell.is_string(), "a Redis cell of another kind");
            if (cell.is_string()) fuzz::require(is_valid_utf8(cell.get_ref<const std::string&>()), "a Redis cell that is not UTF-8");
            fuzz::require(!db::redis_text_form(*reply).empty(), "a Redis reply without a text form");
            freeReplyObject(raw);
        }
    }
    redisReaderFree(reader);
    // The query text typed for the same console.
    for (const auto& arg : db::tokenize_redis_command(input)) fuzz::require(arg.size() <= input.size(), "an argument longer than its text");
}

// What the server's sqlite3 prints with -json; the first byte says whether the pipeline
// cut it and which stream the rest is.
VORNIK_FUZZ_TARGET("sqlite_output") {
    if (input.empty()) return;
    const auto mode = static_cast<unsigned char>(input[0]);
    const std::string_view text = input.substr(1);
    auto r = (mode & 2) ? db::sqlite_outcome(std::string_view(), text) : db::parse_sqlite_json(text, (mode & 1) != 0);
    if (!r) {
        fuzz::require(!r.error().message().empty(), "a refused answer without a text");
        return;
    }
    const Json& sets = (*r)["sets"];
    fuzz::require(sets.is_array() && sets.size() <= db::kMaxSets, "more result sets than the bound");
    std::uint64_t rows = 0;
    for (const auto& set : sets) {
        const auto& columns = set["columns"];
        for (const auto& row : set["rows"]) {
            ++rows;
            fuzz::require(row.size() <= columns.size(), "a row with more cells than columns");
        }
    }
    fuzz::require(rows <= db::kMaxRows, "more rows than the bound");
}

// Column names as a server sends them (one a line), made unique for the result's keys.
VORNIK_FUZZ_TARGET("column_names") {
    std::vector<std::string> names;
    for (std::size_t at = 0;;) {
        const auto nl = input.find('\n', at);
        names.emplace_back(input.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    const auto unique = db::unique_column_names(names);
    fuzz::require(unique.size() == names.size(), "a column lost or added");
    // A name not yet taken is kept; a taken one is numbered after "#".
    std::set<std::string> taken;
    for (std::size_t i = 0; i < unique.size(); ++i) {
        if (!taken.contains(names[i])) fuzz::require(unique[i] == names[i], "a free name numbered");
        else fuzz::require(unique[i].starts_with(names[i] + "#"), "a taken name not numbered");
        fuzz::require(taken.insert(unique[i]).second, "a column name repeated");
    }
}
