// A terminal pane of the desktop program's own window: 40 MiB (16 in a quick run) of
// numbered text lines printed by a local /bin/sh in one pane of the real interface, served
// by the GTK host into WebKitGTK on a virtual X display of its own, timed from the command
// sent to the marker line after them drawn on screen; against the same core's native
// delivery of the same output: vornik-devhost's WebSocket read by a plain client of this
// program, with no page and no drawing (as `bench/ui_render.mjs` reads it). The two
// alternate round by round. The page counts every byte it was handed and every drop
// notice; a round whose pane got fewer bytes than the native client is a fault.
//   vornik_bench_gtk_render [MiB] [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "commands/register.hpp"
#include "commands/wiring.hpp"
#include "bench_sshd.hpp"
#include "devhost_client.hpp"
#include "result.hpp"
#include "host/assets.hpp"
#include "host/context.hpp"
#include "host/gtk/gtk_host.hpp"
#include "term/readers.hpp"
#include "support/gtk_page.hpp"
#include "support/xvfb.hpp"

using namespace vornik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kMarker[] = "END-42";
constexpr char kDropNotice[] = "часть вывода пропущена";

std::string page_eval(gtkhost::GtkHost& host, const std::string& js, std::chrono::seconds bound = 30s) {
    return test::eval_in_page(host, "main", js, bound);
}

template <typename Fn>
bool eventually(Fn fn, std::chrono::seconds bound, std::chrono::milliseconds pause = 50ms) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
        if (fn()) return true;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

// Numbered lines of 99 characters and a LF, none of them holding the marker.
std::uint64_t write_lines(const fs::path& file, std::size_t bytes) {
    std::ofstream out(file, std::ios::binary);
    const std::string filler(90, '.');
    std::uint64_t written = 0;
    for (std::uint64_t n = 1; written < bytes; ++n) {
        std::string line = fmt::format("{:08d} {}\n", n, filler);
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        written += line.size();
    }
    return written;
}

struct PaneRun {
    double ms = 0;      // command sent to the marker drawn
    double last = 0;    // command sent to the last output the page was handed
    std::uint64_t bytes = 0;
    int drops = 0;
    std::string renderer;
    int rows = 0;
};

// The text of the pane's terminal, read from its buffer whichever renderer draws it.
constexpr char kPaneText[] = R"(window.__paneText = () => {
  const term = document.querySelector('[data-testid="pane"] .xterm-host')?.vornikTerminal;
  if (!term) return '';
  const b = term.buffer.active;
  let out = '';
  for (let y = 0; y < b.length; y++) out += b.getLine(y)?.translateToString(true) ?? '';
  return out;
}; 'ok')";

// Watches one pane: the output the page is handed for its session (its bytes and drop
// notices) and the first drawing with the marker in view. `window.__go()` sends the command.
std::string arm_script(const std::string& command) {
    return fmt::format(R"((() => {{
  const pane = document.querySelector('[data-testid="pane"][data-status="connected"]');
  const host = pane.querySelector('.xterm-host');
  const term = host.vornikTerminal;
  const sid = pane.dataset.session;
  const notice = {notice};
  const st = (window.__st = {{ t0: 0, last: 0, shown: 0, bytes: 0, drops: 0 }});
  const off = window.api.listen('session-data', (p) => {{
    if (!p || p.id !== sid || !st.t0) return;
    st.last = performance.now();
    const raw = p.rawText;
    st.bytes += raw ? raw.byteLength : new TextEncoder().encode(p.data).byteLength;
    if (!raw && p.data.includes(notice)) st.drops += p.data.split(notice).length - 1;
  }});
  const drawn = term.onRender(() => {{
    if (!st.t0) return;
    const buf = term.buffer.active;
    for (let y = buf.viewportY; y < buf.viewportY + term.rows; y++) {{
      if (buf.getLine(y)?.translateToString(true).includes({marker})) {{
        st.shown = performance.now();
        drawn.dispose();
        off();
        return;
      }}
    }}
  }});
  window.__go = () => {{
    st.t0 = performance.now();
    window.api.session.write(sid, {command} + '\r');
    return 'ok';
  }};
  return JSON.stringify({{ renderer: host.dataset.renderer || '', rows: term.rows }});
}})())",
                       fmt::arg("notice", bench::json_text(kDropNotice)), fmt::arg("marker", bench::json_text(kMarker)),
                       fmt::arg("command", bench::json_text(command)));
}

std::optional<PaneRun> pane_run(gtkhost::GtkHost& gtk, const std::string& command) {
    if (page_eval(gtk, R"(document.querySelector('[data-testid="tool-new-local"]')?.click(), 'ok')") != "ok") {
        std::fprintf(stderr, "no local terminal button in the page\n");
        return std::nullopt;
    }
    page_eval(gtk, kPaneText);
    // The shell's prompt, then quiet.
    if (!eventually([&] { return page_eval(gtk, R"(String(/[$#]\s*$/.test(window.__paneText())))") == "true"; }, 60s)) {
        std::fprintf(stderr, "the pane showed no prompt: %s\n",
                     page_eval(gtk, R"(JSON.stringify([document.querySelectorAll('[data-testid="pane"]').length, document.querySelector('[data-testid="pane"]')?.dataset.status, window.__paneText().slice(-200)]))").c_str());
        return std::nullopt;
    }
    // Quiet for half a second: the prompt has been drawn and nothing more comes.
    std::string last = page_eval(gtk, "window.__paneText()");
    auto since = Clock::now();
    while (Clock::now() - since < 500ms) {
        std::this_thread::sleep_for(50ms);
        if (auto now = page_eval(gtk, "window.__paneText()"); now != last) {
            last = std::move(now);
            since = Clock::now();
        }
    }
    PaneRun r;
    Json geometry = Json::parse(page_eval(gtk, arm_script(command)), nullptr, false);
    if (!geometry.is_object()) return std::nullopt;
    r.renderer = geometry.value("renderer", "");
    r.rows = geometry.value("rows", 0);
    page_eval(gtk, "window.__go()");
    std::string shown;
    if (!eventually([&] { return (shown = page_eval(gtk, "String(window.__st.shown > 0)")) == "true"; }, 600s, 100ms)) {
        std::fprintf(stderr, "the marker was not drawn\n");
        return std::nullopt;
    }
    Json st = Json::parse(page_eval(gtk, "JSON.stringify(window.__st)"), nullptr, false);
    if (!st.is_object()) return std::nullopt;
    r.ms = st.value("shown", 0.0) - st.value("t0", 0.0);
    r.last = st.value("last", 0.0) - st.value("t0", 0.0);
    r.bytes = st.value("bytes", std::uint64_t{0});
    r.drops = st.value("drops", 0);
    // The next round gets a pane of its own.
    page_eval(gtk, R"(document.querySelector('[data-testid="tab-close"]')?.click(), 'ok')");
    eventually([&] { return page_eval(gtk, R"(String(!document.querySelector('[data-testid="pane"]')))") == "true"; }, 30s);
    return r;
}

// The same output into the page with no pane: a listener of the page's bridge counts it,
// so the delivery into the web view is timed without the terminal.
std::optional<PaneRun> bare_run(gtkhost::GtkHost& gtk, const std::string& command) {
    const std::string js = fmt::format(R"((() => {{
  const st = (window.__bare = {{ sid: null, seen: 0, t0: 0, last: 0, shown: 0, bytes: 0, tail: '' }});
  const off = window.api.listen('session-data', (p) => {{
    if (!p || p.id !== st.sid) return;
    st.seen = performance.now();
    if (!st.t0) return;
    st.last = st.seen;
    const raw = p.rawText;
    st.bytes += raw ? raw.byteLength : p.data.length;
    if (raw) return;
    const s = st.tail + p.data;
    if (!st.shown && s.includes({marker})) {{ st.shown = st.last; off(); }}
    st.tail = s.slice(-64);
  }});
  window.api.invoke('session_open_local', {{ p: {{ cols: 160, rows: 48 }} }}).then((id) => {{
    st.sid = id;
    window.api.session.write(id, '\r');
  }});
  window.__goBare = () => {{
    st.t0 = performance.now();
    window.api.session.write(st.sid, {command} + '\r');
    return 'ok';
  }};
  return 'ok';
}})())",
                                       fmt::arg("marker", bench::json_text(kMarker)), fmt::arg("command", bench::json_text(command)));
    if (page_eval(gtk, js) != "ok") {
        std::fprintf(stderr, "the page without a pane did not start\n");
        return std::nullopt;
    }
    // The prompt, then quiet.
    if (!eventually([&] { return page_eval(gtk, "String(window.__bare.seen > 0 && performance.now() - window.__bare.seen > 500)") == "true"; }, 60s)) {
        std::fprintf(stderr, "the page without a pane saw no prompt: %s\n", page_eval(gtk, "JSON.stringify(window.__bare)").c_str());
        return std::nullopt;
    }
    page_eval(gtk, "window.__goBare()");
    if (!eventually([&] { return page_eval(gtk, "String(window.__bare.shown > 0)") == "true"; }, 600s, 100ms)) return std::nullopt;
    Json st = Json::parse(page_eval(gtk, "JSON.stringify(window.__bare)"), nullptr, false);
    page_eval(gtk, "window.api.invoke('session_close', { id: window.__bare.sid }), 'ok'");
    if (!st.is_object()) return std::nullopt;
    PaneRun r;
    r.ms = st.value("shown", 0.0) - st.value("t0", 0.0);
    r.last = st.value("last", 0.0) - st.value("t0", 0.0);
    r.bytes = st.value("bytes", std::uint64_t{0});
    return r;
}

struct NativeRun {
    double ms = 0;
    std::uint64_t bytes = 0;
};

// The dev host's WebSocket read by this program: the session's output counted until the marker.
struct NativeSide {
    std::mutex m;
    std::string sid, tail;
    std::uint64_t bytes = 0;
    Clock::time_point seen{};        // the session's last output
    std::promise<void>* marker = nullptr;  // set while a run waits for the marker
};

std::optional<NativeRun> native_run(bench::DevHostWs& ws, NativeSide& side, const std::string& command) {
    auto& m = side.m;
    auto& sid = side.sid;
    auto opened = ws.invoke("session_open_local", Json{{"p", {{"cols", 160}, {"rows", 48}}}});
    if (!opened || !opened->ok) return std::nullopt;
    {
        std::lock_guard lock(m);
        sid = opened->value.get<std::string>();
        side.seen = {};
    }
    // A prompt of its own (the first may have come before the id), then quiet.
    ws.invoke_async("session_write", Json{{"id", sid}, {"data", "\r"}});
    const bool quiet = eventually([&] {
        std::lock_guard lock(m);
        return side.seen != Clock::time_point{} && Clock::now() - side.seen > 500ms;
    }, 60s);
    if (!quiet) return std::nullopt;
    std::promise<void> seen;
    auto done = seen.get_future();
    {
        std::lock_guard lock(m);
        side.tail.clear();
        side.bytes = 0;
        side.marker = &seen;
    }
    const auto t0 = Clock::now();
    ws.invoke_async("session_write", Json{{"id", sid}, {"data", command + "\r"}});
    const bool ok = done.wait_for(600s) == std::future_status::ready;
    NativeRun r;
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    {
        std::lock_guard lock(m);
        side.marker = nullptr;
        r.bytes = side.bytes;
    }
    ws.invoke("session_close", Json{{"id", sid}});
    if (!ok) return std::nullopt;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : bench::quick() ? 16 : 40;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : bench::quick() ? 1 : 3;
    const std::string devhost = bench::DevHostWs::program();
    if (devhost.empty()) {
        bench::skip("no vornik-devhost beside this benchmark for the native delivery");
        return 0;
    }
    test::Xvfb x("1600x1000x24");
    if (!x.start()) {
        bench::skip("no virtual X display (Xvfb did not start)");
        return 0;
    }
    ::setenv("DISPLAY", x.display.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    auto root = fs::temp_directory_path() / ("vornik-gtk-render-" + std::to_string(getpid()));
    const fs::path profile = root / "gtk", native_profile = root / "devhost";
    fs::create_directories(profile);
    fs::create_directories(native_profile);
    const fs::path file = root / "lines.txt";
    const std::uint64_t file_bytes = write_lines(file, mib << 20);
    const std::string command = fmt::format("cat {}; echo END-$((40+2))", file.string());
    // /bin/sh on both sides keeps shell start-up and line editing out of the figures.
    for (const auto& dir : {profile, native_profile}) std::ofstream(dir / "settings.json") << R"({"localShell":"/bin/sh"})";
    ::setenv("VORNIK_CONFIG_DIR", profile.c_str(), 1);

    NativeSide side;
    auto ws = bench::DevHostWs::start(
        devhost, native_profile,
        [&](const std::string& event, const Json& payload) {
            if (event != "session-data") return;
            std::lock_guard lock(side.m);
            if (payload.value("id", "") != side.sid) return;
            side.seen = Clock::now();
            if (!side.marker) return;
            const std::string data = payload.value("data", "");
            side.bytes += data.size();
            std::string s = side.tail + data;
            if (s.find(kMarker) != std::string::npos) {
                side.marker->set_value();
                side.marker = nullptr;
            }
            side.tail = s.size() > 64 ? s.substr(s.size() - 64) : s;
        },
        /*acks=*/false);
    if (!ws) {
        std::fprintf(stderr, "vornik-devhost did not start\n");
        return 1;
    }

    int gargc = 0;
    char** gargv = nullptr;
    if (!gtk_init_check(&gargc, &gargv)) return 1;
    auto context = host::build_context_on_big_stack({&host::embedded_assets(), host::embedded_blob_icon_32()});
    host::set_current_context(&context);
    // The desktop program as its main() builds it, with the interface it ships.
    auto table = commands::build_command_table();
    commands::install_subsystem_hooks(context.version);
    gtkhost::GtkHost gtk(context);
    host::set_active_host(&gtk);
    app::App application(gtk);
    int rc = 1;
    std::thread driver;
    gtk.run(application, table, [&]() -> Result<Unit> {
        auto set_up = app::setup_app(application, app::setup_hooks());
        if (!set_up) return set_up;
        driver = std::thread([&] {
            const std::string load_before = bench::loadavg();
            if (!eventually([&] { return page_eval(gtk, R"(String(!!document.querySelector('[data-testid="workspace"]')))", 5s) == "true"; },
                            120s)) {
                std::fprintf(stderr, "the interface did not load\n");
                gtk.request_exit(1);
                return;
            }
            // What the view's WebGL says it is, for the renderer the pane picks.
            std::printf("view's WebGL: %s\n", page_eval(gtk, R"((() => {
  const c = document.createElement('canvas');
  const strict = !!c.getContext('webgl2', { failIfMajorPerformanceCaveat: true });
  const gl = document.createElement('canvas').getContext('webgl2');
  if (!gl) return 'none';
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  return JSON.stringify({ strict, renderer: gl.getParameter(gl.RENDERER), vendor: gl.getParameter(gl.VENDOR),
    unmasked: info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : null, version: gl.getParameter(gl.VERSION) });
})())").c_str());
            if (auto bare = bare_run(gtk, command))
                std::printf("page, no pane: %.0f ms to the marker, %llu bytes\n", bare->ms, static_cast<unsigned long long>(bare->bytes));
            std::vector<PaneRun> panes;
            std::vector<NativeRun> natives;
            bool failed = false;
            for (int i = 0; i < rounds && !failed; ++i) {
                auto native = [&] {
                    auto n = native_run(*ws, side, command);
                    if (!n) return false;
                    std::printf("native: %.0f ms, %llu bytes\n", n->ms, static_cast<unsigned long long>(n->bytes));
                    natives.push_back(*n);
                    return true;
                };
                // The order turns each round, so a change in the machine's load weighs on both.
                if (i % 2 == 0 && !native()) failed = true;
                if (failed) break;
                auto p = pane_run(gtk, command);
                if (!p) {
                    failed = true;
                    break;
                }
                std::printf("pane (%s renderer, %d rows): %.0f ms on screen, last output at %.0f ms, %llu bytes, %d drop notices\n",
                            p->renderer.c_str(), p->rows, p->ms, p->last, static_cast<unsigned long long>(p->bytes), p->drops);
                panes.push_back(*p);
                if (i % 2 == 1 && !native()) failed = true;
            }
            std::fflush(stdout);
            if (failed || panes.size() != natives.size() || panes.empty()) {
                std::fprintf(stderr, "a round failed\n");
                gtk.request_exit(1);
                return;
            }
            std::vector<double> ours, reference;
            std::string fault;
            for (std::size_t i = 0; i < panes.size(); ++i) {
                ours.push_back(panes[i].ms);
                reference.push_back(natives[i].ms);
                // The typed command's echo differs between the two; the output itself must not.
                if (panes[i].bytes + 256 < natives[i].bytes)
                    fault = fmt::format("the pane got {} bytes, the native client {}", panes[i].bytes, natives[i].bytes);
                if (panes[i].drops) fault = fmt::format("{} drop notices", panes[i].drops);
            }
            std::printf("file: %llu bytes; load before: %s, after: %s\n", static_cast<unsigned long long>(file_bytes),
                        load_before.c_str(), bench::loadavg().c_str());
            bench::emit({.key = "pane",
                         .what = fmt::format("{} MiB printed in a pane of the GTK window ({} renderer), command to the last line "
                                             "on screen, vs native delivery over the WebSocket",
                                             mib, panes.front().renderer),
                         .unit = "ms",
                         .ours = bench::median_value(ours),
                         .reference = bench::median_value(reference),
                         .ratios = bench::per_round(ours, reference),
                         .ratio = "pane / native",
                         .fault = fault});
            rc = fault.empty() ? 0 : 2;
            gtk.request_exit(0);
        });
        return Unit{};
    });
    if (driver.joinable()) driver.join();
    term::stop_terminals_and_runtime(application, rc);
    host::set_active_host(nullptr);
    ws.reset();
    fs::remove_all(root);
    return rc;
}
