#include "host/host.hpp"

#include <atomic>
#include <cstdio>

namespace vornik::host {

namespace {
std::atomic<Host*> g_active{nullptr};
}

void set_active_host(Host* host) { g_active.store(host); }
Host* active_host() { return g_active.load(); }

void HeadlessHost::show_blocking_message(std::string_view title, std::string_view text) {
    std::string line = std::string(title) + ": " + std::string(text) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

Result<std::string> HeadlessHost::clipboard_read() {
    if (!m_clipboard) return fail("в буфере обмена нет текста");
    return *m_clipboard;
}

Result<Unit> HeadlessHost::clipboard_write(std::string_view text) {
    m_clipboard = std::string(text);
    return Unit{};
}

}  // namespace vornik::host
