#pragma once
// Reading a GTK host window's page from a test or benchmark thread: a script's answer as
// text, evaluated on the main thread, "" when the window is gone or the answer is late.
#include <chrono>
#include <future>
#include <memory>
#include <string>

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

}  // namespace vornik::test
