// A program handle whose events are kept, and a session link for tunnel tests.
#pragma once

#include <mutex>
#include <vector>

#include "app/app.hpp"
#include "host/host.hpp"
#include "tunnel/tunnels.hpp"

namespace vornik::test {

class RecordingHost : public host::HeadlessHost {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard l(m_mutex);
        m_events.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard l(m_mutex);
        return m_events;
    }
    void clear() {
        std::lock_guard l(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Json>> m_events;
};

inline Json status(const std::string& session, const std::string& tunnel, bool active, Json error = nullptr) {
    return Json{{"sessionId", session}, {"tunnelId", tunnel}, {"active", active}, {"error", std::move(error)}};
}

struct LinkHolder {
    std::pair<CancelSignal, CancelWatch> close = CancelSignal::create();
    std::shared_ptr<ssh::RemoteForwards> forwards = std::make_shared<ssh::RemoteForwards>();
    tunnel::SessionLink link(std::shared_ptr<ssh::SshClient> client, std::string server_id = "srv-1") {
        return tunnel::SessionLink{std::move(server_id), std::move(client), close.second, forwards};
    }
};

}  // namespace vornik::test
