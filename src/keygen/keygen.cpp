#include "keygen/keygen.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include <cctype>
#include <openssl/crypto.h>
#include "keygen/openssh_key.hpp"

namespace vornik::keygen {

namespace {

std::string text_member(const Json& params, const char* key) {
    if (!params.is_object()) return {};
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool valid_key_type(std::string_view t) {
    if (t.empty() || !std::isalnum(static_cast<unsigned char>(t.front()))) return false;
    for (unsigned char c : t)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '@' && c != '_') return false;
    return true;
}

// One "<type> <base64> [comment]" line: a single space after the type and after the
// key, a strictly canonical Base64 blob, no control character anywhere.
bool valid_public_line(std::string_view line) {
    for (unsigned char c : line)
        if (is_control(c)) return false;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    auto type = line.substr(0, sp);
    auto rest = line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    auto blob = rest.substr(0, sp2);
    if (!valid_key_type(type) || blob.empty()) return false;
    auto decoded = base64_decode(blob);
    return decoded && !decoded->empty();
}

std::string shell_quote_inner(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out;
}

}  // namespace

Result<Json> generate_key(const Json& params) {
    std::string type = params.is_object() && params.contains("type") && params["type"].is_string()
                           ? params["type"].get<std::string>()
                           : std::string("ed25519");
    if (type != "ed25519") return fail(std::string(kOnlyEd25519));
    std::string comment = text_member(params, "comment");
    std::string passphrase = text_member(params, "passphrase");

    std::array<std::uint8_t, 32> seed{};
    random_bytes(seed);
    auto pair = ed25519_from_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!pair) return std::unexpected(pair.error());
    PrivateKeyNonces nonces;
    random_bytes(std::span(reinterpret_cast<unsigned char*>(&nonces.check), sizeof nonces.check));
    random_bytes(nonces.salt);
    auto file = ed25519_private_file(*pair, comment, passphrase, nonces);
    OPENSSL_cleanse(passphrase.data(), passphrase.size());
    if (!file) return std::unexpected(file.error());
    Json out = Json::object();
    out["privateKey"] = std::move(*file);
    out["publicKey"] = ed25519_public_line(*pair, comment);
    return out;
}

Result<std::string> install_command(std::string_view public_key) {
    auto line = text::trim(public_key);
    if (!valid_public_line(line)) return fail(std::string(kBadPublicKey));
    auto q = shell_quote_inner(line);
    // The search and the append form one group: when preparing the folder fails, the
    // key must not be appended behind the failed check.
    return fmt::format(
        "mkdir -p ~/.ssh && chmod 700 ~/.ssh && touch ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys && "
        "{{ grep -qxF '{0}' ~/.ssh/authorized_keys || printf '%s\\n' '{0}' >> ~/.ssh/authorized_keys; }}",
        q);
}

boost::asio::awaitable<Result<Json>> install_key(ssh::SshClient& client, const std::string& public_key,
                                                const std::optional<CancelWatch>& closed) {
    auto command = install_command(public_key);
    if (!command) co_return std::unexpected(command.error());
    auto out = co_await ssh::run_remote_command(client, *command, closed);
    if (!out) co_return std::unexpected(out.error());
    if (out->code == 0) co_return Json{{"installed", true}};
    auto err = text::trim(out->stderr_text);
    if (!err.empty()) co_return fail(std::string(err));
    co_return fail(fmt::format("Код {}", out->code));
}

}  // namespace vornik::keygen
