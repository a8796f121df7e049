// The targets: each feeds one input to a parser the way outside bytes reach it.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz.hpp"
#include "policy/policy.hpp"
#include "ssh/agent.hpp"
#include "store/importers.hpp"
#include "store/json_store.hpp"
#include "store/ssh_config.hpp"
#include "term/telnet.hpp"
#include "tunnel/socks5.hpp"
#include "vault/backup_file.hpp"
#include "vault/crypto.hpp"

namespace fs = std::filesystem;
using namespace vornik;

namespace {

// Splits `input` into pieces whose sizes come from its own first byte, so the same
// bytes also reach a parser cut at awkward places (state kept across feeds).
std::vector<std::string_view> chunks(std::string_view input) {
    std::vector<std::string_view> out;
    if (input.empty()) return out;
    std::size_t step = 1 + static_cast<unsigned char>(input[0]) % 17;
    input.remove_prefix(1);
    while (!input.empty()) {
        std::size_t n = std::min(step, input.size());
        out.push_back(input.substr(0, n));
        input.remove_prefix(n);
        step = step * 7 % 23 + 1;
    }
    return out;
}

// A private home, roaming folder and configuration folder for the file-reading
// targets, in memory where the machine has /dev/shm (the store fsyncs every write).
const fs::path& home() {
    static const fs::path dir = [] {
        fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / "vornik-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        fs::path d = tmpl;
        fs::create_directories(d / "config");
        fs::create_directories(d / "roaming");
        ::setenv("HOME", d.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (d / "roaming").c_str(), 1);
        ::setenv("VORNIK_CONFIG_DIR", (d / "config").c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(home(), ec);
        });
        return d;
    }();
    return dir;
}

void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Runs one importer over `content` placed at `file` (under the private home), from an
// empty server list each time.
void import_from(const fs::path& file, std::string_view content, Result<Json> (*importer)()) {
    const fs::path& h = home();
    std::error_code ec;
    fs::remove(h / "config" / "servers.json", ec);
    write_file(h / file, content);
    auto r = importer();
    if (r) fuzz::require(r->contains("imported"), "an import answer without its count");
    fs::remove(h / file, ec);
}

}  // namespace

const fs::path& fuzz::private_home() { return home(); }

VORNIK_FUZZ_TARGET("telnet") {
    term::telnet::Parser parser(80, 24);
    std::string data, replies;
    for (auto piece : chunks(input)) parser.feed(piece, data, replies);
    // Answers are bounded by what came in: each request is answered at most once per change.
    fuzz::require(replies.size() <= 16 * input.size() + 64, "telnet answers out of proportion");
}

VORNIK_FUZZ_TARGET("socks5") {
    tunnel::Socks5Handshake h;
    for (auto piece : chunks(input)) {
        auto o = h.feed(piece);
        if (o.step == tunnel::Socks5Handshake::Step::SendMethod) o = h.feed({});
        if (o.step == tunnel::Socks5Handshake::Step::Connect) {
            // An empty domain name is passed on as it came: the server refuses the channel.
            h.take_leftover();
            break;
        }
        if (o.step == tunnel::Socks5Handshake::Step::Refuse || o.step == tunnel::Socks5Handshake::Step::Close) break;
    }
    if (!input.empty()) tunnel::socks5_target_text(static_cast<std::uint8_t>(input[0]), input.substr(1));
}

VORNIK_FUZZ_TARGET("agent_frames") {
    auto ids = ssh::parse_agent_identities(std::string(input));
    if (ids)
        for (const auto& id : *ids) ssh::identity_key_fingerprint(id);
}

VORNIK_FUZZ_TARGET("ssh_config") {
    std::vector<Json> saved = {
        Json{{"id", "s1"}, {"name", "saved"}, {"host", "example.org"}, {"port", 22}, {"username", "root"}}};
    auto parsed = store::parse_ssh_config(input, saved);
    for (const auto& p : parsed.profiles) fuzz::require(p.is_object(), "a profile that is not an object");
}

VORNIK_FUZZ_TARGET("import_ssh_config") { import_from(".ssh/config", input, store::servers_import_ssh_config); }
VORNIK_FUZZ_TARGET("import_putty") {
    import_from(".putty/sessions/fuzz%20session", input, store::servers_import_putty);
}
VORNIK_FUZZ_TARGET("import_xshell") {
    import_from("roaming/NetSarang/Xshell/Sessions/fuzz.xsh", input, store::servers_import_xshell);
}
VORNIK_FUZZ_TARGET("import_mobaxterm") {
    import_from("roaming/MobaXterm/MobaXterm.ini", input, store::servers_import_mobaxterm);
}
VORNIK_FUZZ_TARGET("import_securecrt") {
    import_from("roaming/VanDyke/Config/Sessions/fuzz.ini", input, store::servers_import_securecrt);
}

VORNIK_FUZZ_TARGET("json_store") {
    write_file(home() / "config" / "servers.json", input);
    auto load = store::load_json_file("servers.json");
    fuzz::require(load.is_value() || load.is_missing() || load.is_error(), "a load without an outcome");
    store::read_json_list("servers.json");
    store::read_json_list_strict("servers.json");
}

VORNIK_FUZZ_TARGET("policy_document") {
    std::string error;
    auto p = policy::parse_policy_document(input, error);
    fuzz::require(p.has_value() || !error.empty(), "a refused document without a reason");
}

// The backup reader. An input starting with 'D' is a document: it is sealed under the
// legacy container (cheap to build here) so it reaches the document reader; any other
// input is the file text itself, container and all.
VORNIK_FUZZ_TARGET("backup") {
    static const std::string kPassword = "fuzz-password";
    std::string text;
    if (!input.empty() && input[0] == 'D') {
        static const std::vector<unsigned char> salt(16, 7);
        static const auto key = vault::derive_key(kPassword, salt, vault::kLegacyKdf);
        fuzz::require(key.has_value(), "no key");
        std::array<unsigned char, vault::kNonceSize> nonce{};
        std::string_view doc = input.substr(1);
        std::vector<unsigned char> plain(doc.begin(), doc.end());
        auto sealed = vault::gcm_encrypt(*key, nonce, plain);
        fuzz::require(sealed.has_value(), "no seal");
        std::string bytes(salt.begin(), salt.end());
        bytes.append(nonce.begin(), nonce.end());
        bytes.append(sealed->tag.begin(), sealed->tag.end());
        bytes.append(sealed->ciphertext.begin(), sealed->ciphertext.end());
        text = base64_encode(bytes);
    } else {
        text = std::string(input);
    }
    auto r = vault::parse_backup(text, kPassword);
    if (!r) fuzz::require(!r.error().message().empty(), "a refusal without a text");
}
