// The dev host as a window sees it, for benchmarks: the real `vornik-devhost` on
// loopback with a profile folder of its own, one WebSocket opened with the token of its
// ready line, commands sent as `invoke` messages, every event parsed as JSON and handed
// to the benchmark's handler, output acknowledged when the host asks for it (as the page
// does), host-key questions accepted. One I/O thread owns the socket.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/process.hpp"

namespace vornik::bench {

class DevHostWs {
public:
    // Called on the I/O thread for every event: its name and payload.
    using EventFn = std::function<void(const std::string& event, const Json& payload)>;

    // The dev host next to this program (build/bin beside build/bench), or VORNIK_DEVHOST.
    static std::string program() {
        namespace fs = std::filesystem;
        if (const char* p = std::getenv("VORNIK_DEVHOST"); p && *p) return p;
        std::error_code ec;
        auto self = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return {};
        for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
            if (fs::exists(dir / "bin" / "vornik-devhost")) return (dir / "bin" / "vornik-devhost").string();
        return {};
    }

    // `acks`: the window acknowledges session output as the page does; without, the host
    // counts a message as taken once written, as for any script.
    static std::unique_ptr<DevHostWs> start(const std::string& program, const std::filesystem::path& config_dir, EventFn on_event,
                                            bool acks = true) {
        using namespace std::chrono_literals;
        auto c = std::unique_ptr<DevHostWs>(new DevHostWs);
        c->m_on_event = std::move(on_event);
        c->m_acks = acks;
        SpawnOptions so;
        so.err = Stdio::Inherit;
        so.env["VORNIK_CONFIG_DIR"] = config_dir.string();
        auto child = Child::spawn({program, "--port", "0"}, so);
        if (!child) return nullptr;
        c->m_child.emplace(std::move(*child));
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (line.find('\n') == std::string::npos) {
            pollfd p{c->m_child->stdout_pipe().get(), POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 500) < 0) return nullptr;
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char buf[256];
            auto n = ::read(c->m_child->stdout_pipe().get(), buf, sizeof buf);
            if (n <= 0) return nullptr;
            line.append(buf, static_cast<std::size_t>(n));
        }
        const std::string prefix = "VORNIK_DEVHOST http://127.0.0.1:";
        auto t = line.find("?token=");
        if (!line.starts_with(prefix) || t == std::string::npos) return nullptr;
        std::string port = line.substr(prefix.size(), line.find('/', prefix.size()) - prefix.size());
        std::string token = line.substr(t + 7, line.find('\n') - t - 7);
        namespace beast = boost::beast;
        boost::asio::ip::tcp::resolver r(c->m_ioc);
        beast::error_code ec;
        beast::get_lowest_layer(c->m_ws).connect(r.resolve("127.0.0.1", port), ec);
        if (ec) return nullptr;
        beast::get_lowest_layer(c->m_ws).socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
        c->m_ws.read_message_max(64u << 20);
        c->m_ws.handshake("127.0.0.1:" + port, "/ws?token=" + token, ec);
        if (ec) return nullptr;
        c->m_ws.write(boost::asio::buffer(std::string(acks ? R"({"type":"hello","window":"main","acks":true})"
                                                            : R"({"type":"hello","window":"main"})")),
                      ec);
        if (ec) return nullptr;
        c->read_next();
        c->m_thread = std::thread([p = c.get()] { p->m_ioc.run(); });
        return c;
    }

    // Sends a command; its answer (the reply's value, `ok` beside it) is the future's.
    struct Reply {
        bool ok = false;
        Json value;
    };
    std::future<Reply> invoke_async(const std::string& cmd, Json args) {
        std::uint64_t id;
        std::future<Reply> answer;
        {
            std::lock_guard lock(m_mutex);
            id = ++m_next_id;
            answer = m_replies[id].get_future();
        }
        send(Json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
        return answer;
    }
    std::optional<Reply> invoke(const std::string& cmd, Json args, std::chrono::seconds bound = std::chrono::seconds(60)) {
        auto f = invoke_async(cmd, std::move(args));
        if (f.wait_for(bound) != std::future_status::ready) return std::nullopt;
        return f.get();
    }

    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    // Messages that did not parse as JSON (a text the host framed wrongly).
    std::size_t unparsed() const { return m_unparsed.load(); }

    ~DevHostWs() {
        boost::asio::post(m_ioc, [this] {
            boost::beast::get_lowest_layer(m_ws).close();
            m_ioc.stop();
        });
        if (m_thread.joinable()) m_thread.join();
        if (m_child) {
            m_child->kill(15);
            m_child->wait();
        }
    }

private:
    DevHostWs() = default;

    void send(std::string text) {
        boost::asio::post(m_ioc, [this, text = std::move(text)]() mutable {
            m_out.push_back(std::move(text));
            if (m_out.size() == 1) write_next();
        });
    }
    void write_next() {
        m_ws.async_write(boost::asio::buffer(m_out.front()), [this](boost::beast::error_code ec, std::size_t) {
            if (ec) return;
            m_out.pop_front();
            if (!m_out.empty()) write_next();
        });
    }
    void read_next() {
        m_ws.async_read(m_in, [this](boost::beast::error_code ec, std::size_t) {
            if (ec) {
                // The host went away: every call still waiting gets a failed answer.
                std::lock_guard lock(m_mutex);
                for (auto& [id, reply] : m_replies) reply.set_value(Reply{false, Json("the dev host's connection ended")});
                m_replies.clear();
                return;
            }
            if (m_ws.got_text()) on_message(boost::beast::buffers_to_string(m_in.data()));
            m_in.consume(m_in.size());
            read_next();
        });
    }
    void on_message(const std::string& text) {
        Json m = Json::parse(text, nullptr, false);
        if (!m.is_object()) {
            ++m_unparsed;
            return;
        }
        const std::string type = m.value("type", "");
        if (type == "reply") {
            std::lock_guard lock(m_mutex);
            auto it = m_replies.find(m.value("id", std::uint64_t{0}));
            if (it == m_replies.end()) return;
            it->second.set_value(Reply{m.value("ok", false), m.contains("value") ? m["value"] : Json()});
            m_replies.erase(it);
            return;
        }
        if (type != "event") return;
        const std::string event = m.value("event", "");
        const Json& payload = m["payload"];
        if (event == "session-hostkey") {
            invoke_async("session_hostkey_respond", Json{{"requestId", payload.value("requestId", "")}, {"accept", true}});
            return;
        }
        if (m_on_event) m_on_event(event, payload);
        // Handled above: that is when the page acknowledges too.
        if (m_acks && m.value("ack", false)) send(R"({"type":"ack","n":1})");
    }

    std::optional<Child> m_child;
    boost::asio::io_context m_ioc;
    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws{m_ioc};
    boost::beast::flat_buffer m_in;
    std::deque<std::string> m_out;
    std::thread m_thread;
    std::mutex m_mutex;
    std::uint64_t m_next_id = 0;
    std::map<std::uint64_t, std::promise<Reply>> m_replies;
    EventFn m_on_event;
    bool m_acks = true;
    std::atomic<std::size_t> m_unparsed{0};
};

// Kibibytes of a process's "VmRSS" / "VmHWM" line, -1 when it cannot be read.
inline long process_status_kib(pid_t pid, const std::string& key) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

}  // namespace vornik::bench
