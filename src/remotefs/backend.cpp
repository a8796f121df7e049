#include "remotefs/backend.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "remotefs/sftp_session.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::remotefs {

using namespace boost::asio::experimental::awaitable_operators;

std::string_view backend_name(FileBackend b) { return b == FileBackend::Scp ? "scp" : "sftp"; }

namespace {
asio::awaitable<FileBackend> probe_backend(ssh::SshConnection& connection, std::chrono::milliseconds limit,
                                           std::unique_ptr<SftpSession>* kept) {
    if (auto known = connection.use_scp()) co_return *known ? FileBackend::Scp : FileBackend::Sftp;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto open_op = open_sftp_session(connection);
    // A tuple: the timer cancelled once the session is open ends without a throw.
    auto timer_op = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(open_op) || std::move(timer_op));
    // Only a session opened in time means SFTP; the reason of a failure is not kept.
    bool sftp = r.index() == 0 && std::get<0>(r).has_value();
    // Unless the caller keeps it, the session (and its channel) ends here.
    if (sftp && kept) *kept = std::move(*std::get<0>(r));
    connection.set_use_scp(!sftp);
    co_return sftp ? FileBackend::Sftp : FileBackend::Scp;
}
}  // namespace

asio::awaitable<FileBackend> probe_file_backend(ssh::SshConnection& connection, std::chrono::milliseconds limit) {
    co_return co_await probe_backend(connection, limit, nullptr);
}

asio::awaitable<FileBackend> probe_file_backend_keeping(ssh::SshConnection& connection,
                                                        std::unique_ptr<SftpSession>& kept) {
    co_return co_await probe_backend(connection, kProbeLimit, &kept);
}

Result<Unit> validate_remote_path(std::string_view path) {
    if (text::trim(path).empty()) return fail("Пустой удалённый путь");
    if (path.empty() || path.front() != '/') return fail(fmt::format("Ожидался абсолютный удалённый путь, получен «{}»", path));
    if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return fail("Недопустимый символ в удалённом пути");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return fail(fmt::format("Удалённый путь с «..» недопустим: «{}»", path));
        start = end + 1;
    }
    return Unit{};
}

asio::awaitable<Result<Unit>> run_remote_checked(ssh::SshConnection& connection, const std::string& command) {
    auto out = co_await ssh::run_remote_command(*connection.client, command);
    if (!out) co_return std::unexpected(out.error());
    if (out->code == 0) co_return Unit{};
    auto err = text::trim(out->stderr_text);
    if (!err.empty()) co_return fail(std::string(err));
    co_return fail(fmt::format("Команда завершилась с кодом {}", out->code));
}

std::string prefixed(std::string_view prefix, const Error& e) {
    if (prefix.empty()) return e.message();
    return fmt::format("{}: {}", prefix, e.message());
}

}  // namespace vornik::remotefs
