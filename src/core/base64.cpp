#include "core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vornik {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_table() {
    std::array<int, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();
}  // namespace

std::string base64_encode(std::span<const unsigned char> in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        unsigned v = in[i] << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last) {
            if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        }
        int v[4];
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = kTable[static_cast<unsigned char>(text[i + k])];
            if (v[k] < 0) return std::nullopt;
        }
        if (pad == 2) {
            if ((v[1] & 0x0F) != 0) return std::nullopt;  // non-canonical trailing bits
            out.push_back(static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)));
        } else if (pad == 1) {
            if ((v[2] & 0x03) != 0) return std::nullopt;
            out.push_back(static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)));
            out.push_back(static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2)));
        } else {
            out.push_back(static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)));
            out.push_back(static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2)));
            out.push_back(static_cast<unsigned char>(((v[2] & 3) << 6) | v[3]));
        }
    }
    return out;
}

std::expected<std::vector<unsigned char>, std::string> base64url_decode_unpadded(std::string_view text) {
    static constexpr auto table = [] {
        std::array<int, 256> t{};
        for (auto& v : t) v = -1;
        constexpr char url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(url[i])] = i;
        return t;
    }();
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') return std::unexpected(fmt::format("padding is not allowed (offset {})", i));
        if (table[c] < 0) return std::unexpected(fmt::format("invalid symbol {} at offset {}", static_cast<int>(c), i));
    }
    if (text.size() % 4 == 1) return std::unexpected(fmt::format("invalid length {}", text.size()));
    std::vector<unsigned char> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(ch)]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    // What is left over must be zero, or two texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::unexpected(fmt::format("invalid last symbol {}", static_cast<int>(static_cast<unsigned char>(text.back()))));
    return out;
}

}  // namespace vornik
