// Session output through the desktop program's own host into a real web view, on a
// virtual X display of the test's own: a page that stops handling output for a while
// (its script busy) is handed no more than the page budget, all tabs together, while
// the shells are held back through their ptys; afterwards every byte of every flood has
// reached the page and nothing was dropped. A log stream after it holds back the same
// way, and the view's WebGL2 (what a terminal pane's renderer gets) is reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app.hpp"
#include "app/event_flow.hpp"
#include "app/command_table.hpp"
#include "host/assets.hpp"
#include "host/context.hpp"
#include "host/data_lane.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/gtk/main_thread.hpp"
#include "host/gtk/window.hpp"
#include "store/json_store.hpp"
#include "term/input.hpp"
#include "term/local_shell.hpp"
#include "term/output.hpp"
#include "term/session.hpp"

#include "support/gtk_page.hpp"
#include "support/test_main.hpp"
#include "support/xvfb.hpp"

using namespace vornik;
using namespace std::chrono_literals;

namespace {

using test::have_program;
using test::Xvfb;

std::string flow_eval(gtkhost::GtkHost& host, const std::string& js) { return test::eval_in_page(host, "main", js, 60s); }

template <typename Fn>
bool flow_eventually(Fn fn, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (fn()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A bare page that counts what reaches it per session; `__stall` ms makes the next
// session output it handles keep the page's script busy that long.
constexpr char kFlowPage[] = R"(<!doctype html><html><head><title>Vornik</title></head><body>
<script>
window.__q = {}; window.__tail = {}; window.__drops = 0; window.__stall = 0; window.__stalled = false;
window.__vornikBridge = {
  event(name, p) {
    if (name === 'docker-logs') {
      if (window.__stall > 0) {
        const until = performance.now() + window.__stall;
        window.__stall = 0;
        window.__logStalled = true;
        while (performance.now() < until) {}
      }
      window.__log = (window.__log || 0) + p.chunk.length;
      return;
    }
    if (name !== 'session-data') return;
    if (window.__stall > 0) {
      const until = performance.now() + window.__stall;
      window.__stall = 0;
      window.__stalled = true;
      while (performance.now() < until) {}
    }
    const d = p.data;
    let q = 0;
    for (let i = 0; i < d.length; i++) if (d.charCodeAt(i) === 81) q++;
    window.__q[p.id] = (window.__q[p.id] || 0) + q;
    window.__tail[p.id] = ((window.__tail[p.id] || '') + d).slice(-4096);
    if (d.includes('часть вывода пропущена')) window.__drops++;
  },
  reply() {},
};
window.__ready = true;
</script></body></html>)";

}  // namespace

TEST(GtkFlow, ASlowPageHoldsTheShellsBackAndGetsEveryByte) {
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
    if (!have_program("Xvfb")) {
        if (ci) FAIL() << "Xvfb is needed under CI";
        GTEST_SKIP() << "Xvfb missing (scripts/install-deps.sh installs it)";
    }
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start";
    ::setenv("DISPLAY", x.display.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    auto profile = std::filesystem::temp_directory_path() / ("vornik-gtk-flow-" + std::to_string(getpid()));
    std::filesystem::create_directories(profile);
    ::setenv("VORNIK_CONFIG_DIR", profile.c_str(), 1);
    ASSERT_TRUE(store::save_json_file("settings.json", Json{{"localShell", "/bin/sh"}}));
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(gtk_init_check(&argc, &argv)) << "no display " << x.display;
    // WebKit's threads outlive the web views; the process ends without unwinding them.
    test::end_without_unwinding();

    auto context = host::build_context_on_big_stack({&host::embedded_assets(), host::embedded_blob_icon_32()});
    host::set_current_context(&context);
    app::CommandTable table;
    gtkhost::GtkHost gtk(context);
    app::App application(gtk);
    app::AppState state{4};

    constexpr int kFloods = 4;
    constexpr std::size_t kFlood = 8u << 20;
    std::vector<std::string> ids;
    std::vector<long> q_counts;
    std::string tails;
    int drops = -1;
    bool stalled = false, ready = false, through = false;
    std::atomic<std::size_t> peak_handed{0};
    std::atomic<bool> sampling{true};
    constexpr std::size_t kLogPieces = 256;  // 8 MiB of log
    std::string webgl;
    std::size_t peak_log_out = 0;
    bool log_through = false, log_stalled = false;

    std::thread driver;
    int code = gtk.run(application, table, [&]() -> Result<Unit> {
        driver = std::thread([&] {
            ready = test::show_own_page(gtk, "main", kFlowPage, 60s);
            for (int i = 0; ready && i < kFloods; ++i) {
                auto id = term::open_local_session(application, state, "main", Json::object());
                if (!id) break;
                ids.push_back(*id);
                term::session_write(state, *id, "echo ready-$((6*7))\r");
            }
            for (const auto& id : ids)
                flow_eventually([&] { return flow_eval(gtk, fmt::format("String((window.__tail['{}']||'').includes('ready-42'))", id)) == "true"; }, 60s);
            // What the host has handed to the page and the page has not handled yet,
            // sampled on the host's own thread throughout.
            std::function<void()> sample = [&] {
                if (auto* w = gtk.find("main")) {
                    const std::size_t n = w->lane.unacked_bytes();
                    if (n > peak_handed.load()) peak_handed.store(n);
                }
            };
            gtkhost::post_main([&] {
                g_timeout_add(5, [](gpointer data) -> gboolean {
                    auto* args = static_cast<std::pair<std::function<void()>*, std::atomic<bool>*>*>(data);
                    if (!args->second->load()) {
                        delete args;
                        return G_SOURCE_REMOVE;
                    }
                    (*args->first)();
                    return G_SOURCE_CONTINUE;
                }, new std::pair<std::function<void()>*, std::atomic<bool>*>(&sample, &sampling));
            });
            flow_eval(gtk, "window.__stall = 1500; 'ok'");
            for (const auto& id : ids)
                term::session_write(state, id, fmt::format("head -c {} /dev/zero | tr '\\0' '\\121'; echo; echo flood-$((6*7))\r", kFlood));
            through = flow_eventually([&] {
                for (const auto& id : ids)
                    if (flow_eval(gtk, fmt::format("String((window.__tail['{}']||'').includes('flood-42'))", id)) != "true") return false;
                return true;
            }, 300s);
            sampling = false;
            for (const auto& id : ids) q_counts.push_back(std::atol(flow_eval(gtk, fmt::format("String(window.__q['{}']||0)", id)).c_str()));
            drops = std::atoi(flow_eval(gtk, "String(window.__drops)").c_str());
            stalled = flow_eval(gtk, "String(window.__stalled)") == "true";
            for (const auto& id : ids) {
                term::session_close(application, state, "main", id);
                flow_eventually([&] { return term::find_session(state, id) == nullptr; }, 30s);
            }
            // What this view offers a terminal pane's renderer.
            webgl = flow_eval(gtk, "(() => { const gl = document.createElement('canvas').getContext('webgl2');"
                                   " if (!gl) return 'none'; const d = gl.getExtension('WEBGL_debug_renderer_info');"
                                   " return d ? String(gl.getParameter(d.UNMASKED_RENDERER_WEBGL)) : 'webgl2'; })()");
            // A log stream to a page that stops handling events: the stream's producer,
            // holding back while the flow has no room as the SSH reader does, never has
            // more than the budget and one piece out, and every byte arrives.
            flow_eval(gtk, "window.__stall = 1500; 'ok'");
            auto flow = app::EventFlow::create(app::data_emitter(application), "test-log");
            const std::string piece(32 * 1024, 'L');
            for (std::size_t i = 0; i < kLogPieces; ++i) {
                flow_eventually([&] { return flow->has_room(); }, 60s);
                flow->send("docker-logs", Json{{"sessionId", "s"}, {"containerId", "c"}, {"chunk", piece}}, piece.size());
                peak_log_out = std::max(peak_log_out, flow->out_bytes() + flow->held_bytes());
            }
            log_through = flow_eventually([&] {
                return flow_eval(gtk, "String(window.__log || 0)") == std::to_string(kLogPieces * piece.size());
            }, 120s);
            log_stalled = flow_eval(gtk, "String(window.__logStalled === true)") == "true";
            gtk.request_exit(0);
        });
        return Unit{};
    });
    if (driver.joinable()) driver.join();
    std::filesystem::remove_all(profile);

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(ready) << "the page did not load";
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kFloods)) << "the shells did not open";
    EXPECT_TRUE(through) << "not every flood reached the page";
    EXPECT_TRUE(stalled) << "the page never stalled";
    EXPECT_EQ(drops, 0) << "output was dropped";
    for (long n : q_counts) EXPECT_EQ(n, static_cast<long>(kFlood));
    // The budget, plus one message of each tab that was idle when it came (each flood's
    // first), each message a script call around its batch. The budget is the whole one
    // a lone busy tab gets: the floods need not start together, and until a second one
    // is under way the first may fill it (it shrinks towards the crowded budget only
    // as more are busy).
    EXPECT_LE(peak_handed.load(), gtkhost::kPageEvalLoneBudget + kFloods * (term::kBatchMax + 512))
        << "the host ran ahead of a page that handled nothing";
    EXPECT_GT(peak_handed.load(), 0u);

    std::printf("WebGL2 in the desktop view under Xvfb: %s\n", webgl.c_str());
    EXPECT_TRUE(log_stalled) << "the page never stalled on the log";
    EXPECT_TRUE(log_through) << "not every piece of the log reached the page";
    EXPECT_LE(peak_log_out, app::kEventFlowBudget + 2 * 32 * 1024) << "the log ran ahead of a page that handled nothing";
}
