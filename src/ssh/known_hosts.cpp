#include "ssh/known_hosts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/base64.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/dirs.hpp"
#include "store/config_dir.hpp"

namespace vornik::ssh {

namespace {

// Held from the read to the end of the write of every read-modify-write of the store.
std::mutex& store_lock() {
    static std::mutex m;
    return m;
}

Result<Unit> write_atomically(const std::filesystem::path& path, const std::string& content) {
    auto tmp = path;
    tmp += fmt::format(".tmp-{}", ::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("{}: {}", tmp.string(), last_os_error_text()));
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto e = last_os_error_text();
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(fmt::format("{}: {}", tmp.string(), e));
        }
        off += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0600);
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        auto e = last_os_error_text();
        ::unlink(tmp.c_str());
        return fail(fmt::format("{}: {}", tmp.string(), e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto e = last_os_error_text();
        ::unlink(tmp.c_str());
        return fail(fmt::format("{}: {}", path.string(), e));
    }
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

KnownHostsStorage file_known_hosts_storage(std::string path) {
    KnownHostsStorage s;
    s.load = [path]() -> Result<std::optional<Json>> {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            if (errno == ENOENT) return std::optional<Json>{};
            return fail(fmt::format("{}: {}", path, last_os_error_text()));
        }
        std::stringstream ss;
        ss << in.rdbuf();
        if (in.bad()) return fail(fmt::format("{}: {}", path, last_os_error_text()));
        auto parsed = parse_json(ss.str());
        if (!parsed) return fail(fmt::format("{}: {}", path, parsed.error().to_string()));
        return std::optional<Json>(std::move(*parsed));
    };
    s.save = [path](const Json& value) -> Result<Unit> { return write_atomically(path, to_pretty_json(value)); };
    return s;
}

KnownHostsStorage default_known_hosts_storage() {
    KnownHostsStorage s;
    s.load = [] { return file_known_hosts_storage((store::config_dir() / "known_hosts.json").string()).load(); };
    s.save = [](const Json& v) { return file_known_hosts_storage((store::config_dir() / "known_hosts.json").string()).save(v); };
    return s;
}

std::string host_key_fingerprint(std::string_view key_base64) {
    auto blob = base64_decode(key_base64).value_or(std::vector<unsigned char>{});
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(blob.data(), blob.size(), digest);
    auto b64 = base64_encode(std::span<const unsigned char>(digest, sizeof digest));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

std::vector<KnownHost> read_known_hosts(const KnownHostsStorage& storage) {
    std::vector<KnownHost> out;
    auto loaded = storage.load();
    if (!loaded || !*loaded || !(*loaded)->is_object()) return out;
    for (auto& [k, v] : (*loaded)->items()) {
        out.push_back({k, v.is_string() ? v.get<std::string>() : std::string()});
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.host < b.host; });
    return out;
}

Result<Unit> remember_host_key(const KnownHostsStorage& storage, const std::string& key, const std::string& fingerprint) {
    std::lock_guard lock(store_lock());
    auto loaded = storage.load();
    if (!loaded) return std::unexpected(loaded.error());
    Json value = *loaded ? std::move(**loaded) : Json::object();
    if (value.is_object()) value[key] = fingerprint;
    return storage.save(value);
}

bool forget_known_host(const KnownHostsStorage& storage, const std::string& key) {
    std::lock_guard lock(store_lock());
    auto loaded = storage.load();
    if (!loaded || !*loaded || !(*loaded)->is_object()) return false;
    Json value = std::move(**loaded);
    if (!value.contains(key)) return false;
    value.erase(key);
    return storage.save(value).has_value();
}

std::string import_host_key_label(std::string_view entry) {
    if (entry.starts_with("[")) {
        auto rest = entry.substr(1);
        if (auto at = rest.find("]:"); at != std::string_view::npos)
            return fmt::format("{}:{}", rest.substr(0, at), rest.substr(at + 2));
        while (rest.ends_with("]")) rest.remove_suffix(1);
        return std::string(rest);
    }
    return fmt::format("{}:22", entry);
}

namespace {
std::vector<std::string_view> split_white(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t b = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}
}  // namespace

Result<std::uint64_t> import_known_hosts_text(const KnownHostsStorage& storage, std::string_view text_in) {
    std::lock_guard lock(store_lock());
    auto loaded = storage.load();
    if (!loaded) return std::unexpected(loaded.error());
    Json value = *loaded ? std::move(**loaded) : Json::object();
    if (!value.is_object()) return std::uint64_t{0};
    std::uint64_t count = 0;
    std::size_t pos = 0;
    while (pos <= text_in.size()) {
        auto nl = text_in.find('\n', pos);
        std::string_view raw = text_in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text_in.size() + 1 : nl + 1;
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        auto line = text::trim(raw);
        if (line.empty() || line.starts_with("#") || line.starts_with("|1|")) continue;
        auto fields = split_white(line);
        if (fields.size() < 3) continue;
        // A marker line (@cert-authority, @revoked) has the key type here: it does not decode.
        if (!base64_decode(fields[2])) continue;
        auto fingerprint = host_key_fingerprint(fields[2]);
        std::string_view hosts = fields[0];
        std::size_t hp = 0;
        while (hp <= hosts.size()) {
            auto comma = hosts.find(',', hp);
            auto entry = hosts.substr(hp, comma == std::string_view::npos ? std::string_view::npos : comma - hp);
            hp = comma == std::string_view::npos ? hosts.size() + 1 : comma + 1;
            if (entry.empty()) continue;
            auto key = import_host_key_label(entry);
            if (value.contains(key)) continue;
            value[key] = fingerprint;
            ++count;
        }
    }
    if (count > 0) {
        if (auto saved = storage.save(value); !saved) return std::unexpected(saved.error());
    }
    return count;
}

Result<Json> knownhosts_import(const KnownHostsStorage& storage) {
    auto home = platform::home_dir();
    if (!home) return fail("Не найден домашний каталог");
    auto path = *home / ".ssh" / "known_hosts";
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("Не удалось прочитать {}: {}", path.string(), last_os_error_text()));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail(fmt::format("Не удалось прочитать {}: {}", path.string(), last_os_error_text()));
    auto text_all = ss.str();
    if (!is_valid_utf8(text_all)) return fail(fmt::format("Не удалось прочитать {}: {}", path.string(), "текст не в UTF-8"));
    auto added = import_known_hosts_text(storage, text_all);
    if (!added) return std::unexpected(added.error());
    return Json{{"imported", *added}};
}

boost::asio::awaitable<bool> check_host_key(const HostKeyCheck& check, const std::string& key_base64) {
    auto fingerprint = host_key_fingerprint(key_base64);
    auto loaded = check.storage.load();
    if (!loaded) {
        if (check.diagnostic)
            check.diagnostic(fmt::format("хранилище отпечатков не прочитать ({}) - подключение к {} отклонено",
                                         loaded.error().message(), check.known_hosts_key));
        co_return false;
    }
    std::string previous;
    bool known = false;
    if (*loaded && (*loaded)->is_object()) {
        if (auto* m = find_member(**loaded, check.known_hosts_key); m && m->is_string()) {
            previous = m->get<std::string>();
            known = previous == fingerprint;
        }
    }
    if (known) co_return true;
    if (!check.ask) co_return false;
    bool accept = false;
    {
        // Plain statements only around co_await: GCC 12 mishandles temporaries of
        // conditional expressions in coroutine frames.
        std::optional<PauseClock::Guard> guard;
        if (check.clock) guard.emplace(check.clock->pause());
        HostKeyQuestion q;
        q.host = check.known_hosts_key;
        q.fingerprint = fingerprint;
        q.previous = previous;
        q.kind = "changed";
        if (previous.empty()) q.kind = "new";
        accept = co_await (*check.ask)(std::move(q));
    }
    if (accept) {
        if (auto r = remember_host_key(check.storage, check.known_hosts_key, fingerprint); !r && check.diagnostic)
            check.diagnostic(fmt::format("отпечаток {} не сохранён: {}", check.known_hosts_key, r.error().message()));
    }
    co_return accept;
}

}  // namespace vornik::ssh
