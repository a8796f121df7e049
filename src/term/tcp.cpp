#include "term/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "policy/allow_list.hpp"
#include "store/json_store.hpp"
#include "store/servers.hpp"
#include "term/output.hpp"
#include "term/readers.hpp"
#include "term/session.hpp"
#include "term/telnet.hpp"

namespace vornik::term {

namespace {

constexpr auto kConnectLimit = 10s;

std::optional<std::uint16_t> port_of(const Json& profile) {
    auto it = profile.find("port");
    if (it == profile.end()) return std::nullopt;
    std::int64_t n;
    if (it->is_number_unsigned()) n = it->get<std::uint64_t>() > 65535 ? 0 : static_cast<std::int64_t>(it->get<std::uint64_t>());
    else if (it->is_number_integer()) n = it->get<std::int64_t>();
    else return std::nullopt;
    if (n < 1 || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

void run_tcp_reader(app::App& app, std::string id, Fd sock, std::shared_ptr<InputQueue> sender, SessionOutput out,
                    std::shared_ptr<std::atomic<bool>> alive, std::shared_ptr<std::atomic<bool>> binary_mode,
                    std::shared_ptr<std::atomic<bool>> naws_enabled, std::uint16_t cols, std::uint16_t rows, bool is_raw,
                    std::stop_token token) {
    // The program's end wakes the reader as the user's close does.
    const int sock_fd = sock.get();
    std::stop_callback on_stop(token, [&alive, sock_fd] {
        alive->store(false);
        ::shutdown(sock_fd, SHUT_RDWR);
    });
    char buf[8192];
    telnet::Parser parser(cols, rows);
    std::optional<std::string> error;
    std::string data, replies;
    while (alive->load()) {
        // A backed-up pipe leaves the bytes in the socket, which holds the peer back,
        // for as long as its window is behind.
        wait_session_output_room_while(out, [&alive] { return !alive->load(); });
        pollfd pf{sock.get(), POLLIN, 0};
        int r = ::poll(&pf, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        ssize_t n = r < 0 ? -1 : ::recv(sock.get(), buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ESHUTDOWN)) {
            if (alive->load()) error = "Соединение закрыто удалённой стороной";
            break;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (alive->load()) error = fmt::format("Соединение потеряно: {}", os_error_text(errno));
            break;
        }
        std::string_view in(buf, static_cast<std::size_t>(n));
        if (is_raw) {
            push_session_output(out, in);
            continue;
        }
        data.clear();
        replies.clear();
        parser.feed(in, data, replies);
        // Answers take their turn behind the input queued before them, never inside it.
        if (!replies.empty() && !sender->push_control(replies)) break;
        binary_mode->store(parser.local_on(telnet::OPT_BINARY));
        naws_enabled->store(parser.local_on(telnet::OPT_NAWS));
        if (!data.empty()) push_session_output(out, data);
    }
    sock.reset();
    close_session_output(out);
    if (!token.stop_requested()) wait_session_output_drained(out);
    app.emit("session-exit", Json{{"id", id}, {"code", nullptr}, {"signal", nullptr}, {"error", error ? Json(*error) : Json(nullptr)}});
}

}  // namespace

TcpConnectAttempt connect_any(const addrinfo* list, std::chrono::milliseconds limit) {
    TcpConnectAttempt out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (std::chrono::steady_clock::now() >= deadline) {
            out.timed_out = true;
            break;
        }
        Fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!s) {
            out.error = errno;
            continue;
        }
        int rc = ::connect(s.get(), ai->ai_addr, ai->ai_addrlen);
        int err = rc == 0 ? 0 : errno;
        if (rc != 0 && err == EINPROGRESS) {
            pollfd pf{s.get(), POLLOUT, 0};
            int pr;
            do {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                pr = ::poll(&pf, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
            } while (pr < 0 && errno == EINTR);
            if (pr == 0) {
                out.timed_out = true;
                break;
            }
            socklen_t len = sizeof err;
            if (pr < 0) err = errno;
            else ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        }
        out.error = err;
        if (err == 0) {
            out.socket = std::move(s);
            out.timed_out = false;
            break;
        }
    }
    return out;
}

Result<std::string> open_tcp_session(app::App& app, app::AppState& state, const std::string& window_label,
                                     const Json& p) {
    Json profile = p;
    if (p.is_object() && p.contains("serverId") && p["serverId"].is_string()) {
        const std::string want = p["serverId"].get<std::string>();
        std::optional<Json> found;
        for (auto& s : store::read_json_list("servers.json"))
            if (s.is_object() && s.contains("id") && s["id"] == want) {
                found = s;
                break;
            }
        if (!found) return fail("Сервер не найден");
        profile = std::move(*found);
    }
    if (!profile.is_object()) profile = Json::object();
    bool is_raw = false;
    if (auto it = profile.find("connection"); it != profile.end() && it->is_string()) {
        const auto& c = it->get_ref<const std::string&>();
        if (c == "raw") is_raw = true;
        else if (c != "telnet") return fail(fmt::format("Это не TCP-подключение: {}", c));
    }
    std::string host;
    if (auto it = profile.find("host"); it != profile.end() && it->is_string()) host = std::string(text::trim(it->get<std::string>()));
    auto port = port_of(profile);
    // A stored port that is no port is refused, not replaced by the protocol's default.
    if (auto it = profile.find("port"); !is_raw && it != profile.end() && !port)
        if (auto bad = store::server_address_refusal(Json{{"port", *it}})) return fail(*bad);
    if (auto refusal = policy::match_allowed_hosts(host)) return fail(*refusal);
    if (is_raw && !port) return fail("Укажите порт: у TCP-подключения нет значения по умолчанию");
    std::uint16_t port_n = port.value_or(23);
    const Json* cols_v = p.is_object() && p.contains("cols") ? &p["cols"] : nullptr;
    const Json* rows_v = p.is_object() && p.contains("rows") ? &p["rows"] : nullptr;
    auto cols = static_cast<std::uint16_t>(clamp_cells(cols_v, 20, 500, 80));
    auto rows = static_cast<std::uint16_t>(clamp_cells(rows_v, 5, 200, 24));
    EolMode eol = telnet::eol_from_profile(profile);
    std::string id = new_session_id();
    if (host.empty()) return fail("Не указан адрес хоста");

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port_n);
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) {
        if (gai == EAI_NONAME || gai == EAI_NODATA) return fail(fmt::format("Имя {} не разрешается в адрес", host));
        return fail(fmt::format("Не удалось разобрать адрес {}: {}", host, gai == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(gai)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> holder(res, ::freeaddrinfo);
    if (res == nullptr) return fail(fmt::format("Имя {} не разрешается в адрес", host));

    auto other = [&](int e) { return fail(fmt::format("Не удалось подключиться к {}:{}: {}", host, port_n, os_error_text(e))); };
    auto attempt = connect_any(res, kConnectLimit);
    Fd sock = std::move(attempt.socket);
    const int err = attempt.error;
    const bool timed_out = attempt.timed_out;
    if (!sock) {
        if (timed_out || err == ETIMEDOUT) return fail(fmt::format("{}:{} не отвечает - истекло время ожидания", host, port_n));
        if (err == ECONNREFUSED) return fail(fmt::format("{}:{} отказал в соединении - на этом порту никто не слушает", host, port_n));
        return other(err);
    }
    int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    Fd reader(::fcntl(sock.get(), F_DUPFD_CLOEXEC, 0));
    if (!reader) return fail(fmt::format("Не удалось открыть сокет на чтение: {}", os_error_text(errno)));
    Fd writer(::fcntl(sock.get(), F_DUPFD_CLOEXEC, 0));
    if (!writer) return fail(fmt::format("Не удалось открыть сокет для ответов: {}", os_error_text(errno)));

    auto link = std::make_shared<TcpLink>();
    link->input = InputQueue::start(std::move(writer), InputDevice::Socket);
    if (!link->input) return fail("программа завершается");
    link->socket = std::move(sock);
    link->eol_mode = eol;
    link->is_raw = is_raw;
    SessionOutput out = start_session_output(app, id);
    auto reader_fd = std::make_shared<Fd>(std::move(reader));
    if (!start_reader([&app, id, reader_fd, sender = link->input, out, alive = link->alive, binary_mode = link->binary_mode,
                       naws_enabled = link->naws_enabled, cols, rows, is_raw](std::stop_token token) {
            run_tcp_reader(app, id, std::move(*reader_fd), sender, out, alive, binary_mode, naws_enabled, cols, rows,
                           is_raw, token);
        })) {
        close_session_output(out);
        return fail("программа завершается");
    }
    register_session(state, id, std::make_shared<TerminalSession>(link));
    std::string inner = is_raw ? fmt::format("TCP {}:{} · без согласования", host, port_n) : fmt::format("telnet {}:{}", host, port_n);
    app.emit("session-data", Json{{"id", id}, {"data", fmt::format("\x1b[90m[{}]\x1b[0m\n", inner)}});
    set_session_window(state, id, window_label);
    schedule_session_status(app, id);
    return id;
}

Result<Json> telnet_command(app::AppState& state, const std::string& id, const std::string& name) {
    auto g = state.sessions.lock_or_recover();
    auto it = g->find(id);
    TcpLink* t = it == g->end() || !it->second ? nullptr : it->second->tcp();
    if (!t) return fail("Это не telnet-сессия");
    if (t->is_raw) return fail("Команды telnet доступны только в telnet-сессии");
    static const std::pair<const char*, unsigned char> names[] = {
        {"break", 243}, {"interrupt", 244}, {"abort-output", 245}, {"are-you-there", 246}, {"erase-char", 247}, {"erase-line", 248},
    };
    for (auto [n, b] : names)
        if (name == n) {
            std::string msg{static_cast<char>(telnet::IAC), static_cast<char>(b)};
            if (t->input) t->input->push_control(std::move(msg));
            return Json(nullptr);
        }
    return fail(fmt::format("Неизвестная команда telnet: {}", name));
}

}  // namespace vornik::term
