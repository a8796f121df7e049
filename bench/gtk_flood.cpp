// Ten local shells (or SSH sessions to a loopback sshd of the benchmark's own) flooding
// through the desktop program's own host into a real web view (WebKitGTK on a virtual X
// display of its own) beside an idle eleventh tab: the host's peak memory above idle, the
// idle tab's echo (typed key to the page having handled its echo) beside the floods
// against its own figure before them, and every byte of every flood counted by the page,
// drop notices counted. Prints the load.
//   vornik_bench_gtk_flood [floods] [MiB per flood] [ssh]
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "bench_sshd.hpp"
#include "result.hpp"
#include "host/assets.hpp"
#include "host/context.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/gtk/main_thread.hpp"
#include "host/gtk/window.hpp"
#include "store/json_store.hpp"
#include "term/input.hpp"
#include "term/local_shell.hpp"
#include "term/session.hpp"
#include "term/ssh_terminal.hpp"
#include "ssh/prompts.hpp"
#include "support/gtk_page.hpp"
#include "support/xvfb.hpp"

using namespace vornik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::loadavg;

long self_kib(const std::string& key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// The host, with the moment the page has handled the idle tab's output recorded: a
// message's delivery is let go once every window has evaluated it.
class TimedHost : public gtkhost::GtkHost {
public:
    using GtkHost::GtkHost;
    std::mutex mutex;
    std::condition_variable cv;
    std::string idle;
    std::uint64_t handled = 0;  // idle tab messages the page has handled
    std::vector<std::string> host_keys;  // questions about the loopback sshd's key, to accept
    void emit(std::string_view event, const Json& payload) override {
        if (event == "session-hostkey") {
            std::lock_guard lock(mutex);
            host_keys.push_back(payload.value("requestId", ""));
        }
        GtkHost::emit(event, payload);
    }
    std::vector<std::string> take_host_keys() {
        std::lock_guard lock(mutex);
        return std::exchange(host_keys, {});
    }
    void emit_data(std::string_view stream, std::string_view event, const Json& payload, std::function<void()> delivered) override {
        GtkHost::emit_data(stream, event, payload, timed(stream, std::move(delivered)));
    }
    // Session output comes this way (its text carried apart from the rest of the payload).
    void emit_text_data(std::string_view stream, std::string_view event, const Json& head, std::string_view text_key,
                        std::string text, std::function<void()> delivered) override {
        GtkHost::emit_text_data(stream, event, head, text_key, std::move(text), timed(stream, std::move(delivered)));
    }
    std::function<void()> timed(std::string_view stream, std::function<void()> delivered) {
        bool watched;
        {
            std::lock_guard lock(mutex);
            watched = !idle.empty() && stream == idle;
        }
        if (!watched) return delivered;
        return [this, inner = std::move(delivered)] {
            if (inner) inner();
            {
                std::lock_guard lock(mutex);
                ++handled;
            }
            cv.notify_all();
        };
    }
    std::uint64_t count() {
        std::lock_guard lock(mutex);
        return handled;
    }
    bool wait_past(std::uint64_t n, std::chrono::seconds bound) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, bound, [&] { return handled > n; });
    }
};

std::string page_eval(gtkhost::GtkHost& host, const std::string& js) { return test::eval_in_page(host, "main", js, 120s); }

template <typename Fn>
bool eventually(Fn fn, std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
        if (fn()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The page counts every session's text and keeps its tail for markers.
constexpr char kPage[] = R"(<!doctype html><html><head><title>Vornik</title></head><body>
<script>
window.__n = {}; window.__tail = {}; window.__drops = 0;
window.__vornikBridge = {
  event(name, p) {
    if (name !== 'session-data') return;
    const d = p.data;
    window.__n[p.id] = (window.__n[p.id] || 0) + d.length;
    window.__tail[p.id] = ((window.__tail[p.id] || '') + d).slice(-256);
    if (d.includes('часть вывода пропущена')) window.__drops++;
  },
  reply() {},
};
window.__ready = true;
</script></body></html>)";

struct Echo {
    double median = 0, p95 = 0;
};

// One `x` typed into the idle shell until the page has handled its echo, then erased.
Echo echo_rounds(TimedHost& host, app::AppState& state, const std::string& id, int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(30ms);
        const auto before = host.count();
        const auto t0 = Clock::now();
        term::session_write(state, id, "x");
        if (!host.wait_past(before, 10s)) break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        const auto erased = host.count();
        term::session_write(state, id, "\x7f");
        host.wait_past(erased, 10s);
    }
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
    const int floods = argc > 1 ? std::atoi(argv[1]) : 10;
    // scripts/bench --quick: 16 MiB a flood.
    const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : bench::quick() ? 16 : 64;
    const bool over_ssh = argc > 3 && std::string_view(argv[3]) == "ssh";
    test::Xvfb x("1600x1000x24");
    if (!x.start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        bench::skip("no virtual X display (Xvfb did not start)");
        return 0;
    }
    ::setenv("DISPLAY", x.display.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    auto profile = fs::temp_directory_path() / ("vornik-gtk-flood-" + std::to_string(getpid()));
    fs::create_directories(profile);
    ::setenv("VORNIK_CONFIG_DIR", profile.c_str(), 1);
    if (!store::save_json_file("settings.json", Json{{"localShell", "/bin/sh"}})) return 1;
    // The SSH sessions log in as a /bin/sh user of their own, who reads the flood from
    // the server's folder.
    std::optional<bench::BenchSshd> sshd;
    if (over_ssh) {
        sshd = bench::BenchSshd::start(bench::bench_login_user());
        Json server{{"id", "bench"}, {"name", "bench"}, {"host", "127.0.0.1"}, {"port", sshd->port},
                    {"username", sshd->user}, {"authType", "key"}, {"privateKeyPath", sshd->key()}};
        if (!store::save_json_file("servers.json", Json::array({server}))) return 1;
    }
    // 100-byte lines, as the SSH flood: the terminal turns each LF into CR LF.
    const fs::path file = (sshd ? sshd->dir : profile) / "flood";
    {
        std::ofstream out(file, std::ios::binary);
        std::string line(99, 'f');
        line.push_back('\n');
        for (std::size_t n = 0; n < (mib << 20); n += line.size()) out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    const std::uint64_t lines = (mib << 20) / 100 + ((mib << 20) % 100 ? 1 : 0);
    const std::uint64_t expected = lines * 101;
    int gargc = 0;
    char** gargv = nullptr;
    if (!gtk_init_check(&gargc, &gargv)) return 1;
    auto context = host::build_context_on_big_stack({&host::embedded_assets(), host::embedded_blob_icon_32()});
    host::set_current_context(&context);
    app::CommandTable table;
    TimedHost gtk(context);
    app::App application(gtk);
    auto shared_state = std::make_shared<app::AppState>(4);
    application.manage(shared_state);
    app::AppState& state = *shared_state;
    std::atomic<bool> answering{true};
    std::thread answerer([&] {
        while (answering) {
            for (auto& rid : gtk.take_host_keys()) ssh::answer_host_key(*state.pending_host_keys, rid, true);
            std::this_thread::sleep_for(10ms);
        }
    });
    int rc = 1;
    std::thread driver;
    gtk.run(application, table, [&]() -> Result<Unit> {
        driver = std::thread([&] {
            if (!test::show_own_page(gtk, "main", kPage, 60s)) {
                gtk.request_exit(1);
                return;
            }
            std::vector<std::string> ids;
            for (int i = 0; i <= floods; ++i) {
                std::optional<std::string> id;
                if (over_ssh) {
                    auto opened = bench::run_co(term::session_open_ssh(application, shared_state, "main",
                                                                       Json{{"serverId", "bench"}, {"cols", 200}, {"rows", 50}}));
                    if (opened) id = opened->get<std::string>();
                    else std::fprintf(stderr, "open: %s\n", opened.error().to_json().dump().c_str());
                } else if (auto local = term::open_local_session(application, state, "main", Json{{"cols", 200}, {"rows", 50}})) {
                    id = *local;
                }
                if (!id) break;
                ids.push_back(*id);
                term::session_write(state, *id, "echo READY-$((6*7))\r");
            }
            for (const auto& id : ids)
                eventually([&] { return page_eval(gtk, fmt::format("String((window.__tail['{}']||'').includes('READY-42'))", id)) == "true"; }, 60s);
            const std::string idle = ids.front();
            ids.erase(ids.begin());
            {
                std::lock_guard lock(gtk.mutex);
                gtk.idle = idle;
            }
            std::this_thread::sleep_for(300ms);  // the prompts' last output has gone by
            const long idle_kib = self_kib("VmRSS");
            const Echo quiet = echo_rounds(gtk, state, idle, 30);
            std::vector<long> start_n;
            for (const auto& id : ids) start_n.push_back(std::atol(page_eval(gtk, fmt::format("String(window.__n['{}']||0)", id)).c_str()));
            std::printf("load before the floods: %s\n", loadavg().c_str());
            const auto t0 = Clock::now();
            for (const auto& id : ids) term::session_write(state, id, fmt::format("cat {}; echo FLOOD-END-$((40+2))\r", file.string()));
            // Under way in every tab, then typed into the idle one.
            eventually([&] {
                for (std::size_t i = 0; i < ids.size(); ++i)
                    if (std::atol(page_eval(gtk, fmt::format("String(window.__n['{}']||0)", ids[i])).c_str()) - start_n[i] < (4 << 20)) return false;
                return true;
            }, 120s);
            const Echo busy = echo_rounds(gtk, state, idle, 30);
            const std::string load_during = loadavg();
            eventually([&] {
                for (const auto& id : ids)
                    if (page_eval(gtk, fmt::format("String((window.__tail['{}']||'').includes('FLOOD-END-42'))", id)) != "true") return false;
                return true;
            }, 900s);
            const double all = std::chrono::duration<double>(Clock::now() - t0).count();
            const long peak_kib = self_kib("VmHWM");
            std::uint64_t short_by = 0;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                const long got = std::atol(page_eval(gtk, fmt::format("String(window.__n['{}']||0)", ids[i])).c_str()) - start_n[i];
                // The command line's echo and the marker come with the flood.
                if (static_cast<std::uint64_t>(got) < expected) short_by += expected - static_cast<std::uint64_t>(got);
            }
            const int drops = std::atoi(page_eval(gtk, "String(window.__drops)").c_str());
            std::printf("load during the floods: %s\n", load_during.c_str());
            std::printf("\n| %d %s floods of %zu MiB + 1 idle tab through the GTK host into WebKitGTK | figure | target |\n|---|---|---|\n",
                        floods, over_ssh ? "SSH session" : "local shell", mib);
            std::printf("| host memory idle (VmRSS, this process) | %.1f MiB | |\n", idle_kib / 1024.0);
            std::printf("| host memory peak (VmHWM) | %.1f MiB | |\n", peak_kib / 1024.0);
            std::printf("| peak above idle | %.1f MiB | ≤ 64 MiB |\n", (peak_kib - idle_kib) / 1024.0);
            std::printf("| idle tab echo, median: alone / beside the floods | %.2f / %.2f ms | |\n", quiet.median, busy.median);
            std::printf("| idle tab echo beside the floods ÷ alone (median) | %.2f | ≤ 2 |\n", quiet.median > 0 ? busy.median / quiet.median : 0.0);
            std::printf("| idle tab echo p95: alone / beside | %.2f / %.2f ms | |\n", quiet.p95, busy.p95);
            std::printf("| bytes missing over all floods (%llu expected each) | %llu | 0 |\n", static_cast<unsigned long long>(expected),
                        static_cast<unsigned long long>(short_by));
            std::printf("| drop notices | %d | 0 |\n", drops);
            std::printf("| all floods through | %.1f s (%.0f MiB/s together) | |\n", all, all > 0 ? floods * (expected / 1048576.0) / all : 0.0);
            std::printf("load after: %s\n", loadavg().c_str());
            const std::string fault =
                short_by || drops ? fmt::format("{} bytes missing, {} drop notices", short_by, drops)
                : quiet.median <= 0 || busy.median <= 0 ? std::string("the idle tab's echo was not seen")
                                                        : std::string();
            bench::emit({.key = "flood-echo",
                         .what = fmt::format("idle tab's echo beside {} {} floods of {} MiB in the GTK window (median)", floods,
                                             over_ssh ? "SSH" : "local shell", mib),
                         .unit = "ms",
                         .ours = busy.median,
                         .reference = quiet.median,
                         .ratios = {quiet.median > 0 ? busy.median / quiet.median : NAN},
                         .ratio = "beside / alone",
                         .fault = fault});
            bench::emit({.key = "flood-memory",
                         .what = fmt::format("desktop program's memory above idle with {} floods (VmHWM - VmRSS idle)", floods),
                         .unit = "MiB",
                         .ours = (peak_kib - idle_kib) / 1024.0,
                         .fault = fault});
            std::fflush(stdout);
            ids.push_back(idle);
            for (const auto& id : ids) {
                term::session_close(application, state, "main", id);
                eventually([&] { return term::find_session(state, id) == nullptr; }, 30s);
            }
            rc = short_by == 0 && drops == 0 ? 0 : 2;
            gtk.request_exit(0);
        });
        return Unit{};
    });
    if (driver.joinable()) driver.join();
    answering = false;
    answerer.join();
    if (sshd) sshd->stop();
    fs::remove_all(profile);
    return rc;
}
