// Hand-over of work to the GTK main thread: every GTK and WebKit call happens there.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <glib.h>

namespace vornik::gtkhost {

inline bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `fn` on the main thread: at once when already there, else queued.
inline void post_main(std::function<void()> fn) {
    auto* box = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `fn` on the main thread and waits for its value (bounded, so a blocked loop
// gives `fallback` instead of a hang).
template <typename T>
T on_main(std::function<T()> fn, T fallback) {
    if (on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return fallback;
    return future.get();
}

}  // namespace vornik::gtkhost
