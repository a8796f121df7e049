// The cell texts of SQL Server values, by value kind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/tds_values.hpp"

using namespace vornik::db;

TEST(TdsValues, FloatsAreShortestAndNeverExponents) {
    struct Case {
        double v;
        const char* text;
    } doubles[] = {{1.0, "1"},
                   {0.1, "0.1"},
                   {1e20, "100000000000000000000"},
                   {-2.5, "-2.5"},
                   {0.000001, "0.000001"},
                   {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                   {std::numeric_limits<double>::infinity(), "inf"},
                   {-std::numeric_limits<double>::infinity(), "-inf"}};
    for (const auto& k : doubles) EXPECT_EQ(tds_float_text(k.v), k.text) << k.text;
    // A real keeps its own width: 0.1f is not 0.100000001490116...
    EXPECT_EQ(tds_real_text(0.1f), "0.1");
    EXPECT_EQ(tds_real_text(3.25f), "3.25");
}

TEST(TdsValues, GuidsAndBinaries) {
    const std::uint8_t guid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(tds_guid_text(std::span<const std::uint8_t, 16>(guid)), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(tds_binary_text(std::string("\x0a\xff", 2)), "0x0AFF");
    EXPECT_EQ(tds_binary_text(""), "0x");
}

TEST(TdsValues, DecimalsKeepTheirScale) {
    struct Case {
        bool negative;
        std::vector<std::uint8_t> magnitude;
        int scale;
        const char* text;
    } cases[] = {
        {false, {0, 0, 0, 123}, 0, "123.0"},
        {false, {0x30, 0x39}, 2, "123.45"},  // 12345
        {true, {0x30, 0x39}, 2, "-123.45"},
        {false, {5}, 3, "0.005"},
        {true, {5}, 1, "-0.5"},
        {false, {0}, 2, "0.00"},
        {true, {0}, 0, "0.0"},
        // 10^38 - 1 at scale 38 fits 17 bytes: 38 nines after the point.
        {false, {0x4B, 0x3B, 0x4C, 0xA8, 0x5A, 0x86, 0xC4, 0x7A, 0x09, 0x8A, 0x22, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF}, 38,
         "0.99999999999999999999999999999999999999"},
    };
    for (const auto& k : cases) EXPECT_EQ(tds_decimal_text(k.negative, k.magnitude, k.scale), k.text) << k.text;
}

TEST(TdsValues, DatesTimesAndTheFractionRule) {
    // 2024-02-29 is 45349 days after 1900-01-01.
    const std::int64_t leap = 45349;
    struct Case {
        std::string got;
        const char* text;
    } cases[] = {
        {tds_date_text(0), "1900-01-01"},
        {tds_date_text(leap), "2024-02-29"},
        {tds_date_text(-53690), "1753-01-01"},
        {tds_date_text(-693595), "0001-01-01"},
        {tds_time_text(0), "00:00:00"},
        {tds_time_text(12LL * 3600 * 1'000'000'000), "12:00:00"},
        {tds_time_text(1'500'000'000), "00:00:01.500"},
        {tds_time_text(1'000'001'000), "00:00:01.000001"},
        {tds_time_text(1'000'000'100), "00:00:01.000000100"},
        {tds_datetime_text(leap, 86'399'999'999'900), "2024-02-29 23:59:59.999999900"},
        // datetime ticks of 1/300 s: noon exactly, half a second, one tick.
        {tds_classic_datetime_text(static_cast<std::int32_t>(leap), 12 * 3600 * 300), "2024-02-29 12:00:00"},
        {tds_classic_datetime_text(0, 150), "1900-01-01 00:00:00.500"},
        {tds_classic_datetime_text(0, 1), "1900-01-01 00:00:00.003333333"},
        // datetimeoffset: 22:30 UTC at +03:00 is 01:30 on the next day.
        {tds_datetimeoffset_text(leap, 22LL * 3600 * 1'000'000'000 + 30LL * 60 * 1'000'000'000, 180),
         "2024-03-01 01:30:00 +03:00"},
        {tds_datetimeoffset_text(leap, 30LL * 60 * 1'000'000'000, -330), "2024-02-28 19:00:00 -05:30"},
    };
    for (const auto& k : cases) EXPECT_EQ(k.got, k.text);
}
