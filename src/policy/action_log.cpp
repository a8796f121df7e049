#include "policy/action_log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include <fcntl.h>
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

constexpr std::size_t kRecoveryWindow = 256 * 1024;  // recovery reads at most this much of the newest file
constexpr std::size_t kShortenLimit = 8192;          // bytes of a free-form text kept in a record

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

// The `server` member: the saved profile's public fields, or {id} alone when the
// profile cannot be found. Secrets are never copied into the log.
Json server_member(const fs::path& root, const std::string& id) {
    Json fallback = Json{{"id", id}};
    std::string text;
    if (!read_file(root / "servers.json", text)) return fallback;
    auto list = parse_json(text);
    if (!list || !list->is_array()) return fallback;
    for (const auto& element : *list) {
        if (!element.is_object()) continue;
        auto element_id = member_string(element, "id");
        if (!element_id || *element_id != id) continue;
        auto copy = [&](const char* key) {
            const Json* v = find_member(element, key);
            return v ? *v : Json(nullptr);
        };
        return Json{{"host", copy("host")}, {"id", id}, {"name", copy("name")}, {"port", copy("port")},
                    {"user", copy("username")}};
    }
    return fallback;
}

// Reads the newest file's last non-blank record back into the chain state. Any failure
// starts a new chain, which verification will then point at.
void recover(ChainState& state, const fs::path& root) {
    state.last_seq = 0;
    state.last_hash.clear();
    auto files = list_action_log_files();
    if (files.empty()) return;
    Fd fd(::open(files.back().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return;
    auto size = static_cast<std::size_t>(st.st_size);
    // One byte before the window tells whether its first line is whole.
    std::size_t start = size >= kRecoveryWindow ? size - kRecoveryWindow : 0;
    std::size_t from = start > 0 ? start - 1 : 0;
    std::string text(size - from, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
    }
    if (start > 0) {
        // The window's partial first line (it may even begin inside a character) is
        // not a record; drop it.
        auto nl = text.find('\n');
        if (nl == std::string::npos) return;
        text.erase(0, nl + 1);
    }
    if (!is_valid_utf8(text)) return;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.rfind('\n', rest.size() - 1);
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (vornik::text::trim(line).empty()) continue;
        auto value = parse_json(line);
        if (!value) return;
        if (const Json* seq = find_member(*value, "seq"))
            if (auto n = as_unsigned_integer(*seq)) state.last_seq = *n;
        if (auto hash = member_string(*value, "hash")) state.last_hash = *hash;
        return;
    }
    (void)root;
}

// Creates the log folder (0700) and appends `line` to `path` (created 0600). A write
// that fails part-way is cut back, so no partial record stays behind to break the
// chain or the line structure.
std::optional<std::string> write_line(const fs::path& dir, const fs::path& path, const std::string& line) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fmt::format("{}: {}", dir.string(), last_os_error_text());
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return fmt::format("{}: {}", path.string(), last_os_error_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fmt::format("{}: {}", path.string(), last_os_error_text());
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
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

Json local_identity() {
    std::string user = env_text("USERNAME").or_else([] { return env_text("USER"); }).value_or("");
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
            recover(*chain, root);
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
