#include "db/mysql_wire.hpp"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace vornik::db {

bool MysqlReader::u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<std::uint8_t>(m_data[m_pos++]);
    return true;
}

bool MysqlReader::u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(m_data[m_pos]) |
                                   (static_cast<std::uint8_t>(m_data[m_pos + 1]) << 8));
    m_pos += 2;
    return true;
}

bool MysqlReader::u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(m_data[m_pos + static_cast<std::size_t>(i)]);
    m_pos += 4;
    return true;
}

bool MysqlReader::fixed(std::size_t n, std::string_view& v) {
    if (left() < n) return false;
    v = m_data.substr(m_pos, n);
    m_pos += n;
    return true;
}

bool MysqlReader::skip(std::size_t n) {
    if (left() < n) return false;
    m_pos += n;
    return true;
}

bool MysqlReader::lenenc(std::uint64_t& v) {
    std::uint8_t first = 0;
    if (left() < 1) return false;
    first = static_cast<std::uint8_t>(m_data[m_pos]);
    std::size_t width = 0;
    if (first < 0xFB) {
        v = first;
        ++m_pos;
        return true;
    }
    if (first == 0xFC) width = 2;
    else if (first == 0xFD) width = 3;
    else if (first == 0xFE) width = 8;
    else return false;  // 0xFB (NULL) and 0xFF are no integers
    if (left() < 1 + width) return false;
    v = 0;
    for (std::size_t i = width; i > 0; --i) v = (v << 8) | static_cast<std::uint8_t>(m_data[m_pos + i]);
    m_pos += 1 + width;
    return true;
}

bool MysqlReader::lenenc_string(std::string_view& v) {
    auto save = m_pos;
    std::uint64_t n = 0;
    if (!lenenc(n) || n > left()) {
        m_pos = save;
        return false;
    }
    v = m_data.substr(m_pos, static_cast<std::size_t>(n));
    m_pos += static_cast<std::size_t>(n);
    return true;
}

bool MysqlReader::nul_string(std::string_view& v) {
    auto at = m_data.find('\0', m_pos);
    if (at == std::string_view::npos) return false;
    v = m_data.substr(m_pos, at - m_pos);
    m_pos = at + 1;
    return true;
}

void mysql_put_lenenc(std::string& out, std::uint64_t v) {
    auto put = [&](int width) {
        for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    if (v < 0xFB) {
        out.push_back(static_cast<char>(v));
    } else if (v <= 0xFFFF) {
        out.push_back(static_cast<char>(0xFC));
        put(2);
    } else if (v <= 0xFFFFFF) {
        out.push_back(static_cast<char>(0xFD));
        put(3);
    } else {
        out.push_back(static_cast<char>(0xFE));
        put(8);
    }
}

void mysql_put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void mysql_put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

Result<MysqlGreeting> mysql_parse_greeting(std::string_view payload) {
    MysqlReader r(payload);
    MysqlGreeting g;
    std::string_view version, part1, part2;
    std::uint16_t lower = 0, upper = 0;
    std::uint8_t collation = 0, data_len = 0;
    if (!r.u8(g.protocol)) return fail(std::string(kMysqlShortBuffer));
    if (!r.nul_string(version)) return fail(std::string(kMysqlNoNul));
    if (!r.u32(g.connection_id) || !r.fixed(8, part1) || !r.skip(1) || !r.u16(lower) || !r.u8(collation) ||
        !r.u16(g.status) || !r.u16(upper) || !r.u8(data_len) || !r.skip(10))
        return fail(std::string(kMysqlShortBuffer));
    g.server_version = std::string(version);
    g.capabilities = static_cast<std::uint32_t>(lower) | (static_cast<std::uint32_t>(upper) << 16);
    if (g.capabilities & kMysqlSecureConnection) {
        std::size_t n = std::max<int>(13, static_cast<int>(data_len) - 8);
        if (!r.fixed(n, part2)) return fail(std::string(kMysqlShortBuffer));
    }
    if (g.capabilities & kMysqlPluginAuth) {
        auto name = r.rest();
        if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
        g.plugin = std::string(name);
    }
    if (!part2.empty() && part2.back() == '\0') part2.remove_suffix(1);
    g.nonce = std::string(part1) + std::string(part2);
    if (g.nonce.size() < 20) g.nonce.resize(20, '\0');
    return g;
}

Result<std::string> mysql_parse_column_name(std::string_view payload) {
    MysqlReader r(payload);
    std::string_view catalog, schema, table, org_table, name, org_name;
    if (!r.lenenc_string(catalog)) return fail(std::string(kMysqlShortBuffer));
    if (catalog != "def") return fail("Invalid catalog value in the column definition");
    if (!r.lenenc_string(schema) || !r.lenenc_string(table) || !r.lenenc_string(org_table) ||
        !r.lenenc_string(name) || !r.lenenc_string(org_name))
        return fail(std::string(kMysqlShortBuffer));
    std::uint64_t fixed_len = 0;
    if (!r.lenenc(fixed_len)) return fail(std::string(kMysqlShortBuffer));
    if (fixed_len != 0x0C) return fail("Invalid fixed length field length in the column definition");
    std::uint16_t charset = 0, flags = 0;
    std::uint32_t length = 0;
    std::uint8_t type = 0, decimals = 0;
    if (!r.u16(charset) || !r.u32(length) || !r.u8(type) || !r.u16(flags) || !r.u8(decimals) || !r.skip(2))
        return fail(std::string(kMysqlShortBuffer));
    bool known = type <= 20 || (type >= 242 && type != 244);
    if (!known) return fail(fmt::format("Unknown column type {}", type));
    return utf8_lossy(name);
}

std::string mysql_error_text(std::string_view payload, std::uint32_t capabilities) {
    static const std::string no_text = "Ошибка базы без описания";
    MysqlReader r(payload);
    std::uint8_t head = 0;
    std::uint16_t code = 0;
    if (payload.size() < 3 || !r.u8(head) || !r.u16(code)) return no_text;
    std::string state;
    if (capabilities & kMysqlProtocol41) {
        std::string_view mark, st;
        if (!r.fixed(1, mark) || mark != "#" || !r.fixed(5, st)) return no_text;
        state = fmt::format(" ({})", st);
    }
    return fmt::format("ERROR {}{}: {}", code, state, utf8_lossy(r.rest()));
}

std::uint8_t mysql_charset_for(std::string_view v) {
    // "major.minor.patch" at the start; anything else counts as 5.7.0.
    unsigned part[3] = {5, 7, 0};
    unsigned got[3] = {0, 0, 0};
    std::size_t i = 0;
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
        std::size_t start = i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i - start < 9) got[k] = got[k] * 10 + static_cast<unsigned>(v[i++] - '0');
        if (i == start) ok = false;
        else if (k < 2) {
            if (i < v.size() && v[i] == '.') ++i;
            else ok = false;
        }
    }
    if (ok) std::copy(std::begin(got), std::end(got), std::begin(part));
    bool older = std::tie(part[0], part[1], part[2]) < std::make_tuple(5u, 5u, 3u);
    return older ? 33 : 45;
}

std::string mysql_handshake_response(std::uint32_t capabilities, std::uint8_t charset, std::string_view user,
                                     std::string_view auth, const std::optional<std::string>& database,
                                     std::string_view plugin) {
    bool with_db = database && !database->empty();
    std::uint32_t flags = capabilities & ~(kMysqlConnectWithDb | kMysqlPluginAuth | kMysqlConnectAttrs);
    if (with_db) flags |= kMysqlConnectWithDb;
    flags |= kMysqlPluginAuth;
    auto upto_nul = [](std::string_view s) { return s.substr(0, s.find('\0')); };
    std::string out;
    mysql_put_u32(out, flags);
    mysql_put_u32(out, 0xFFFFFF);
    out.push_back(static_cast<char>(charset));
    out.append(23, '\0');
    out.append(upto_nul(user));
    out.push_back('\0');
    if (capabilities & kMysqlPluginAuthLenencData) {
        mysql_put_lenenc(out, auth.size());
        out.append(auth);
    } else if (capabilities & kMysqlSecureConnection) {
        auto a = auth.substr(0, 255);
        out.push_back(static_cast<char>(a.size()));
        out.append(a);
    } else {
        out.append(upto_nul(auth));
        out.push_back('\0');
    }
    if (with_db) {
        out.append(upto_nul(*database));
        out.push_back('\0');
    }
    out.append(plugin);
    out.push_back('\0');
    return out;
}

// ---- authentication plugins --------------------------------------------------------

namespace {

constexpr std::string_view kBadChallenge = "Bad auth plugin challenge";
constexpr std::string_view kOutOfOrder = "The order of challenges/responses given does not match the plugin logic";

std::string digest_of(const EVP_MD* md, std::string_view a, std::string_view b = {}) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), a.data(), a.size());
    if (!b.empty()) EVP_DigestUpdate(ctx.get(), b.data(), b.size());
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    std::string s(reinterpret_cast<char*>(out), len);
    OPENSSL_cleanse(out, sizeof out);
    return s;
}

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

std::string openssl_reason(std::string_view what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

// The pre-4.1 password hash: two 31-bit numbers; blanks and tabs do not count.
void old_hash(std::string_view s, std::uint64_t out[2]) {
    std::uint64_t nr = 1345345333ULL, add = 7, nr2 = 0x12345671ULL;
    for (unsigned char c : s) {
        if (c == ' ' || c == '\t') continue;
        std::uint64_t tmp = c;
        nr ^= (((nr & 63) + add) * tmp) + (nr << 8);
        nr2 += (nr2 << 8) ^ nr;
        add += tmp;
    }
    out[0] = nr & 0x7FFFFFFFULL;
    out[1] = nr2 & 0x7FFFFFFFULL;
}

}  // namespace

std::string mysql_native_scramble(std::string_view password, std::string_view nonce) {
    std::string h1 = digest_of(EVP_sha1(), password);
    std::string h2 = digest_of(EVP_sha1(), h1);
    std::string h3 = digest_of(EVP_sha1(), nonce, h2);
    for (std::size_t i = 0; i < h1.size(); ++i) h1[i] = static_cast<char>(h1[i] ^ h3[i]);
    wipe(h2);
    return h1;
}

std::string mysql_sha2_scramble(std::string_view password, std::string_view nonce) {
    std::string h1 = digest_of(EVP_sha256(), password);
    std::string h2 = digest_of(EVP_sha256(), h1);
    std::string h3 = digest_of(EVP_sha256(), h2, nonce);
    for (std::size_t i = 0; i < h1.size(); ++i) h1[i] = static_cast<char>(h1[i] ^ h3[i]);
    wipe(h2);
    return h1;
}

std::string mysql_old_scramble(std::string_view password, std::string_view nonce) {
    std::uint64_t hp[2], hm[2];
    old_hash(password, hp);
    old_hash(nonce.substr(0, 8), hm);
    const std::uint64_t max = 0x3FFFFFFFULL;
    std::uint64_t seed1 = (hp[0] ^ hm[0]) % max, seed2 = (hp[1] ^ hm[1]) % max;
    auto rnd = [&] {
        seed1 = (seed1 * 3 + seed2) % max;
        seed2 = (seed1 + seed2 + 33) % max;
        return static_cast<double>(seed1) / static_cast<double>(max);
    };
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(std::floor(rnd() * 31) + 64));
    auto extra = static_cast<char>(std::floor(rnd() * 31));
    for (auto& c : out) c = static_cast<char>(c ^ extra);
    return out;
}

Result<std::string> mysql_rsa_password(std::string_view password, std::string_view nonce, std::string_view pem) {
    if (nonce.empty()) return fail(std::string(kBadChallenge));
    EVP_PKEY* raw = nullptr;
    // No structure named: the decoder takes a SubjectPublicKeyInfo ("PUBLIC KEY") and a
    // PKCS #1 key ("RSA PUBLIC KEY") alike.
    std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr),
        OSSL_DECODER_CTX_free);
    if (!dctx) return fail(openssl_reason("RSA key decoder unavailable"));
    auto data = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t len = pem.size();
    if (!OSSL_DECODER_from_data(dctx.get(), &data, &len) || !raw) return fail(openssl_reason("Invalid RSA public key"));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);

    std::string plain(password);
    plain.push_back('\0');
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ nonce[i % nonce.size()]);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    std::size_t out_len = 0;
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) > 0 &&
              EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, reinterpret_cast<const unsigned char*>(plain.data()),
                               plain.size()) > 0;
    std::string out(out_len, '\0');
    ok = ok && EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len,
                                reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) > 0;
    wipe(plain);
    if (!ok) return fail(openssl_reason("RSA encryption failed"));
    out.resize(out_len);
    return out;
}

bool mysql_plugin_known(std::string_view name) {
    static constexpr std::string_view names[] = {"mysql_native_password", "caching_sha2_password", "sha256_password",
                                                 "mysql_clear_password",  "mysql_old_password",    "client_ed25519",
                                                 "parsec"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

MysqlAuth::~MysqlAuth() { wipe(password); }

Result<std::optional<std::string>> mysql_plugin_answer(MysqlAuth& a, std::string_view data) {
    bool first = a.step++ == 0;
    if (a.finished) return fail(std::string(kOutOfOrder));
    const std::string& p = a.plugin;
    if (p == "mysql_native_password") {
        if (data.size() != 20) return fail(std::string(kBadChallenge));
        if (a.password.empty()) return std::optional<std::string>(std::string());
        return std::optional<std::string>(mysql_native_scramble(a.password, data));
    }
    if (p == "mysql_clear_password") {
        std::string out = a.password;
        out.push_back('\0');
        return std::optional<std::string>(std::move(out));
    }
    if (p == "mysql_old_password") {
        if (data.size() < 8) return fail(std::string(kBadChallenge));
        if (a.password.empty()) return std::optional<std::string>(std::string());
        return std::optional<std::string>(mysql_old_scramble(a.password, data));
    }
    if (p == "caching_sha2_password") {
        if (first) {
            if (data.size() != 20) return fail(std::string(kBadChallenge));
            if (a.password.empty()) {
                a.finished = true;
                return std::optional<std::string>(std::string());
            }
            return std::optional<std::string>(mysql_sha2_scramble(a.password, data));
        }
        if (a.awaiting_key) {
            a.finished = true;
            auto enc = mysql_rsa_password(a.password, a.nonce, a.server_key ? *a.server_key : std::string(data));
            if (!enc) return std::unexpected(enc.error());
            return std::optional<std::string>(std::move(*enc));
        }
        if (data.size() != 1) return fail(std::string(kBadChallenge));
        if (data[0] == 3) {
            a.finished = true;
            return std::optional<std::string>();
        }
        if (data[0] != 4) return fail(std::string(kBadChallenge));
        if (a.server_key) {
            a.finished = true;
            auto enc = mysql_rsa_password(a.password, a.nonce, *a.server_key);
            if (!enc) return std::unexpected(enc.error());
            return std::optional<std::string>(std::move(*enc));
        }
        a.awaiting_key = true;
        return std::optional<std::string>(std::string(1, '\x02'));
    }
    if (p == "sha256_password") {
        if (first) {
            if (data.size() != 20) return fail(std::string(kBadChallenge));
            if (a.password.empty()) {
                a.finished = true;
                return std::optional<std::string>(std::string());
            }
            if (a.server_key) {
                a.finished = true;
                auto enc = mysql_rsa_password(a.password, a.nonce, *a.server_key);
                if (!enc) return std::unexpected(enc.error());
                return std::optional<std::string>(std::move(*enc));
            }
            a.awaiting_key = true;
            return std::optional<std::string>(std::string(1, '\x01'));
        }
        a.finished = true;
        auto enc = mysql_rsa_password(a.password, a.nonce, data);
        if (!enc) return std::unexpected(enc.error());
        return std::optional<std::string>(std::move(*enc));
    }
    if (p == "client_ed25519" || p == "parsec")
        return fail(fmt::format("support for the {} authentication plugin is not built in", p));
    return fail(fmt::format("Unsopported plugin `{}`", p));
}

}  // namespace vornik::db
