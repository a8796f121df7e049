#include "monitor/parse_util.hpp"

#include <charconv>
#include <cmath>

#include "core/text.hpp"

namespace vornik::monitor {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        auto piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        out.push_back(piece);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string_view> split_ws(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_space(text[j])) ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::vector<std::string_view> split_at(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto p = text.find(sep, start);
        out.push_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::string_view sep) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) out += sep;
        out += parts[i];
    }
    return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    unsigned long long v = 0;
    if (!text::parse_decimal(s, max, v)) return std::nullopt;
    return v;
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > 2147483648LL) return std::nullopt;
    }
    if (neg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::optional<double> parse_float(std::string_view s) {
    if (s.empty()) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

double parse_lenient_number(std::string_view s) {
    std::string t(text::trim(s));
    for (auto& c : t)
        if (c == ',') c = '.';
    return parse_float(t).value_or(0.0);
}

std::uint64_t round_u64(double v, std::uint64_t max) {
    if (std::isnan(v) || v <= 0) return 0;
    double r = std::round(v);
    if (r >= static_cast<double>(max)) return max;
    return static_cast<std::uint64_t>(r);
}

std::uint64_t trunc_u64(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    double r = std::trunc(v);
    if (r >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(r);
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::string rtrimmed(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace vornik::monitor
