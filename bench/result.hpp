// The lines scripts/bench collects from every benchmark, beside the program's own
// tables: one `RESULT {...}` line per figure and `SKIP {...}` when the machine lacks
// what the benchmark needs. Goals are not here: scripts/bench reads them from
// bench/goals.json by the program's name and the figure's key.
//
//   RESULT {"key":"cat-ws","what":"...","ours":1.2,"reference":1.5,"unit":"s",
//           "ratios":[1.25,1.31,1.28],"ratio":"ssh time / ours"}
//
// "ours" and "reference" are the medians of the rounds (the reference is null where a
// figure has none), "ratios" one per round in the meaning "ratio" names, and "fault"
// (optional) what makes the figure not count whatever its ratio (bytes missing, drops).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vornik::bench {

// scripts/bench --quick: each program runs at a size that fits a few minutes in all.
inline bool quick() {
    const char* q = std::getenv("VORNIK_BENCH_QUICK");
    return q && *q && std::string_view(q) != "0";
}

inline std::string json_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

inline std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

struct Figure {
    std::string key, what, unit;
    double ours = NAN, reference = NAN;
    std::vector<double> ratios;
    std::string ratio;  // what a ratio divides by what, e.g. "ssh time / ours"
    std::string fault;  // non-empty: the figure does not meet any goal
};

inline void emit(const Figure& r) {
    std::string line = "RESULT {\"key\":" + json_text(r.key) + ",\"what\":" + json_text(r.what) +
                       ",\"ours\":" + json_number(r.ours) + ",\"reference\":" + json_number(r.reference) +
                       ",\"unit\":" + json_text(r.unit) + ",\"ratios\":[";
    for (std::size_t i = 0; i < r.ratios.size(); ++i) line += (i ? "," : "") + json_number(r.ratios[i]);
    line += "],\"ratio\":" + json_text(r.ratio);
    if (!r.fault.empty()) line += ",\"fault\":" + json_text(r.fault);
    line += "}\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

// Ours ÷ reference (or the reverse) round by round, for two lists of the same rounds.
inline std::vector<double> per_round(const std::vector<double>& num, const std::vector<double>& den) {
    std::vector<double> out;
    for (std::size_t i = 0; i < num.size() && i < den.size(); ++i)
        if (den[i] > 0) out.push_back(num[i] / den[i]);
    return out;
}

inline double median_value(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) / 2];
}

// Wall milliseconds of both sides, round by round, the order turning each round so a
// change in the machine's load weighs on both. A failed run ends the benchmark: a
// figure over failures would mean nothing.
struct Rounds {
    std::vector<double> ours, reference;
    double ours_ms() const { return median_value(ours); }
    double reference_ms() const { return median_value(reference); }
};

inline Rounds interleaved_ms(int rounds, const std::function<bool()>& ours, const std::function<bool()>& reference) {
    Rounds r;
    auto timed = [](const std::function<bool()>& once, std::vector<double>& into) {
        auto start = std::chrono::steady_clock::now();
        if (!once()) {
            std::fprintf(stderr, "a round failed\n");
            std::exit(1);
        }
        into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    };
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            timed(ours, r.ours);
            timed(reference, r.reference);
        } else {
            timed(reference, r.reference);
            timed(ours, r.ours);
        }
    }
    return r;
}

// The benchmark cannot run here: one row saying why, never a figure.
inline void skip(std::string_view why) {
    std::string line = "SKIP {\"why\":" + json_text(why) + "}\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace vornik::bench
