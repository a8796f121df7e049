#include "db/endpoint.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/cancel.hpp"
#include "core/fd.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "core/sys_error.hpp"
#include "db/engine.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"
#include "ssh/loop.hpp"

namespace vornik::db {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using unix_socket = asio::local::stream_protocol;

namespace {

// A fresh 0700 folder of our own for one socket: under $XDG_RUNTIME_DIR/vornik when
// the session has a runtime folder, else a private temporary one.
Result<fs::path> private_socket_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (runtime != nullptr && runtime[0] == '/' && fs::is_directory(runtime, ec)) {
        fs::path base = fs::path(runtime) / "vornik";
        if (::mkdir(base.c_str(), 0700) == 0 || errno == EEXIST) {
            struct stat st {};
            if (::lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
                fs::path folder = base / ("db-" + uuid_v4_simple().substr(0, 12));
                if (::mkdir(folder.c_str(), 0700) == 0) return folder;
            }
        }
    }
    std::string templ = (fs::temp_directory_path(ec) / "vornik-db-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return fail(fmt::format("Не создали папку для сокета базы: {}", os_error_text(errno)));
    return fs::path(templ);
}

// The socket inode of a local TCP connection from `peer` to our `listener` port, read
// from /proc/net/tcp (addresses there are hexadecimal, the IPv4 word in host order).
std::optional<unsigned long> client_inode(const asio::ip::tcp::endpoint& peer, std::uint16_t listener_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    const auto want_local = fmt::format("{:08X}:{:04X}", __builtin_bswap32(peer.address().to_v4().to_uint()), peer.port());
    const auto want_remote = fmt::format("{:04X}", listener_port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
        fields >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (local != want_local) continue;
        if (remote.size() < 4 || remote.substr(remote.size() - 4) != want_remote) continue;
        try {
            return std::stoul(inode);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// True when one of this process's open files is that socket.
bool our_socket(unsigned long inode) {
    const std::string want = fmt::format("socket:[{}]", inode);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        auto target = fs::read_symlink(e.path(), lec);
        if (!lec && target.string() == want) return true;
    }
    return false;
}

struct EndpointCore {
    std::shared_ptr<ssh::SshConnection> connection;
    std::string host;
    std::uint16_t port = 0;
    CancelSignal stop;
    CancelWatch stopped;
    std::string folder;
    std::uint16_t listen_port = 0;
    std::mutex mutex;  // guards the acceptors' close
    std::optional<unix_socket::acceptor> unix_acceptor;
    std::optional<asio::ip::tcp::acceptor> tcp_acceptor;
    bool closed = false;
    // The channels bridged on the connection's loop, closed with the endpoint.
    std::weak_ptr<ssh::SshLoop> loop;
    std::vector<int> bridged;
    std::string refusal;  // the last channel open's failure text
    // A channel opened before its connection came (see Endpoint::open_ahead).
    std::unique_ptr<ssh::Channel> ahead;
    std::chrono::steady_clock::time_point ahead_since;
    bool ahead_opening = false;
    // Set (dropped) once the channel on its way is kept or has failed: a connection
    // that comes meanwhile waits for it rather than opening one more.
    std::optional<CancelSignal> ahead_landed;
    std::optional<CancelWatch> ahead_landing;

    EndpointCore(std::shared_ptr<ssh::SshConnection> c, std::string h, std::uint16_t p, std::pair<CancelSignal, CancelWatch> s)
        : connection(std::move(c)), host(std::move(h)), port(p), stop(std::move(s.first)), stopped(std::move(s.second)) {}
};

template <typename Socket>
struct RelayJob {
    std::shared_ptr<EndpointCore> core;
    Socket socket;
};

// Hands the accepted socket and its channel to the connection's own loop, which
// copies between them itself: no hop through the runtime's threads per piece of data,
// which for a million-row answer is most of the cost of the relay.
void bridge_on_loop(const std::shared_ptr<EndpointCore>& core, Fd socket, std::unique_ptr<ssh::Channel> channel) {
    auto loop = channel->loop();
    const int id = channel->detach();
    {
        std::lock_guard lock(core->mutex);
        core->loop = loop;
    }
    auto held = std::make_shared<Fd>(std::move(socket));
    loop->post([core, held, id](ssh::SshLoop& l, bool stopping) {
        bool closed = false;
        {
            std::lock_guard lock(core->mutex);
            closed = core->closed;
            if (!closed && !stopping) core->bridged.push_back(id);
        }
        if (closed || stopping) {
            l.close_channel(id);
            held->reset();
            return true;
        }
        const int fd = held->get();
        std::vector<Fd> owned;
        owned.push_back(std::move(*held));
        l.add_bridge({fd, fd, -1}, {-1, -1, id}, std::move(owned), nullptr, ssh::BridgeMode::HalfClose);
        return true;
    });
}

// A server drops a connection that says nothing for a while (PostgreSQL after
// authentication_timeout, a minute by default): a channel opened ahead serves a
// connection only while well within that, and while the server has not ended it.
constexpr std::chrono::seconds kAheadFresh{45};

bool ahead_usable(const EndpointCore& core) {
    if (!core.ahead || std::chrono::steady_clock::now() - core.ahead_since > kAheadFresh) return false;
    auto& st = *core.ahead->state();
    std::lock_guard lock(st.mutex);
    return !st.eof && !st.closed && !st.dead;
}

asio::awaitable<void> open_ahead_on(const std::shared_ptr<EndpointCore>& core) {
    auto open = open_db_channel(*core->connection, core->host, core->port);
    auto channel = co_await std::move(open);
    std::unique_ptr<ssh::Channel> dropped;
    std::optional<CancelSignal> landed;  // dropped after the lock: it wakes the waiters
    std::lock_guard lock(core->mutex);
    core->ahead_opening = false;
    landed = std::move(core->ahead_landed);
    core->ahead_landed.reset();
    core->ahead_landing.reset();
    // A failure is the next connection's to report: it opens a channel of its own.
    if (!channel) co_return;
    if (core->closed) {
        dropped = std::move(*channel);
        co_return;
    }
    dropped = std::move(core->ahead);
    core->ahead = std::move(*channel);
    core->ahead_since = std::chrono::steady_clock::now();
}

template <typename Socket>
asio::awaitable<void> relay_one(RelayJob<Socket>& job) {
    Result<std::unique_ptr<ssh::Channel>> channel = fail("");
    std::unique_ptr<ssh::Channel> stale;
    std::optional<CancelWatch> landing;
    {
        std::lock_guard lock(job.core->mutex);
        if (!ahead_usable(*job.core) && job.core->ahead_opening && job.core->ahead_landing) landing.emplace(*job.core->ahead_landing);
    }
    // A channel already on its way is nearer than a new one.
    if (landing) co_await wait_cancelled(std::move(*landing));
    {
        std::lock_guard lock(job.core->mutex);
        if (ahead_usable(*job.core)) channel = std::move(job.core->ahead);
        stale = std::move(job.core->ahead);
    }
    stale.reset();
    if (!channel) {
        auto open = open_db_channel(*job.core->connection, job.core->host, job.core->port);
        channel = co_await std::move(open);
    }
    boost::system::error_code ec;
    if (!channel) {
        // Kept before the socket closes: the client that sees the close then finds it.
        {
            std::lock_guard lock(job.core->mutex);
            job.core->refusal = channel.error().message();
        }
        job.socket.close(ec);
        co_return;
    }
    // The bridge becomes the socket's one owner (a duplicate would also lose the
    // close-on-exec flag, and a child started meanwhile would hold the connection).
    Fd socket(job.socket.release(ec));
    if (ec || !socket) {
        job.socket.close(ec);
        co_return;
    }
    bridge_on_loop(job.core, std::move(socket), std::move(*channel));
}

asio::awaitable<void> accept_unix(std::shared_ptr<EndpointCore>& core_ref) {
    auto core = core_ref;
    while (!core->stopped.done()) {
        boost::system::error_code ec;
        unix_socket::socket s(Runtime::instance().io());
        co_await core->unix_acceptor->async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // Only this process may speak through the endpoint: the socket's folder is
        // private already, and the peer's credentials must name us.
        struct ucred cred {};
        socklen_t len = sizeof(cred);
        if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != ::getpid()) {
            s.close(ec);
            continue;
        }
        auto job = std::make_shared<RelayJob<unix_socket::socket>>(RelayJob<unix_socket::socket>{core, std::move(s)});
        Runtime::instance().spawn([job]() { return relay_one(*job); });
    }
}

asio::awaitable<void> accept_tcp_once(std::shared_ptr<EndpointCore>& core_ref) {
    auto core = core_ref;
    while (!core->stopped.done()) {
        boost::system::error_code ec;
        asio::ip::tcp::socket s(Runtime::instance().io());
        co_await core->tcp_acceptor->async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        auto peer = s.remote_endpoint(ec);
        auto inode = ec ? std::nullopt : client_inode(peer, core->listen_port);
        if (!inode || !our_socket(*inode)) {
            s.close(ec);
            continue;
        }
        {
            // One connection only: nobody else gets in after ours.
            std::lock_guard lock(core->mutex);
            if (core->tcp_acceptor) core->tcp_acceptor->close(ec);
        }
        auto job = std::make_shared<RelayJob<asio::ip::tcp::socket>>(RelayJob<asio::ip::tcp::socket>{core, std::move(s)});
        Runtime::instance().spawn([job]() { return relay_one(*job); });
        break;
    }
}

class LocalEndpoint final : public Endpoint {
public:
    explicit LocalEndpoint(std::shared_ptr<EndpointCore> core) : m_core(std::move(core)) {}
    ~LocalEndpoint() override { close(); }
    const std::string& socket_folder() const override { return m_core->folder; }
    std::uint16_t port() const override { return m_core->listen_port; }
    std::string refusal() const override {
        std::lock_guard lock(m_core->mutex);
        return m_core->refusal;
    }
    void open_ahead() override {
        if (!m_core->unix_acceptor) return;  // a TCP endpoint admits one connection only
        std::unique_ptr<ssh::Channel> stale;
        {
            std::lock_guard lock(m_core->mutex);
            if (m_core->closed || m_core->ahead_opening || ahead_usable(*m_core)) return;
            stale = std::move(m_core->ahead);
            m_core->ahead_opening = true;
            auto [landed, landing] = CancelSignal::create();
            m_core->ahead_landed.emplace(std::move(landed));
            m_core->ahead_landing.emplace(std::move(landing));
        }
        Runtime::instance().spawn([core = m_core]() { return open_ahead_on(core); });
    }
    void close() override {
        std::unique_ptr<ssh::Channel> ahead;
        std::lock_guard lock(m_core->mutex);
        if (m_core->closed) return;
        m_core->closed = true;
        ahead = std::move(m_core->ahead);
        // The acceptors are closed on the runtime, never beside a pending accept on
        // another thread; the bridges end with their channels.
        asio::post(Runtime::instance().io(), [core = m_core]() {
            std::lock_guard l(core->mutex);
            boost::system::error_code ec;
            if (core->unix_acceptor) core->unix_acceptor->close(ec);
            if (core->tcp_acceptor && core->tcp_acceptor->is_open()) core->tcp_acceptor->close(ec);
        });
        m_core->stop.cancel();
        // Closing a bridged channel ends its bridge and closes our end of the socket.
        if (auto loop = m_core->loop.lock(); loop && !m_core->bridged.empty()) {
            loop->post([ids = std::move(m_core->bridged)](ssh::SshLoop& l, bool) {
                for (int id : ids) l.close_channel(id);
                return true;
            });
        }
        m_core->bridged.clear();
        if (!m_core->folder.empty()) {
            std::error_code fec;
            fs::remove_all(m_core->folder, fec);
        }
    }

private:
    std::shared_ptr<EndpointCore> m_core;
};

}  // namespace

Result<std::shared_ptr<Endpoint>> open_unix_endpoint(std::shared_ptr<ssh::SshConnection> connection,
                                                     const std::string& host, std::uint16_t port) {
    auto folder = VORNIK_TRY(private_socket_folder());
    auto core = std::make_shared<EndpointCore>(std::move(connection), host, port, CancelSignal::create());
    core->folder = folder.string();
    core->listen_port = port;
    const fs::path socket_path = folder / fmt::format(".s.PGSQL.{}", port);
    boost::system::error_code ec;
    core->unix_acceptor.emplace(Runtime::instance().io());
    core->unix_acceptor->open(unix_socket(), ec);
    if (!ec) core->unix_acceptor->bind(unix_socket::endpoint(socket_path.string()), ec);
    if (!ec) ::chmod(socket_path.c_str(), 0600);
    if (!ec) core->unix_acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code fec;
        fs::remove_all(folder, fec);
        return fail(fmt::format("Не открыли сокет для базы: {}", ec.message()));
    }
    auto endpoint = std::make_shared<LocalEndpoint>(core);
    asio::co_spawn(Runtime::instance().task_executor(), [core]() mutable { return accept_unix(core); }, asio::detached);
    return std::shared_ptr<Endpoint>(endpoint);
}

Result<std::shared_ptr<Endpoint>> open_tcp_endpoint(std::shared_ptr<ssh::SshConnection> connection,
                                                    const std::string& host, std::uint16_t port) {
    auto core = std::make_shared<EndpointCore>(std::move(connection), host, port, CancelSignal::create());
    boost::system::error_code ec;
    core->tcp_acceptor.emplace(Runtime::instance().io());
    asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    core->tcp_acceptor->open(at.protocol(), ec);
    if (!ec) core->tcp_acceptor->bind(at, ec);
    if (!ec) core->tcp_acceptor->listen(4, ec);
    if (!ec) core->listen_port = core->tcp_acceptor->local_endpoint(ec).port();
    if (ec) return fail(fmt::format("Не открыли порт для базы: {}", ec.message()));
    auto endpoint = std::make_shared<LocalEndpoint>(core);
    asio::co_spawn(Runtime::instance().task_executor(), [core]() mutable { return accept_tcp_once(core); }, asio::detached);
    return std::shared_ptr<Endpoint>(endpoint);
}

}  // namespace vornik::db
