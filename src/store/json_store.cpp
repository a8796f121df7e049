#include "store/json_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "store/config_dir.hpp"

namespace vornik::store {

namespace fs = std::filesystem;

namespace {

JsonFileLoad load_error(std::string message) { return JsonFileLoad{JsonFileError{std::move(message)}}; }

std::string damaged(std::string_view name, std::string_view reason) {
    return fmt::format("файл {} повреждён ({}) - он не перезаписан, разберитесь с ним сначала", name, reason);
}

// Reads the whole file; nullopt + errno when it cannot be opened or read.
std::expected<std::string, int> read_whole(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool write_all(int fd, std::string_view data, std::string& reason) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = last_os_error_text();
            return false;
        }
        if (n == 0) {
            reason = "failed to write whole buffer";
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The rename is durable only once the folder's entry is on disk too. A failure here
// is not reported: the new content is already in place for every reader.
void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool has_id(const Json& element, std::string_view id) {
    auto text = member_string(element, "id");
    return text && *text == id;
}

}  // namespace

FileLock::FileLock(std::string_view name) {
    static std::mutex registry_mutex;  // guards `registry`
    static std::map<std::string, std::unique_ptr<std::recursive_mutex>, std::less<>> registry;
    std::recursive_mutex* m;
    {
        std::lock_guard g(registry_mutex);
        auto it = registry.find(name);
        if (it == registry.end())
            it = registry.emplace(std::string(name), std::make_unique<std::recursive_mutex>()).first;
        m = it->second.get();
    }
    m_lock = std::unique_lock(*m);
}

JsonFileLoad load_json_file(std::string_view name) {
    fs::path path = config_dir() / fs::path(std::string(name));
    auto text = read_whole(path);
    if (!text) {
        if (text.error() == ENOENT) return JsonFileLoad{JsonFileMissing{}};
        return load_error(fmt::format("файл {} не читается: {}", name, os_error_text(text.error())));
    }
    if (!is_valid_utf8(*text))
        return load_error(fmt::format("файл {} не читается: {}", name, "stream did not contain valid UTF-8"));
    auto parsed = parse_json(*text);
    if (!parsed) return load_error(damaged(name, parsed.error().to_string()));
    return JsonFileLoad{std::move(*parsed)};
}

Result<Unit> save_json_file(std::string_view name, const Json& value) {
    FileLock lock(name);
    // What the loader would refuse is never written: the file would read as damaged
    // and every later list write would stop at it.
    if (json_deeper_than(value, kMaxJsonDepth))
        return fail(fmt::format("не записать {}: данные вложены глубже {} уровней", name, kMaxJsonDepth));
    std::string text;
    try {
        text = to_pretty_json(value);
    } catch (const nlohmann::json::exception& e) {
        // Nothing has touched the disk yet; the old file stays.
        return fail(fmt::format("не записать {}: {}", name, "stream did not contain valid UTF-8"));
    }
    if (text.size() > kMaxStoredDocumentBytes)
        return fail(fmt::format("не записать {}: документ больше {} МиБ", name, kMaxStoredDocumentBytes >> 20));
    fs::path dir = config_dir();
    fs::path target = dir / fs::path(std::string(name));
    fs::path temp = dir / fmt::format(".{}.tmp-{}", name, uuid_v4_simple());

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fmt::format("не создать временный файл: {}", last_os_error_text()));
    ::fchmod(fd, 0600);  // the umask may not lower it further: these files hold private data

    std::string reason;
    bool ok = write_all(fd, text, reason);
    if (ok && ::fsync(fd) != 0) {
        reason = last_os_error_text();
        ok = false;
    }
    if (!ok) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(fmt::format("не записать {}: {}", name, reason));
    }
    if (::close(fd) != 0) {
        reason = last_os_error_text();
        ::unlink(temp.c_str());
        return fail(fmt::format("не записать {}: {}", name, reason));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        reason = last_os_error_text();
        ::unlink(temp.c_str());
        return fail(fmt::format("не заменить {}: {}", name, reason));
    }
    sync_dir(dir);
    return Unit{};
}

std::vector<Json> read_json_list(std::string_view name) {
    auto load = load_json_file(name);
    if (!load.is_value() || !load.value().is_array()) return {};
    return std::move(load.value()).get<std::vector<Json>>();
}

Result<std::vector<Json>> read_json_list_strict(std::string_view name) {
    auto load = load_json_file(name);
    if (load.is_error()) return fail(load.error());
    if (!load.is_value() || !load.value().is_array()) return std::vector<Json>{};
    return std::move(load.value()).get<std::vector<Json>>();
}

Result<Json> upsert_list_entry(std::string_view name, Json value) {
    FileLock lock(name);
    std::string id;
    if (auto given = member_string(value, "id"); given && !given->empty()) id = *given;
    else id = new_record_id();
    if (value.is_object()) value["id"] = id;

    auto list = VORNIK_TRY(read_json_list_strict(name));
    bool replaced = false;
    for (auto& element : list) {
        if (has_id(element, id)) {
            element = value;
            replaced = true;
            break;
        }
    }
    if (!replaced) list.push_back(value);
    VORNIK_TRY(save_json_file(name, Json(std::move(list))));
    return value;
}

std::optional<std::string> record_refusal(const Json& value, std::string_view what) {
    if (value.is_object()) return std::nullopt;
    std::string_view kind = "значением другого вида";
    if (value.is_string()) kind = "текстом";
    else if (value.is_number()) kind = "числом";
    else if (value.is_array()) kind = "массивом";
    else if (value.is_boolean()) kind = "логическим значением";
    else if (value.is_null()) kind = "null";
    return fmt::format("{} должен быть объектом JSON, а не {}", what, kind);
}

Result<Unit> delete_list_entry(std::string_view name, std::string_view id) {
    FileLock lock(name);
    auto list = VORNIK_TRY(read_json_list_strict(name));
    std::erase_if(list, [&](const Json& e) { return has_id(e, id); });
    return save_json_file(name, Json(std::move(list)));
}

std::string new_record_id() { return uuid_v4(); }

namespace {
// ".{name}.tmp-{32 lowercase hex}": the temporaries our writers make in this folder.
bool is_our_temporary(std::string_view name) {
    constexpr std::string_view kMark = ".tmp-";
    if (name.size() < 1 + 1 + kMark.size() + 32 || name.front() != '.') return false;
    std::string_view hex = name.substr(name.size() - 32);
    if (name.substr(name.size() - 32 - kMark.size(), kMark.size()) != kMark) return false;
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}
}  // namespace

std::size_t remove_stale_temporaries() {
    std::size_t removed = 0;
    fs::path dir = config_dir();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!is_our_temporary(name)) continue;
        std::error_code kind_ec;
        if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace vornik::store
