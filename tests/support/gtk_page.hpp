#pragma once
// Reading a GTK host window's page from a test or benchmark thread: a script's answer as
// text, evaluated on the main thread, "" when the window is gone or the answer is late.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

#include "host/gtk/gtk_host.hpp"
#include "host/gtk/main_thread.hpp"
#include "host/gtk/window.hpp"

namespace vornik::test {

inline std::string eval_in_page(gtkhost::GtkHost& host, const std::string& label, const std::string& js,
                                std::chrono::seconds bound) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    gtkhost::post_main([&host, label, js, done] {
        gtkhost::Window* w = host.find(label);
        if (!w) {
            done->set_value("");
            return;
        }
        auto* keep = new std::shared_ptr<std::promise<std::string>>(done);
        webkit_web_view_evaluate_javascript(
            w->view, js.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<std::string>>> p(
                    static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
                std::string text;
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
                    char* s = jsc_value_to_string(v);
                    text = s ? s : "";
                    g_free(s);
                    g_object_unref(v);
                }
                (*p)->set_value(text);
            },
            keep);
    });
    if (answer.wait_for(bound) != std::future_status::ready) return "";
    return answer.get();
}

// Puts a test's own page in a window in place of the interface, and waits (up to `bound`)
// until that page has set `window.__ready`. The host starts the window's own load only
// once its setup step has returned, so a page loaded from that step would race it: this
// lets the host's load end first. Each look at the page is short, because a script sent
// to a page that a navigation then replaces may never be answered.
inline bool show_own_page(gtkhost::GtkHost& host, const std::string& label, const char* html,
                          std::chrono::seconds bound) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + bound;
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    // 1: the host's own page has loaded; -1: no such window.
    auto host_load_ended = [&] {
        // By value: a look the main thread answers late must not outlive what it reads.
        return gtkhost::on_main<int>(
            [&host, label] {
                gtkhost::Window* w = host.find(label);
                if (!w) return -1;
                return w->generation > 0 && !webkit_web_view_is_loading(w->view) ? 1 : 0;
            },
            0);
    };
    int state = 0;
    while (clock::now() < end && (state = host_load_ended()) == 0) pause();
    if (state != 1) return false;
    gtkhost::post_main([&host, label, html] {
        if (auto* w = host.find(label)) webkit_web_view_load_html(w->view, html, "vornik://localhost/");
    });
    while (clock::now() < end) {
        if (eval_in_page(host, label, "String(window.__ready === true)", std::chrono::seconds(5)) == "true") return true;
        pause();
    }
    return false;
}

}  // namespace vornik::test
