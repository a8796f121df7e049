// The loopback development host: the core behind HTTP and one WebSocket per window
// on 127.0.0.1, for browser tests and scripts. Never the product.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "app/command_table.hpp"
#include "host/context.hpp"
#include "host/host.hpp"

namespace vornik::devhost {

class WsSession;

class DevHost : public host::Host {
public:
    explicit DevHost(boost::asio::io_context& ioc) : m_ioc(ioc) {}

    void show_blocking_message(std::string_view title, std::string_view text) override;
    void emit(std::string_view event, const Json& payload) override;
    void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
    void emit_data(std::string_view stream, std::string_view event, const Json& payload,
                   std::function<void()> delivered) override;
    void emit_text_data(std::string_view stream, std::string_view event, const Json& head, std::string_view text_key,
                        std::string text, std::function<void()> delivered) override;
    void request_exit(int code) override;
    // Only recorded: the test that asked for a restart decides what comes next.
    void request_restart() override;
    bool restart_requested() const;
    std::vector<std::string> window_labels() override;
    bool send_frame(std::string_view window, std::uint32_t id, std::span<const std::uint8_t> bytes) override;
    // The window's frames not yet written to its connection (all its channels together).
    std::size_t frame_backlog(std::string_view window, std::uint32_t id) override;
    void discard_frames(std::string_view window, std::uint32_t id, FrameFilter stale) override;
    void destroy(std::string_view label) override;
    void request_close(std::string_view label) override { destroy(label); }
    void show_message(const host::MessageDialog& dialog, std::function<void(bool)> done) override;
    void show_file_dialog(const host::FileDialog& dialog,
                          std::function<void(std::optional<std::vector<std::string>>)> done) override;
    Result<std::string> clipboard_read() override;
    Result<Unit> clipboard_write(std::string_view text) override;

    // Answers for the next dialogs, in order (tests script them).
    void queue_dialog_answers(const Json& answers);
    // The messages and questions shown so far, oldest first: [{title, text}].
    Json shown_messages() const;

    void add_session(const std::shared_ptr<WsSession>& s);
    void remove_session(const WsSession* s);

    std::optional<int> exit_code() const;
    // Whether the exit was asked for (the loop is ending).
    bool stopping() const;

private:
    std::optional<Json> next_answer();
    std::vector<std::shared_ptr<WsSession>> sessions();

    boost::asio::io_context& m_ioc;
    mutable std::mutex m_mutex;  // guards everything below
    std::vector<std::weak_ptr<WsSession>> m_sessions;
    std::deque<Json> m_answers;
    Json m_shown = Json::array();
    std::optional<std::string> m_clipboard;
    std::optional<int> m_exit_code;
    bool m_restart_requested = false;
};

// The test-only commands of the dev host (not in the product's table).
void register_devhost_test_commands(app::CommandTable& table);

struct ServerConfig {
    std::uint16_t port = 0;
};

// Serves until the host's exit; returns the exit code.
int run_server(const ServerConfig& config, const host::AppContext& ctx, app::App& app, DevHost& host,
               const app::CommandTable& table, boost::asio::io_context& ioc);

}  // namespace vornik::devhost
