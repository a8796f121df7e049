#include "remotefs/scp.hpp"

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "remotefs/part_file.hpp"
#include "remotefs/sftp_session.hpp"
#include "remotefs/stale_parts.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include "core/sys_error.hpp"

namespace vornik::remotefs {

namespace {
constexpr std::size_t kMaxControlLine = 4096;
constexpr std::size_t kScpChunk = 65536;
constexpr std::size_t kMaxPartName = 200;
}  // namespace

std::pair<std::string, std::string> split_remote_path(std::string_view path) {
    std::string_view p = path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    auto cut = p.rfind('/');
    if (cut == std::string_view::npos) return {"/", p.empty() ? std::string("file") : std::string(p)};
    std::string name(p.substr(cut + 1));
    std::string_view folder = p.substr(0, cut);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    if (name.empty()) name = "file";
    return {folder.empty() ? std::string("/") : std::string(folder), std::move(name)};
}

std::string remote_part_name(std::string_view final_name, std::string_view id) {
    return fmt::format(".{}.vornik-{}.part", utf8_truncate(final_name, kMaxPartName), id);
}

std::string remote_temp_path(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string short_random_id() { return uuid_v4_simple().substr(0, 8); }

std::string build_replace_script(const std::string& temp_path, const std::string& target_path,
                                 std::optional<std::uint64_t> mtime) {
    auto qt = shell_quote(target_path), qp = shell_quote(temp_path);
    std::string time_part = mtime ? fmt::format("touch -m -d @{} -- {} 2>/dev/null; ", *mtime, qp) : std::string();
    return fmt::format(
        "r={}; if [ -L \"$r\" ] && ! r=$(readlink -f -- \"$r\"); then echo 'ссылку на сервере не разрешить' >&2; exit 1; fi; "
        "if [ -d \"$r\" ]; then echo 'на сервере с этим именем каталог' >&2; exit 1; fi; "
        "if [ -e \"$r\" ]; then m=$(stat -c %a -- \"$r\" 2>/dev/null || stat -f %Lp \"$r\" 2>/dev/null) && chmod \"$m\" {} "
        "2>/dev/null; fi; {}mv -f -- {} \"$r\"",
        qt, qp, time_part, qp);
}

Result<std::uint64_t> parse_scp_file_line(std::string_view line, std::optional<std::uint64_t> limit) {
    if (line.empty() || line == "\x04") return fail("SCP: файл не передан");
    auto shown = utf8_lossy(line);
    if (line.front() != 'C') return fail(fmt::format("SCP: ожидали файл, получили «{}»", shown));
    auto rest = text::trim(line.substr(1));
    auto sp = rest.find(' ');
    std::string_view size_field;
    if (sp != std::string_view::npos) {
        auto after = rest.substr(sp + 1);
        auto sp2 = after.find(' ');
        size_field = after.substr(0, sp2);
    }
    unsigned long long size = 0;
    if (size_field.empty() || !text::parse_decimal(size_field, ~0ull, size))
        return fail(fmt::format("SCP: неверный размер в «{}»", shown));
    if (limit && size > *limit) return fail(fmt::format("SCP: файл {} байт больше предела {} байт", size, *limit));
    return static_cast<std::uint64_t>(size);
}

std::optional<std::uint32_t> parse_scp_file_mode(std::string_view line) {
    if (line.empty() || line.front() != 'C') return std::nullopt;
    auto rest = text::trim(line.substr(1));
    auto field = rest.substr(0, rest.find(' '));
    if (field.empty() || field.size() > 5) return std::nullopt;
    std::uint32_t mode = 0;
    for (char c : field) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
    }
    return mode & 07777;
}

asio::awaitable<Result<Unit>> ScpStream::read_chunk() {
    auto& st = *m_channel->state();
    while (true) {
        auto gen = st.notify.generation();
        {
            std::lock_guard l(st.mutex);
            bool had = !st.err.empty();
            st.err.clear();  // the server's messages on the error stream are not protocol
            if (!st.out.empty()) {
                m_buf += st.out;
                st.out.clear();
                m_channel->loop()->wake();
                co_return Unit{};
            }
            if (had) m_channel->loop()->wake();
            if (st.exit_status) co_return fail(fmt::format("SCP: канал закрыт (код {})", *st.exit_status));
            if (st.eof || st.closed || st.dead) co_return fail("SCP: неожиданный конец канала");
        }
        co_await st.notify.async_wait(gen, asio::use_awaitable);
    }
}

Result<std::optional<std::string>> take_scp_line(std::string& buf) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
    }
    if (buf.size() > kMaxControlLine) return fail("SCP: служебная строка без конца - поток не похож на SCP");
    return std::nullopt;
}

Result<Unit> scp_ack_outcome(unsigned char code, const Result<std::string>& line) {
    if (code == 0) return Unit{};
    if (code == 1 || code == 2) {
        std::string msg = line ? std::string(text::trim(utf8_lossy(*line))) : std::string();
        if (!msg.empty()) return fail(fmt::format("SCP: {}", msg));
        return fail(fmt::format("SCP: удалённая ошибка (код {})", code));
    }
    return fail(fmt::format("SCP: неверный ack ({})", code));
}

asio::awaitable<Result<std::string>> ScpStream::read_line() {
    while (true) {
        auto line = take_scp_line(m_buf);
        if (!line) co_return std::unexpected(std::move(line).error());
        if (*line) co_return std::move(**line);
        if (auto try_r = co_await read_chunk(); !try_r) co_return std::unexpected(std::move(try_r).error());
    }
}

asio::awaitable<Result<Unit>> ScpStream::read_ack() {
    while (m_buf.empty()) if (auto try_r = co_await read_chunk(); !try_r) co_return std::unexpected(std::move(try_r).error());
    auto b = static_cast<unsigned char>(m_buf.front());
    m_buf.erase(0, 1);
    if (b != 1 && b != 2) co_return scp_ack_outcome(b, std::string());
    auto line = co_await read_line();
    co_return scp_ack_outcome(b, line);
}

asio::awaitable<Result<Unit>> ScpStream::send_ack() {
    static const std::string zero(1, '\0');
    co_return co_await m_channel->write_all(zero);
}

asio::awaitable<Result<Unit>> ScpStream::write_all(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += kScpChunk)
        if (auto try_r = co_await m_channel->write_all(std::string_view(bytes).substr(i, kScpChunk)); !try_r) co_return std::unexpected(std::move(try_r).error());
    co_return Unit{};
}

asio::awaitable<Result<std::unique_ptr<ssh::Channel>>> scp_exec(ssh::SshConnection& connection, const std::string& command) {
    auto channel_r = co_await ssh::open_session_channel(*connection.client);
    if (!channel_r) co_return std::unexpected(std::move(channel_r).error());
    auto channel = std::move(*channel_r);
    auto refused = co_await request_on_channel(*channel, false, command);
    if (refused) co_return fail(refused->text);
    co_return channel;
}

asio::awaitable<Result<std::string>> scp_receive_bytes(ScpStream& s, std::uint64_t limit) {
    if (auto try_r = co_await s.send_ack(); !try_r) co_return std::unexpected(std::move(try_r).error());
    auto line_r = co_await s.read_line();
    if (!line_r) co_return std::unexpected(std::move(line_r).error());
    auto line = std::move(*line_r);
    auto size_r = parse_scp_file_line(line, limit);
    if (!size_r) co_return std::unexpected(std::move(size_r).error());
    auto size = std::move(*size_r);
    if (auto try_r = co_await s.send_ack(); !try_r) co_return std::unexpected(std::move(try_r).error());
    std::string out;
    while (out.size() < size) {
        if (s.buffer().empty()) if (auto try_r = co_await s.read_chunk(); !try_r) co_return std::unexpected(std::move(try_r).error());
        auto n = std::min<std::uint64_t>(s.buffer().size(), size - out.size());
        out.append(s.buffer(), 0, static_cast<std::size_t>(n));
        s.buffer().erase(0, static_cast<std::size_t>(n));
    }
    while (s.buffer().empty()) if (auto try_r = co_await s.read_chunk(); !try_r) co_return std::unexpected(std::move(try_r).error());
    if (s.buffer().front() != '\0') co_return fail("SCP: неверный терминатор данных");
    s.buffer().erase(0, 1);
    if (auto try_r = co_await s.send_ack(); !try_r) co_return std::unexpected(std::move(try_r).error());
    co_return out;
}

asio::awaitable<Result<std::string>> scp_read_file(ssh::SshConnection& connection, const std::string& remote_path,
                                                   std::uint64_t limit) {
    if (auto try_r = validate_remote_path(remote_path); !try_r) co_return std::unexpected(std::move(try_r).error());
    auto channel_r = co_await scp_exec(connection, fmt::format("scp -f -- {}", shell_quote(remote_path)));
    if (!channel_r) co_return std::unexpected(std::move(channel_r).error());
    auto channel = std::move(*channel_r);
    ScpStream s(std::move(channel));
    co_return co_await scp_receive_bytes(s, limit);
}

namespace {
constexpr std::size_t kWriteBuffer = 1 << 20;

Result<Unit> write_fd(int fd, std::string& buf) {
    std::size_t off = 0;
    while (off < buf.size()) {
        auto n = ::write(fd, buf.data() + off, buf.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        off += static_cast<std::size_t>(n);
    }
    buf.clear();
    return Unit{};
}

// The file's bytes into `fd`; answers the size and the mode of the C line.
asio::awaitable<Result<std::pair<std::uint64_t, std::optional<std::uint32_t>>>> scp_sink_to_file(
    ScpStream& s, int fd, const CancelCheck& cancel, const ProgressFn& progress, const PauseFn& pause) {
    if (auto try_r = co_await s.send_ack(); !try_r) co_return std::unexpected(std::move(try_r).error());
    auto line_r = co_await s.read_line();
    if (!line_r) co_return std::unexpected(std::move(line_r).error());
    auto size_r = parse_scp_file_line(*line_r, std::nullopt);
    if (!size_r) co_return std::unexpected(std::move(size_r).error());
    std::uint64_t size = *size_r;
    auto mode = parse_scp_file_mode(*line_r);
    if (auto try_r = co_await s.send_ack(); !try_r) co_return std::unexpected(std::move(try_r).error());
    std::string pending;
    std::uint64_t received = 0;
    while (received < size) {
        if (cancel && !cancel()) co_return fail("Передача отменена");
        // Paused, the stream is not read: the server stops once the channel's window is full.
        if (pause)
            if (auto p = co_await pause(received); !p) co_return std::unexpected(std::move(p).error());
        if (s.buffer().empty())
            if (auto try_r = co_await s.read_chunk(); !try_r) co_return std::unexpected(std::move(try_r).error());
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(s.buffer().size(), size - received));
        pending.append(s.buffer(), 0, n);
        s.buffer().erase(0, n);
        received += n;
        if (pending.size() >= kWriteBuffer)
            if (auto w = write_fd(fd, pending); !w) co_return std::unexpected(std::move(w).error());
        if (progress) progress(received, size);
    }
    if (auto w = write_fd(fd, pending); !w) co_return std::unexpected(std::move(w).error());
    if (::fsync(fd) != 0) co_return fail(last_os_error_text());
    while (s.buffer().empty())
        if (auto try_r = co_await s.read_chunk(); !try_r) co_return std::unexpected(std::move(try_r).error());
    if (s.buffer().front() != '\0') co_return fail("SCP: неверный терминатор данных");
    s.buffer().erase(0, 1);
    if (auto try_r = co_await s.send_ack(); !try_r) co_return std::unexpected(std::move(try_r).error());
    co_return std::pair{size, mode};
}
}  // namespace

asio::awaitable<Result<std::uint64_t>> scp_download_file(ssh::SshConnection& connection, const std::string& remote_path,
                                                         const std::string& local_path, const CancelCheck& cancel,
                                                         const ProgressFn& progress, PauseFn pause,
                                                         const LocalTarget* where) {
    if (auto try_r = validate_remote_path(remote_path); !try_r) co_return std::unexpected(std::move(try_r).error());
    auto channel_r = co_await scp_exec(connection, fmt::format("scp -f -- {}", shell_quote(remote_path)));
    if (!channel_r) co_return std::unexpected(std::move(channel_r).error());
    ScpStream s(std::move(*channel_r));
    std::optional<LocalTarget> own;
    if (!where) {
        auto opened = open_local_target(local_path);
        if (!opened) co_return std::unexpected(std::move(opened).error());
        own = std::move(*opened);
        where = &*own;
    }
    auto part_r = PartFile::create(*where);
    if (!part_r) co_return std::unexpected(std::move(part_r).error());
    PartFile part = std::move(*part_r);
    auto got = co_await scp_sink_to_file(s, part.fd(), cancel, progress, pause);
    Result<Unit> finished = Unit{};
    if (got) finished = part.finish(got->second);
    if (!got || !finished) {
        part.remove();
        co_return std::unexpected(!got ? got.error() : finished.error());
    }
    if (auto placed = part.put_in_place(); !placed) {
        part.remove();
        co_return std::unexpected(placed.error());
    }
    co_return got->first;
}

namespace {
asio::awaitable<Result<Unit>> scp_source(ScpStream& s, const std::string& temp_name, const ByteSource& source,
                                         std::uint64_t size, std::uint32_t mode, const CancelCheck& cancel,
                                         const ProgressFn& progress, const PauseFn& pause) {
    if (auto try_r = co_await s.read_ack(); !try_r) co_return std::unexpected(std::move(try_r).error());
    if (auto try_r = co_await s.write_all(fmt::format("C{:04o} {} {}\n", mode & 0777, size, temp_name)); !try_r) co_return std::unexpected(std::move(try_r).error());
    if (auto try_r = co_await s.read_ack(); !try_r) co_return std::unexpected(std::move(try_r).error());
    std::string chunk(kScpChunk, '\0');
    std::uint64_t sent = 0;
    while (sent < size) {
        if (cancel && !cancel()) co_return fail("Передача отменена");
        // Paused, nothing more is written: the server's scp waits for the rest of the file.
        if (pause)
            if (auto p = co_await pause(sent); !p) co_return std::unexpected(std::move(p).error());
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kScpChunk, size - sent));
        auto n_r = source(chunk.data(), want);
        if (!n_r) co_return std::unexpected(std::move(n_r).error());
        auto n = std::move(*n_r);
        if (n == 0) co_return fail("файл укоротился во время заливки");
        if (auto try_r = co_await s.write_all(chunk.substr(0, n)); !try_r) co_return std::unexpected(std::move(try_r).error());
        sent += n;
        if (progress) progress(sent, size);
    }
    if (auto try_r = co_await s.send_ack(); !try_r) co_return std::unexpected(std::move(try_r).error());
    co_return co_await s.read_ack();
}
}  // namespace

asio::awaitable<Result<Unit>> scp_upload_reader(ssh::SshConnection& connection, const std::string& remote_path,
                                                const ByteSource& source, std::uint64_t size, std::uint32_t mode,
                                                const std::optional<std::uint64_t>& mtime, const CancelCheck& cancel,
                                                const ProgressFn& progress, PauseFn pause) {
    if (auto try_r = validate_remote_path(remote_path); !try_r) co_return std::unexpected(std::move(try_r).error());
    auto [folder, name] = split_remote_path(remote_path);
    auto temp_name = remote_part_name(name, short_random_id());
    auto temp_path = remote_temp_path(folder, temp_name);
    PartInFlight writing(temp_path);
    Result<Unit> outcome = Unit{};
    {
        // What an earlier upload of this target left behind goes first, in the same command.
        auto command = fmt::format("{}scp -t -- {}", stale_part_cleanup(folder, name), shell_quote(temp_path));
        auto channel = co_await scp_exec(connection, command);
        if (!channel) {
            outcome = std::unexpected(channel.error());
        } else {
            ScpStream s(std::move(*channel));
            outcome = co_await scp_source(s, temp_name, source, size, mode, cancel, progress, pause);
        }
    }
    if (outcome) outcome = co_await run_remote_checked(connection, build_replace_script(temp_path, remote_path, mtime));
    if (!outcome) {
        auto cleanup = co_await run_remote_checked(connection, fmt::format("rm -f -- {}", shell_quote(temp_path)));
        (void)cleanup;
    }
    co_return outcome;
}

}  // namespace vornik::remotefs
