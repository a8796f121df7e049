#include "host/semver.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace vornik::host {

namespace {

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

Result<std::uint64_t> number(std::string_view s, std::string_view what) {
    if (!all_digits(s)) return fail(fmt::format("unexpected character in {} version number", what));
    if (s.size() > 1 && s[0] == '0') return fail(fmt::format("invalid leading zero in {} version number", what));
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc()) return fail(fmt::format("value of {} version number exceeds u64::MAX", what));
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

Result<Unit> identifiers(std::string_view s, bool numeric_rule, std::string_view what) {
    for (auto id : split(s, '.')) {
        if (id.empty()) return fail(fmt::format("empty identifier segment in {}", what));
        for (char c : id)
            if (!is_ident_char(c)) return fail(fmt::format("unexpected character in {}", what));
        if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
            return fail(fmt::format("invalid leading zero in {}", what));
    }
    return Unit{};
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semver version");
    SemVer v;
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        VORNIK_TRY(identifiers(v.build, false, "build metadata"));
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        VORNIK_TRY(identifiers(v.pre, true, "pre-release identifier"));
    }
    auto parts = split(core, '.');
    if (parts.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
    v.major = VORNIK_TRY(number(parts[0], "major"));
    v.minor = VORNIK_TRY(number(parts[1], "minor"));
    v.patch = VORNIK_TRY(number(parts[2], "patch"));
    return v;
}

std::string SemVer::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
    // A release ranks above its own pre-releases: 1.0.0-rc.1 < 1.0.0.
    if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();
    auto a = split(pre, '.'), b = split(o.pre, '.');
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool an = all_digits(a[i]), bn = all_digits(b[i]);
        if (an && bn) {
            if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
            if (auto c = a[i].compare(b[i]); c != 0) return c <=> 0;
        } else if (an != bn) {
            return an ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers sort first
        } else if (auto c = a[i].compare(b[i]); c != 0) {
            return c <=> 0;
        }
    }
    return a.size() <=> b.size();
}

}  // namespace vornik::host
