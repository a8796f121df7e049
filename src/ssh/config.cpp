#include "ssh/config.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "ssh/params.hpp"

namespace vornik::ssh {

std::string hop_label(const ConnectParams& p) {
    std::string host = p.has_host ? p.host : "?";
    return p.port == 22 ? host : fmt::format("{}:{}", host, p.port);
}

std::string jump_label(const ConnectParams& p) {
    // The hop's host is what a refusal is about; its port tells two hops on one host
    // apart, and the profile's name, when it has one, is the user's word for it.
    auto host = hop_label(p);
    return p.name.empty() ? host : fmt::format("{} ({})", host, p.name);
}

std::string hop_address(const ConnectParams& p) {
    std::string host = p.has_host ? p.host : "?";
    if (host.find(':') != std::string::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, p.port);
    return fmt::format("{}:{}", host, p.port);
}

std::string known_hosts_key(const ConnectParams& p) { return fmt::format("{}:{}", p.host, p.port); }

ClientConfig build_client_config(bool compression, bool legacy, bool legacy_forbidden) {
    ClientConfig c;
    c.kex = {"mlkem768x25519-sha256", "curve25519-sha256", "curve25519-sha256@libssh.org",
             "diffie-hellman-group-exchange-sha256", "diffie-hellman-group18-sha512",
             "diffie-hellman-group17-sha512", "diffie-hellman-group16-sha512", "diffie-hellman-group15-sha512",
             "diffie-hellman-group14-sha256", "ext-info-c", "ext-info-s", "kex-strict-c-v00@openssh.com",
             "kex-strict-s-v00@openssh.com"};
    c.host_keys = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                   "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
    c.ciphers = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr"};
    c.macs = {"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-256"};
    if (legacy && !legacy_forbidden) {
        c.kex.insert(c.kex.end(), {"diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"});
        c.ciphers.insert(c.ciphers.end(), {"aes256-cbc", "aes192-cbc", "aes128-cbc", "3des-cbc"});
        c.macs.insert(c.macs.end(), {"hmac-sha1-etm@openssh.com", "hmac-sha1"});
    }
    c.compression = compression ? std::vector<std::string>{"zlib", "zlib@openssh.com", "none"}
                                : std::vector<std::string>{"none", "zlib", "zlib@openssh.com"};
    return c;
}

std::vector<std::string> supported_names(ssh_options_e option, const std::vector<std::string>& names) {
    static std::mutex mutex;  // guards `cache`
    static std::map<std::pair<int, std::string>, bool> cache;
    std::vector<std::string> out;
    std::lock_guard lock(mutex);
    for (auto& n : names) {
        auto key = std::make_pair(static_cast<int>(option), n);
        auto it = cache.find(key);
        if (it == cache.end()) {
            ssh_session s = ssh_new();
            bool ok = s && ssh_options_set(s, option, n.c_str()) == SSH_OK;
            if (s) ssh_free(s);
            it = cache.emplace(key, ok).first;
        }
        if (it->second) out.push_back(n);
    }
    return out;
}

namespace {
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (auto& n : v) {
        if (!s.empty()) s += ',';
        s += n;
    }
    return s;
}
}  // namespace

Result<Unit> apply_client_config(ssh_session session, const ClientConfig& cfg) {
    auto set = [&](ssh_options_e opt, const std::vector<std::string>& names) -> Result<Unit> {
        auto ok = supported_names(opt, names);
        if (ok.empty()) return {};
        if (ssh_options_set(session, opt, join(ok).c_str()) != SSH_OK) return fail(ssh_get_error(session));
        return {};
    };
    VORNIK_TRY(set(SSH_OPTIONS_KEY_EXCHANGE, cfg.kex));
    VORNIK_TRY(set(SSH_OPTIONS_HOSTKEYS, cfg.host_keys));
    VORNIK_TRY(set(SSH_OPTIONS_CIPHERS_C_S, cfg.ciphers));
    VORNIK_TRY(set(SSH_OPTIONS_CIPHERS_S_C, cfg.ciphers));
    VORNIK_TRY(set(SSH_OPTIONS_HMAC_C_S, cfg.macs));
    VORNIK_TRY(set(SSH_OPTIONS_HMAC_S_C, cfg.macs));
    VORNIK_TRY(set(SSH_OPTIONS_COMPRESSION_C_S, cfg.compression));
    VORNIK_TRY(set(SSH_OPTIONS_COMPRESSION_S_C, cfg.compression));
    std::uint64_t bytes = cfg.rekey_bytes;
    ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &bytes);
    std::uint32_t secs = cfg.rekey_seconds;
    ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &secs);
    return {};
}

}  // namespace vornik::ssh
