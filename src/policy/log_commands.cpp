#include "policy/log_commands.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/lock.hpp"
#include "core/fd.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "policy/action_log.hpp"
#include "policy/syslog.hpp"
#include "core/text.hpp"

namespace vornik::policy {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultListLimit = 1000;
constexpr std::uint64_t kMaxListLimit = 20'000;
constexpr std::size_t kReadBuffer = 8192;

// Reads a file line by line through an 8 KiB buffer. A line ends at LF; a CR before
// it is dropped. A line that is not UTF-8 is a read failure, as is a failed read.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}

    enum class Step { Line, End, Failed };

    Step next(std::string& line) {
        line.clear();
        for (;;) {
            auto nl = m_buf.find('\n', m_pos);
            if (nl != std::string::npos) {
                line.assign(m_buf, m_pos, nl - m_pos);
                m_pos = nl + 1;
                return finish(line, true);
            }
            if (m_eof) {
                if (m_pos >= m_buf.size()) return Step::End;
                line.assign(m_buf, m_pos, std::string::npos);
                m_pos = m_buf.size();
                return finish(line, false);
            }
            m_buf.erase(0, m_pos);
            m_pos = 0;
            char chunk[kReadBuffer];
            ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Step::Failed;
            }
            if (n == 0) m_eof = true;
            else m_buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    static Step finish(std::string& line, bool ended_by_lf) {
        if (ended_by_lf && !line.empty() && line.back() == '\r') line.pop_back();
        return is_valid_utf8(line) ? Step::Line : Step::Failed;
    }

    int m_fd;
    std::string m_buf;
    std::size_t m_pos = 0;
    bool m_eof = false;
};

Fd open_read(const fs::path& p) { return Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }

std::string file_name_text(const fs::path& p) {
    std::string name = p.filename().string();
    return is_valid_utf8(name) ? name : std::string();
}

Json verify_failure(std::uint64_t count, const fs::path& file, std::uint64_t line, const char* reason) {
    return Json{{"count", count}, {"file", file_name_text(file)}, {"line", line}, {"ok", false}, {"reason", reason}};
}

}  // namespace

Json action_log_status() {
    Json out = Json::object();
    out["enabled"] = action_log_enabled();
    out["dir"] = utf8_lossy(action_log_dir().string());
    SyslogStatus syslog = syslog_status();
    out["syslog"] = syslog.target ? Json{{"host", syslog.target->host}, {"port", syslog.target->port}, {"tcp", syslog.target->tcp}}
                                  : Json(nullptr);
    out["syslogSent"] = syslog.sent;
    out["syslogFailed"] = syslog.failed;
    out["writeFailed"] = action_log_write_failed();
    auto last = action_log_last_write_error();
    out["lastWriteError"] = last ? Json(*last) : Json(nullptr);
    out["locksPoisoned"] = app::poisoned_lock_count();
    return out;
}

Json action_log_list(std::optional<std::uint64_t> limit) {
    std::uint64_t want = std::clamp<std::uint64_t>(limit.value_or(kDefaultListLimit), 1, kMaxListLimit);
    Json out = Json::array();
    auto files = list_action_log_files();
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        Fd fd = open_read(*it);
        if (!fd) continue;
        std::vector<Json> values;
        LineReader reader(fd.get());
        std::string line;
        while (reader.next(line) == LineReader::Step::Line) {
            if (auto v = parse_json(line)) values.push_back(std::move(*v));
        }
        for (auto v = values.rbegin(); v != values.rend(); ++v) {
            out.push_back(std::move(*v));
            if (out.size() >= want) return out;
        }
    }
    return out;
}

Json action_log_verify() {
    std::string expected_prev;
    std::uint64_t count = 0;
    auto files = list_action_log_files();
    for (const auto& file : files) {
        Fd fd = open_read(file);
        if (!fd) return verify_failure(count, file, 0, "файл не открывается");
        LineReader reader(fd.get());
        std::string line;
        std::uint64_t number = 0;
        for (;;) {
            ++number;
            auto step = reader.next(line);
            if (step == LineReader::Step::End) break;
            if (step == LineReader::Step::Failed) return verify_failure(count, file, number, "строка не читается");
            if (vornik::text::trim(line).empty()) continue;
            auto value = parse_json(line);
            if (!value) return verify_failure(count, file, number, "строка повреждена");
            const Json* seq = find_member(*value, "seq");
            auto seq_n = seq ? as_unsigned_integer(*seq) : std::nullopt;
            if (!seq_n || *seq_n != count + 1)
                return verify_failure(count, file, number, "номер записи не по порядку - записи удалены или вставлены");
            auto prev = member_string(*value, "prev");
            if (!prev || *prev != expected_prev)
                return verify_failure(count, file, number,
                                      "ссылка на предыдущую запись не сходится - записи до неё удалены или изменены");
            auto hash = member_string(*value, "hash");
            value->erase("hash");
            // The hash covers the canonical text of the parsed values, so a line whose
            // keys or spacing were rewritten with the same values still passes.
            std::string computed = action_record_hash(expected_prev, *value);
            if (!hash || *hash != computed) return verify_failure(count, file, number, "хеш не сходится - запись изменена");
            ++count;
            expected_prev = std::move(computed);
        }
    }
    return Json{{"count", count}, {"files", files.size()}, {"ok", true}};
}

Result<Json> action_log_export(const std::string& path) {
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) return fail(fmt::format("не создать {}: {}", path, last_os_error_text()));
    std::uint64_t count = 0;
    for (const auto& file : list_action_log_files()) {
        Fd fd = open_read(file);
        if (!fd) return fail(last_os_error_text());
        LineReader reader(fd.get());
        std::string line;
        while (reader.next(line) == LineReader::Step::Line) {
            if (vornik::text::trim(line).empty()) continue;
            line += '\n';
            std::string_view rest = line;
            while (!rest.empty()) {
                ssize_t n = ::write(out.get(), rest.data(), rest.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return fail(n < 0 ? last_os_error_text() : std::string("failed to write whole buffer"));
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ++count;
        }
    }
    if (::close(out.release()) != 0) return fail(last_os_error_text());
    return Json(count);
}

}  // namespace vornik::policy
