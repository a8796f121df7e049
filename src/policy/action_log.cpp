#include "policy/action_log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/lock.hpp"
#include "core/fd.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "policy/policy.hpp"
#include "policy/syslog.hpp"
#include "core/text.hpp"
#include "store/config_dir.hpp"

namespace vornik::policy {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::size_t kRecoveryBlock = 64 * 1024;  // recovery reads the newest file backwards in such blocks
constexpr std::size_t kShortenLimit = 8192;         // bytes of a free-form text kept in a record

std::atomic<bool> g_enabled{true};
std::atomic<std::uint64_t> g_write_failed{0};

struct ChainState {
    bool loaded = false;
    std::uint64_t last_seq = 0;
    std::string last_hash;
};

// The chain lock: it serialises every append from recovery to the state update.
app::Guarded<ChainState> g_chain;
app::Guarded<std::optional<std::string>> g_last_error;  // taken inside the chain lock only

// Test seams. Read under their own mutex at every append.
std::mutex g_seam_mutex;
std::optional<fs::path> g_root_override;                // guarded by g_seam_mutex
std::function<Clock::time_point()> g_clock;             // guarded by g_seam_mutex

fs::path config_root() {
    {
        std::lock_guard lock(g_seam_mutex);
        if (g_root_override) return *g_root_override;
    }
    return store::config_dir();
}

Clock::time_point now() {
    std::function<Clock::time_point()> clock;
    {
        std::lock_guard lock(g_seam_mutex);
        clock = g_clock;
    }
    return clock ? clock() : Clock::now();
}

struct Stamp {
    std::string t;      // YYYY-MM-DDTHH:MM:SS.mmmZ
    std::string month;  // YYYY-MM
};

Stamp stamp(Clock::time_point tp) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
    if (ms < 0) ms = 0;  // before 1970 counts as the epoch
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    Stamp s;
    s.month = fmt::format("{:04}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
    s.t = fmt::format("{}-{:02}T{:02}:{:02}:{:02}.{:03}Z", s.month, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      ms % 1000);
    return s;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The public fields of the saved profiles, as the log copies them, kept between
// appends: a terminal appends a record per typed line, and parsing all of
// servers.json each time made typing slow with many profiles. The file's identity
// (inode, size, change time) decides when it is read again, so a save, an import or
// a restored backup is seen by the next record. Only used under the chain lock.
struct ServerCache {
    fs::path path;
    bool present = false;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified{};
    struct timespec changed{};
    std::map<std::string, Json, std::less<>> public_fields;  // id -> {host,id,name,port,user}
};
ServerCache g_servers;

bool same_time(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_file(const ServerCache& cache, const fs::path& path, const struct stat& st) {
    return cache.present && cache.path == path && cache.inode == st.st_ino && cache.size == st.st_size &&
           same_time(cache.modified, st.st_mtim) && same_time(cache.changed, st.st_ctim);
}

void refresh_servers(const fs::path& root) {
    fs::path path = root / "servers.json";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        g_servers = ServerCache{};
        return;
    }
    if (same_file(g_servers, path, st)) return;
    ServerCache fresh;
    fresh.path = path;
    fresh.present = true;
    fresh.inode = st.st_ino;
    fresh.size = st.st_size;
    fresh.modified = st.st_mtim;
    fresh.changed = st.st_ctim;
    std::string text;
    if (read_file(path, text)) {
        if (auto list = parse_json(text); list && list->is_array()) {
            for (const auto& element : *list) {
                if (!element.is_object()) continue;
                auto id = member_string(element, "id");
                if (!id || fresh.public_fields.contains(*id)) continue;  // the first record of an id, as before
                auto copy = [&](const char* key) {
                    const Json* v = find_member(element, key);
                    return v ? *v : Json(nullptr);
                };
                fresh.public_fields.emplace(*id, Json{{"host", copy("host")}, {"id", *id}, {"name", copy("name")},
                                                      {"port", copy("port")}, {"user", copy("username")}});
            }
        }
    }
    g_servers = std::move(fresh);
}

// The `server` member: the saved profile's public fields, or {id} alone when the
// profile cannot be found. Secrets are never copied into the log.
Json server_member(const fs::path& root, const std::string& id) {
    refresh_servers(root);
    auto it = g_servers.public_fields.find(id);
    if (it == g_servers.public_fields.end()) return Json{{"id", id}};
    return it->second;
}

// Every text a record copies is bounded by the log's own shortening rule, so one
// long profile name or error cannot make a line that recovery or a reader chokes on.
void bound_texts(Json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > kShortenLimit) value = shorten_for_log(text);
        return;
    }
    if (value.is_structured())
        for (auto& element : value) bound_texts(element);
}

bool read_at(int fd, std::size_t from, std::size_t length, char* out) {
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the newest file's last record back into the chain state, whatever the
// length of its line: the file is read backwards in blocks until the line's start is
// found. An unfinished last line (a write cut by a crash) is passed over for the
// complete one before it. Any other failure starts a new chain, which verification
// will then point at.
void recover(ChainState& state) {
    state.last_seq = 0;
    state.last_hash.clear();
    auto files = list_action_log_files();
    if (files.empty()) return;
    Fd fd(::open(files.back().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return;
    const auto size = static_cast<std::size_t>(st.st_size);
    std::string tail;          // the file from `pos` to its end
    std::size_t pos = size;
    std::size_t line_end = size;  // where the line being looked at ends (its '\n' or the end)
    std::size_t block = kRecoveryBlock;
    for (;;) {
        std::size_t nl = std::string::npos;
        if (line_end > pos) nl = tail.rfind('\n', line_end - pos - 1);
        if (nl == std::string::npos && pos > 0) {
            std::size_t take = std::min(block, pos);
            std::string more(take, '\0');
            if (!read_at(fd.get(), pos - take, take, more.data())) return;
            tail.insert(0, more);
            pos -= take;
            block = std::min<std::size_t>(block * 2, 16u << 20);
            continue;
        }
        std::size_t begin = nl == std::string::npos ? 0 : pos + nl + 1;
        std::string_view line = std::string_view(tail).substr(begin - pos, line_end - begin);
        const bool finished = line_end < size;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!vornik::text::trim(line).empty()) {
            std::optional<Json> value;
            if (is_valid_utf8(line))
                if (auto parsed = parse_json(line)) value = std::move(*parsed);
            if (value) {
                if (const Json* seq = find_member(*value, "seq"))
                    if (auto n = as_unsigned_integer(*seq)) state.last_seq = *n;
                if (auto hash = member_string(*value, "hash")) state.last_hash = *hash;
                return;
            }
            if (finished) return;
        }
        if (begin == 0) return;
        line_end = begin - 1;
    }
}

// Creates the log folder (0700) and appends `line` to `path` (created 0600). A write
// that fails part-way is cut back, so no partial record stays behind to break the
// chain or the line structure.
std::optional<std::string> write_line(const fs::path& dir, const fs::path& path, const std::string& line) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fmt::format("{}: {}", dir.string(), last_os_error_text());
    Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return fmt::format("{}: {}", path.string(), last_os_error_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fmt::format("{}: {}", path.string(), last_os_error_text());
    // A line left unfinished by a crash stays a line of its own, so the new record is
    // not glued onto it.
    std::string framed;
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
            framed = "\n" + line;
        }
    }
    const std::string& out = framed.empty() ? line : framed;
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = n < 0 ? last_os_error_text() : std::string("failed to write whole buffer");
            if (done > 0) (void)::ftruncate(fd.get(), st.st_size);
            return fmt::format("{}: {}", path.string(), why);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0) return fmt::format("{}: {}", path.string(), last_os_error_text());
    return std::nullopt;
}

}  // namespace

bool action_log_enabled() { return g_enabled.load(std::memory_order_relaxed); }

void detail::set_action_log_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

std::uint64_t action_log_write_failed() { return g_write_failed.load(); }

std::optional<std::string> action_log_last_write_error() { return *g_last_error.lock_silently(); }

fs::path action_log_dir() { return config_root() / "action-log"; }

namespace {
// The account name of the real user id, for a start without USER (a service, cron,
// `env -i`), so a record still names who acted. Asked once: it does not change.
std::string account_name() {
    static const std::string name = [] {
        std::vector<char> buf(16384);
        struct passwd pw {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
            found->pw_name == nullptr || !is_valid_utf8(found->pw_name))
            return std::string();
        return std::string(found->pw_name);
    }();
    return name;
}
}  // namespace

Json local_identity() {
    std::string user = env_text("USERNAME")
                           .or_else([] { return env_text("USER"); })
                           .or_else([]() -> std::optional<std::string> {
                               std::string name = account_name();
                               if (name.empty()) return std::nullopt;
                               return name;
                           })
                           .value_or("");
    auto machine = env_text("COMPUTERNAME").or_else([] { return env_text("HOSTNAME"); });
    if (!machine) {
        std::string text;
        if (read_file("/etc/hostname", text) && is_valid_utf8(text)) machine = std::string(vornik::text::trim(text));
    }
    return Json{{"machine", machine.value_or("")}, {"user", user}};
}

std::vector<fs::path> list_action_log_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(action_log_dir(), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!is_valid_utf8(name) || !name.starts_with("actions-") || !name.ends_with(".jsonl")) continue;
        out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

Json shorten_for_log(std::string_view text) {
    if (text.size() <= kShortenLimit) return Json(std::string(text));
    std::string cut(utf8_truncate(text, kShortenLimit));
    cut += fmt::format("… (обрезано, всего {} Б)", text.size());
    return Json(std::move(cut));
}

void append_action_log(std::optional<std::string> server_id, std::optional<std::string> session_id,
                       std::string_view action, Json detail, std::optional<std::string> error) {
    Json record;
    {
        auto chain = g_chain.lock_silently();
        // The time is taken and the month chosen under the chain lock, so records
        // reach the month files in sequence order even across a month boundary.
        Stamp when = stamp(now());
        fs::path root = config_root();
        if (!chain->loaded) {
            recover(*chain);
            chain->loaded = true;
        }
        record = Json::object();
        record["seq"] = chain->last_seq + 1;
        record["t"] = when.t;
        record["actor"] = local_identity();
        record["server"] = server_id ? server_member(root, *server_id) : Json(nullptr);
        record["session"] = session_id ? Json(*session_id) : Json(nullptr);
        record["action"] = std::string(action);
        record["detail"] = std::move(detail);
        record["ok"] = !error.has_value();
        record["error"] = error ? Json(*error) : Json(nullptr);
        bound_texts(record);
        record["prev"] = chain->last_hash;
        std::string hash = action_record_hash(chain->last_hash, record);
        record["hash"] = hash;

        fs::path dir = root / "action-log";
        auto failure = write_line(dir, dir / fmt::format("actions-{}.jsonl", when.month), canonical_json(record) + "\n");
        if (!failure) {
            chain->last_seq = record["seq"].get<std::uint64_t>();
            chain->last_hash = hash;
        } else {
            g_write_failed.fetch_add(1);
            *g_last_error.lock_silently() = *failure;
            std::string line = fmt::format("журнал действий: запись не легла: {}\n", *failure);
            std::fputs(line.c_str(), stderr);
            Json notice = Json{{"action", "journal.write.failed"},
                               {"actor", record["actor"]},
                               {"error", *failure},
                               {"ok", false},
                               {"t", when.t}};
            detail::forward_to_syslog(notice);
        }
    }
    // The export also gets a record that never reached the file.
    detail::forward_to_syslog(record);
}

void append_app_start(std::string_view version) {
    if (!action_log_enabled()) return;
    const AdminPolicy& policy = admin_policy();
    std::optional<std::string> error;
    if (policy.error) error = fmt::format("политика администратора не применена: {}", *policy.error);
    append_action_log(std::nullopt, std::nullopt, "app.start",
                      Json{{"policy", policy_to_json(policy)}, {"version", std::string(version)}}, error);
}

namespace testing {

void set_config_root(std::optional<fs::path> root) {
    auto chain = g_chain.lock_silently();
    {
        std::lock_guard lock(g_seam_mutex);
        g_root_override = std::move(root);
    }
    *chain = ChainState{};
}

void set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(g_seam_mutex);
    g_clock = std::move(clock);
}

}  // namespace testing

}  // namespace vornik::policy
