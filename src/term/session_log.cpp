#include "term/session_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/lock.hpp"
#include "core/fd.hpp"
#include "core/sys_error.hpp"
#include "policy/policy.hpp"
#include "store/config_dir.hpp"

namespace vornik::term {

namespace {

struct SessionLog {
    std::string path;
    Fd file;
    LogFilter filter = LogFilter::Text;
};

app::Guarded<std::map<std::string, SessionLog, std::less<>>>& session_logs() {
    static app::Guarded<std::map<std::string, SessionLog, std::less<>>> logs;
    return logs;
}

// Writes everything, retrying interrupted writes; false on any other failure or on
// a write that takes nothing.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool keeps_char(UChar32 c) {
    if (c == '_' || c == '.') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

std::string format_log_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string log_name_from_title(std::string_view title) {
    // Whole characters are collected so the 48-character cut counts characters.
    std::vector<std::string> chars;
    bool dash_end = false;
    int32_t i = 0, n = static_cast<int32_t>(title.size());
    const auto* s = reinterpret_cast<const uint8_t*>(title.data());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c >= 0 && keeps_char(c)) {
            chars.emplace_back(title.substr(start, i - start));
            dash_end = false;
        } else if (!dash_end) {
            chars.emplace_back("-");
            dash_end = true;
        }
    }
    auto strip_front = [&] {
        std::size_t k = 0;
        while (k < chars.size() && chars[k] == "-") ++k;
        chars.erase(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(k));
    };
    auto strip_back = [&] {
        while (!chars.empty() && chars.back() == "-") chars.pop_back();
    };
    strip_front();
    strip_back();
    if (chars.size() > 48) chars.resize(48);
    strip_back();
    if (chars.empty()) return "session";
    std::string out;
    for (auto& c : chars) out += c;
    return out;
}

std::string filter_log_text(std::string_view text, LogFilter& st) {
    std::string out;
    out.reserve(text.size());
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        switch (st) {
        case LogFilter::Text:
            if (c == '\t' || c == '\n') out.push_back(static_cast<char>(c));
            else if (c == 0x1B) st = LogFilter::Escape;
            else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            } else out.append(text.substr(start, i - start));
            break;
        case LogFilter::Escape:
            st = c == '[' ? LogFilter::Csi : c == ']' ? LogFilter::Osc : LogFilter::Text;
            break;
        case LogFilter::Csi:
            if (c >= 0x40 && c <= 0x7E) st = LogFilter::Text;
            break;
        case LogFilter::Osc:
            if (c == 0x07) st = LogFilter::Text;
            else if (c == 0x1B) st = LogFilter::OscEscape;
            break;
        case LogFilter::OscEscape:
            st = LogFilter::Text;
            break;
        }
    }
    return out;
}

bool session_log_active(std::string_view id) {
    auto& reg = session_logs();
    if (reg.poisoned()) return false;
    auto g = reg.lock_silently();
    return g->find(id) != g->end();
}

void stop_session_log(std::string_view id) {
    auto& reg = session_logs();
    if (reg.poisoned()) return;
    auto g = reg.lock_silently();
    auto it = g->find(id);
    if (it != g->end()) g->erase(it);
}

Result<Json> session_log_toggle(std::string_view id, std::string_view title) {
    auto& reg = session_logs();
    if (session_log_active(id)) {
        Json path = nullptr;
        if (!reg.poisoned()) {
            auto g = reg.lock_silently();
            auto it = g->find(id);
            if (it != g->end()) path = it->second.path;
        }
        stop_session_log(id);
        return Json{{"logging", false}, {"path", path}};
    }
    if (policy::admin_policy().forbid_session_recording)
        return fail("Запись сессии в файл запрещена политикой администратора");
    std::filesystem::path dir = store::config_dir() / "logs";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    std::filesystem::path path = dir / fmt::format("{}-{}.log", log_name_from_title(title), format_log_timestamp());
    // Terminal output can hold anything the user saw, secrets included: the file is
    // the user's alone from its creation.
    Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!file) return fail(os_error_text(errno));
    std::string header = fmt::format("# Vornik - лог сессии «{}», начат {} UTC\n", title, format_log_timestamp());
    if (!write_all(file.get(), header)) return fail(os_error_text(errno ? errno : EIO));
    std::string path_text = path.string();
    if (reg.poisoned()) return fail("Реестр логов занят");
    {
        auto g = reg.lock_silently();
        (*g)[std::string(id)] = SessionLog{path_text, std::move(file), LogFilter::Text};
    }
    return Json{{"logging", true}, {"path", path_text}};
}

void write_session_log(std::string_view id, std::string_view text) {
    auto& reg = session_logs();
    if (reg.poisoned()) return;
    auto g = reg.lock_silently();
    auto it = g->find(id);
    if (it == g->end()) return;
    std::string out = filter_log_text(text, it->second.filter);
    if (out.empty()) return;
    if (!write_all(it->second.file.get(), out)) g->erase(it);
}

}  // namespace vornik::term
