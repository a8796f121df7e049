#include "app/app_commands.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/random.hpp"
#include "core/sys_error.hpp"
#include "core/utf8.hpp"
#include "platform/dirs.hpp"
#include "store/config_dir.hpp"

namespace vornik::app {

namespace fs = std::filesystem;

namespace {

Result<Unit> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(last_os_error_text());
        if (w == 0) return fail("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return Unit{};
}

Result<Unit> write_file(const std::string& path, std::string_view data, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return fail(last_os_error_text());
    return write_all(fd.get(), data);
}

std::string with_final_newline(std::string text) {
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    return text;
}

// The private key never exists with wider rights: it is written to a 0600 sibling
// and renamed over the target, which also replaces a wider-mode file that was there.
Result<Unit> write_private_file(const std::string& path, std::string_view data) {
    fs::path target(path);
    fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + uuid_v4_simple());
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return fail(last_os_error_text());
    auto cleanup = [&] { ::unlink(tmp.c_str()); };
    if (auto r = write_all(fd.get(), data); !r) {
        cleanup();
        return r;
    }
    if (::fsync(fd.get()) != 0) {
        auto e = last_os_error_text();
        cleanup();
        return fail(e);
    }
    fd.reset();
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        auto e = last_os_error_text();
        cleanup();
        return fail(e);
    }
    return Unit{};
}

}  // namespace

Result<Json> export_text_file(const std::string& path, const std::string& content) {
    VORNIK_TRY(write_file(path, content, 0666));
    return Json(nullptr);
}

Json app_paths() {
    fs::path dir = store::config_dir();
    Json out{{"config", utf8_lossy(dir.string())}, {"logs", utf8_lossy((dir / "logs").string())}};
    // The user's documents folder as user-dirs.dirs names it (a localised ~/Документы):
    // the interface looks there for other clients' stores, as the importers themselves do.
    if (auto docs = platform::documents_dir()) out["documents"] = utf8_lossy(docs->string());
    return out;
}

Result<Json> keygen_save(const std::string& path, const Json& key) {
    std::string priv = member_string(key, "privateKey").value_or("");
    std::string pub = member_string(key, "publicKey").value_or("");
    std::string pub_path = path + ".pub";
    VORNIK_TRY(write_private_file(path, with_final_newline(std::move(priv))));
    VORNIK_TRY(write_file(pub_path, with_final_newline(std::move(pub)), 0644));
    // The key was created 0600; make sure nothing (an odd umask, a filesystem that
    // ignores modes) left it readable by others.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return fail(fmt::format("ключ записан, но права на него закрыть не удалось: {}", last_os_error_text()));
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0)
        return fail(fmt::format("ключ записан, но права на него закрыть не удалось: {}", last_os_error_text()));
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        return fail(fmt::format("ключ записан, но права на него закрыть не удалось: {}",
                                "файловая система не хранит права доступа"));
    return Json{{"privatePath", path}, {"publicPath", pub_path}, {"saved", true}};
}

}  // namespace vornik::app
