#include "policy/text.hpp"

namespace vornik::policy::detail {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the character starting at `i`; its length in `len`, 0 when the bytes there
// are not a well-formed sequence of at most three bytes (no white space is longer).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    len = 0;
    if (c < 0x80) {
        len = 1;
        return c;
    }
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80) {
        len = 2;
        return static_cast<char32_t>((c & 0x1F) << 6 | (b(i + 1) & 0x3F));
    }
    if ((c & 0xF0) == 0xE0 && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80) {
        len = 3;
        return static_cast<char32_t>((c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F));
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
    // Leading.
    while (!s.empty()) {
        std::size_t len = 0;
        char32_t c = decode_at(s, 0, len);
        if (len == 0 || !is_white_space(c)) break;
        s.remove_prefix(len);
    }
    // Trailing: step back over continuation bytes to the start of the last character.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        char32_t c = decode_at(s, start, len);
        if (len == 0 || start + len != s.size() || !is_white_space(c)) break;
        s.remove_suffix(len);
    }
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace vornik::policy::detail
