#include "mongo/unicode.hpp"

#include <unicode/uchar.h>

namespace vornik::mongo {

char32_t char_at(std::string_view s, std::size_t at, std::size_t& length) {
    auto b = static_cast<unsigned char>(s[at]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || at + n > s.size()) {
        length = 1;
        return 0xFFFD;
    }
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i) {
        auto cb = static_cast<unsigned char>(s[at + i]);
        if ((cb & 0xC0) != 0x80) {
            length = 1;
            return 0xFFFD;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    length = n;
    return c;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t c) {
    auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t from = 0;
    while (from < s.size()) {
        std::size_t n = 0;
        if (!is_white_space(char_at(s, from, n))) break;
        from += n;
    }
    std::size_t to = from;
    std::size_t keep = from;
    while (to < s.size()) {
        std::size_t n = 0;
        bool ws = is_white_space(char_at(s, to, n));
        to += n;
        if (!ws) keep = to;
    }
    return s.substr(from, keep - from);
}

std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        std::size_t n = 0;
        char_at(s, i, n);
        i += n;
    }
    return count;
}

}  // namespace vornik::mongo
