#include "mongo/scram.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stringprep.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "mongo/statement.hpp"
#include "mongo/unicode.hpp"

namespace vornik::mongo {

namespace asio = boost::asio;

namespace {

const EVP_MD* digest_of(ScramMechanism m) { return m == ScramMechanism::Sha256 ? EVP_sha256() : EVP_sha1(); }

std::string random_client_nonce() {
    std::array<unsigned char, 24> bytes{};
    random_bytes(bytes);
    return base64_encode(std::span<const unsigned char>(bytes));
}

std::atomic<std::string (*)()> g_nonce_source{&random_client_nonce};

std::vector<std::string> split_commas(std::string_view s) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        auto comma = s.find(',', from);
        parts.emplace_back(s.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    return parts;
}

std::optional<std::string> first_attribute(const std::vector<std::string>& parts, std::string_view prefix) {
    for (const auto& p : parts) {
        if (p.compare(0, prefix.size(), prefix) == 0) return p.substr(prefix.size());
    }
    return std::nullopt;
}

std::optional<std::uint32_t> iteration_count(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 4294967295ULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Wipes a secret before its memory is given back.
struct Wiped {
    std::string value;
    ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

}  // namespace

std::string scram_hash(ScramMechanism m, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, digest_of(m), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string scram_hmac(ScramMechanism m, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(digest_of(m), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string scram_hi(ScramMechanism m, std::string_view password, std::string_view salt, std::uint32_t iterations) {
    std::string out(static_cast<std::size_t>(EVP_MD_get_size(digest_of(m))), '\0');
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), static_cast<int>(iterations), digest_of(m), static_cast<int>(out.size()),
                      reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string xor_bytes(std::string_view a, std::string_view b) {
    std::string out(std::min(a.size(), b.size()), '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
    return out;
}

std::string base64_of(std::string_view bytes) { return base64_encode(bytes); }

std::string scram_server_first_error() { return "MongoDB: непонятный ответ сервера при входе"; }

std::optional<std::string> saslprep(std::string_view password) {
    std::string in(password);
    if (in.find('\0') != std::string::npos || !is_valid_utf8(in)) return std::nullopt;
    char* out = nullptr;
    int rc = stringprep_profile(in.c_str(), &out, "SASLprep", static_cast<Stringprep_profile_flags>(0));
    OPENSSL_cleanse(in.data(), in.size());
    if (rc != STRINGPREP_OK || out == nullptr) {
        std::free(out);
        return std::nullopt;
    }
    std::string result(out);
    OPENSSL_cleanse(out, result.size());
    std::free(out);
    return result;
}

std::string mongo_sha1_password(std::string_view user, std::string_view password) {
    Wiped text{fmt::format("{}:mongo:{}", user, password)};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.value.data(), text.value.size(), md, &n, EVP_md5(), nullptr);
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) {
        hex.push_back(digits[md[i] >> 4]);
        hex.push_back(digits[md[i] & 0xF]);
    }
    return hex;
}

std::string scram_escape_user(std::string_view user) {
    std::string out;
    for (char c : user) {
        if (c == '=') out += "=3D";
        else if (c == ',') out += "=2C";
        else out.push_back(c);
    }
    return out;
}

Result<ScramProof> scram_client_proof(ScramMechanism m, const std::string& prepared, const std::string& client_nonce,
                                      const std::string& client_first_bare, const std::string& server_first) {
    if (server_first.size() > 1024) return fail(scram_server_first_error());
    auto parts = split_commas(server_first);
    auto nonce = first_attribute(parts, "r=");
    auto salt_text = first_attribute(parts, "s=");
    auto iter_text = first_attribute(parts, "i=");
    if (!nonce || !salt_text || !iter_text) return fail(scram_server_first_error());
    auto salt = base64_decode(*salt_text);
    if (!salt || salt->empty() || salt->size() > 64) return fail(scram_server_first_error());
    auto iterations = iteration_count(*iter_text);
    if (!iterations) return fail(scram_server_first_error());
    if (nonce->size() <= client_nonce.size() || nonce->compare(0, client_nonce.size(), client_nonce) != 0)
        return fail("MongoDB: сервер при входе ответил не на наш запрос");
    if (*iterations < kMinIterations)
        return fail(fmt::format("MongoDB: сервер просит всего {} итераций хеширования пароля - это небезопасно, вход прерван",
                                *iterations));
    if (*iterations > kMaxIterations)
        return fail(fmt::format("MongoDB: сервер просит {} итераций хеширования пароля - больше предела {}; вход прерван, "
                                "чтобы расчёт не занял машину надолго",
                                *iterations, kMaxIterations));
    Wiped salted{scram_hi(m, prepared, std::string_view(reinterpret_cast<const char*>(salt->data()), salt->size()), *iterations)};
    Wiped client_key{scram_hmac(m, salted.value, "Client Key")};
    Wiped stored_key{scram_hash(m, client_key.value)};
    std::string without_proof = "c=biws,r=" + *nonce;
    std::string auth_message = client_first_bare + "," + server_first + "," + without_proof;
    std::string client_signature = scram_hmac(m, stored_key.value, auth_message);
    std::string proof = xor_bytes(client_key.value, client_signature);
    Wiped server_key{scram_hmac(m, salted.value, "Server Key")};
    ScramProof out;
    out.server_signature = scram_hmac(m, server_key.value, auth_message);
    out.client_final = without_proof + ",p=" + base64_of(proof);
    return out;
}

Result<Unit> verify_server_final(std::string_view message, std::string_view server_signature) {
    if (message.substr(0, 2) == "e=") return fail(fmt::format("MongoDB: вход отклонён: {}", message.substr(2)));
    auto v = first_attribute(split_commas(message), "v=");
    std::optional<std::vector<unsigned char>> sig;
    if (v) sig = base64_decode(*v);
    if (!sig) return fail("MongoDB: сервер не подтвердил вход подписью");
    if (sig->size() != server_signature.size() || CRYPTO_memcmp(sig->data(), server_signature.data(), sig->size()) != 0)
        return fail("MongoDB: подпись сервера не сошлась - на том конце не тот сервер, вход прерван");
    return Unit{};
}

std::vector<std::string> sasl_mechanisms_of(const Document& reply) {
    std::vector<std::string> out;
    const Value* v = reply.find("saslSupportedMechs");
    if (v && v->is(BsonType::Array)) {
        for (const auto& item : v->items) {
            if (item.is(BsonType::String)) out.push_back(item.text);
        }
    }
    return out;
}

Result<std::string> sasl_payload_text(const Document& reply) {
    const Value* p = reply.find("payload");
    if (!p || !p->is(BsonType::Binary)) return fail("MongoDB: в ответе при входе нет данных");
    if (!is_valid_utf8(p->text)) return fail("MongoDB: непонятный ответ при входе");
    return p->text;
}

AsyncSemaphore& scram_permits() {
    static AsyncSemaphore permits(2);
    return permits;
}

void set_client_nonce_source(std::string (*source)()) { g_nonce_source = source ? source : &random_client_nonce; }

namespace {

bool reply_done(const Document& reply) {
    const Value* d = reply.find("done");
    return d && d->is(BsonType::Boolean) && d->integer != 0;
}

Document greeting_command(const std::string& name, const std::string& user) {
    Document cmd{{name, Value::i32(1)}};
    if (name == "hello") {
        Document app{{"name", Value::str("Vornik")}};
        Document driver{{"name", Value::str("Vornik")}, {"version", Value::str(VORNIK_VERSION)}};
        Document os{{"type", Value::str("linux")}};
        cmd.insert("client", Value::doc(Document{{"application", Value::doc(app)}, {"driver", Value::doc(driver)}, {"os", Value::doc(os)}}));
    }
    if (!user.empty()) cmd.insert("saslSupportedMechs", Value::str("admin." + user));
    return cmd;
}

}  // namespace

asio::awaitable<Result<MongoClient>> connect_mongo(std::unique_ptr<MongoStream>& stream, const std::string& user_in,
                                                   const std::string& password, const std::string& database_in) {
    std::string user(trim_unicode(user_in));
    std::string database(trim_unicode(database_in));
    if (!database.empty()) {
        auto ok = validate_mongo_db_name(database);
        if (!ok) co_return std::unexpected(std::move(ok).error());
    } else {
        database = "test";
    }
    MongoClient client;
    client.database = database;
    client.stream = std::move(stream);

    // Greeting: hello, or isMaster on a server that does not know hello.
    Document greeting_reply;
    std::string greeting_name;
    for (const char* name : {"hello", "isMaster"}) {
        Document cmd = greeting_command(name, user);
        auto reply = co_await mongo_roundtrip(client, cmd, "admin");
        if (!reply) co_return std::unexpected(std::move(reply).error());
        if (reply_ok(reply->document)) {
            greeting_reply = std::move(reply->document);
            greeting_name = name;
            break;
        }
        if (std::string_view(name) == "hello" && whole_number(reply->document.find("code")) == 59) continue;
        co_return fail(format_mongo_error(reply->document));
    }
    if (greeting_name.empty()) co_return fail(format_mongo_error(greeting_reply));
    if (user.empty()) co_return std::move(client);

    auto mechanisms = sasl_mechanisms_of(greeting_reply);
    std::string auth_source = "admin";
    if (mechanisms.empty() && database != "admin") {
        Document cmd{{greeting_name, Value::i32(1)}, {"saslSupportedMechs", Value::str(database + "." + user)}};
        auto reply = co_await mongo_command(client, "admin", cmd);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        auto second = sasl_mechanisms_of(*reply);
        if (!second.empty()) {
            mechanisms = std::move(second);
            auth_source = database;
        }
    }
    ScramMechanism mech = ScramMechanism::Sha256;
    if (!mechanisms.empty()) {
        auto has = [&](std::string_view m) { return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end(); };
        if (has("SCRAM-SHA-256")) mech = ScramMechanism::Sha256;
        else if (has("SCRAM-SHA-1")) mech = ScramMechanism::Sha1;
        else
            co_return fail(fmt::format(
                "MongoDB предлагает этому пользователю только {} - поддерживается вход SCRAM-SHA-256 и SCRAM-SHA-1",
                fmt::join(mechanisms, ", ")));
    }
    auto prepared = std::make_shared<Wiped>();
    if (mech == ScramMechanism::Sha256) {
        auto p = saslprep(password);
        if (!p) co_return fail("Пароль содержит символы, недопустимые для SCRAM-SHA-256");
        prepared->value = std::move(*p);
    } else {
        prepared->value = mongo_sha1_password(user, password);
    }

    auto nonce = g_nonce_source.load()();
    auto first_bare = std::make_shared<std::string>("n=" + scram_escape_user(user) + ",r=" + nonce);
    Document start{{"saslStart", Value::i32(1)},
                   {"mechanism", Value::str(mech == ScramMechanism::Sha256 ? "SCRAM-SHA-256" : "SCRAM-SHA-1")},
                   {"payload", Value::binary(0, "n,," + *first_bare)},
                   {"autoAuthorize", Value::i32(1)},
                   {"options", Value::doc(Document{{"skipEmptyExchange", Value::boolean(true)}})}};
    auto started = co_await mongo_command(client, auth_source, start);
    if (!started) co_return std::unexpected(std::move(started).error());
    const Value* conv = started->find("conversationId");
    Value conversation = conv ? *conv : Value::i32(1);
    auto server_first = sasl_payload_text(*started);
    if (!server_first) co_return std::unexpected(std::move(server_first).error());

    Result<ScramProof> proof = fail("");
    {
        auto acquire = scram_permits().acquire();
        auto permit = co_await std::move(acquire);
        auto sf = std::make_shared<std::string>(*server_first);
        try {
            auto job = run_blocking([mech, prepared, nonce, first_bare, sf]() {
                return scram_client_proof(mech, prepared->value, nonce, *first_bare, *sf);
            });
            proof = co_await std::move(job);
        } catch (const std::exception& e) {
            proof = fail(fmt::format("MongoDB: расчёт входа прерван: {}", e.what()));
        }
    }
    if (!proof) co_return std::unexpected(std::move(proof).error());

    Document cont{{"saslContinue", Value::i32(1)}, {"conversationId", conversation}, {"payload", Value::binary(0, proof->client_final)}};
    auto continued = co_await mongo_command(client, auth_source, cont);
    if (!continued) co_return std::unexpected(std::move(continued).error());
    auto server_final = sasl_payload_text(*continued);
    if (!server_final) co_return std::unexpected(std::move(server_final).error());
    auto verified = verify_server_final(*server_final, proof->server_signature);
    if (!verified) co_return std::unexpected(std::move(verified).error());
    bool done = reply_done(*continued);
    for (int i = 0; i < 3 && !done; ++i) {
        Document empty{{"saslContinue", Value::i32(1)}, {"conversationId", conversation}, {"payload", Value::binary(0, "")}};
        auto step = co_await mongo_command(client, auth_source, empty);
        if (!step) co_return std::unexpected(std::move(step).error());
        done = reply_done(*step);
    }
    if (!done) co_return fail("MongoDB не завершил вход");
    co_return std::move(client);
}

}  // namespace vornik::mongo
