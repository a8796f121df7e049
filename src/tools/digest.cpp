// Digests of a text and the decoded parts of a JWT (shown, never verified).
#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "tools/tools.hpp"

namespace vornik::tools {

namespace {
Result<Json> decode_jwt_part(std::string_view part) {
    auto bytes = base64url_decode_unpadded(part);
    if (!bytes) return fail(fmt::format("Base64: {}", bytes.error()));
    std::string text(bytes->begin(), bytes->end());
    if (!is_valid_utf8(text)) {
        // Where the first bad byte is, as a UTF-8 check reports it.
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t bad = 0;
            bool incomplete = false;
            auto n = utf8_sequence_at(text, at, bad, incomplete);
            if (n == 0) break;
            at += n;
        }
        return fail(fmt::format("UTF-8: invalid utf-8 sequence from index {}", at));
    }
    auto value = parse_json(text);
    if (!value) return fail(fmt::format("JSON: {}", value.error().to_string()));
    return std::move(*value);
}
}  // namespace

Result<Json> hash(std::string_view algo_in, std::string_view text) {
    std::string algo(algo_in);
    for (auto& c : algo)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const EVP_MD* md = algo == "md5" ? EVP_md5() : algo == "sha1" ? EVP_sha1() : algo == "sha256" ? EVP_sha256()
                     : algo == "sha512" ? EVP_sha512() : nullptr;
    if (!md) return fail(fmt::format("Неизвестный алгоритм: {}", algo));
    if (text.size() > kHashTextLimit)
        return fail(fmt::format("Текст слишком велик: {} МиБ при пределе {} МиБ", (text.size() + (1u << 20) - 1) >> 20,
                                kHashTextLimit >> 20));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), out, &len, md, nullptr) != 1) return fail("Не удалось посчитать хеш");
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
    return Json{{"algo", algo}, {"hex", hex}, {"base64", base64_encode(std::span<const unsigned char>(out, len))}};
}

Result<Json> jwt_decode(std::string_view token) {
    auto t = text::trim(token);
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (true) {
        auto dot = t.find('.', pos);
        parts.push_back(t.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (parts.size() < 2) return fail("JWT должен содержать минимум header.payload");
    auto header = VORNIK_TRY(decode_jwt_part(parts[0]));
    auto payload = VORNIK_TRY(decode_jwt_part(parts[1]));
    return Json{{"header", header}, {"payload", payload}, {"signature", parts.size() > 2 ? std::string(parts[2]) : std::string()}};
}

}  // namespace vornik::tools
