// One interface window: a frameless GTK window holding one web view.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/data_lane.hpp"
#include "host/host.hpp"

namespace vornik::gtkhost {

class GtkHost;

// Session output handed to the web view and not yet evaluated, all tabs together, when
// several tabs are busy. The web process evaluates in order, so this is what a quiet
// tab's echo waits behind there: one message of the pipe's (a batch and its script call;
// any message passes a budget that nothing uses yet). Two or four in flight kept ten
// floods up to a quarter faster and doubled or tripled the echo's wait beside them. A
// lone busy tab keeps the whole page budget, for its speed.
inline constexpr std::size_t kPageEvalBudget = 16 * 1024;
// A lone busy tab's budget in the web view: its evaluations keep the web process busy
// while the next ones are handed over, and a 40 MiB print is not held to a round trip
// per few messages (256 KiB, four of the pipe's largest, left the page idle between them).
inline constexpr std::size_t kPageEvalLoneBudget = 2048 * 1024;
// What several busy tabs share out among themselves, down to kPageEvalBudget in all.
inline constexpr std::size_t kPageEvalSharedBudget = 256 * 1024;

// Width of the strip around the view in which the pointer resizes the frameless
// window; it disappears while the window is maximized.
inline constexpr int kResizeBorder = 4;

struct Window {
    GtkHost* host = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string url;
    bool intercept_close = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool resizable = true;
    bool destroying = false;
    std::uint64_t generation = 0;  // page loads; replies to an old page are dropped
    int x = 0, y = 0, width = 0, height = 0;  // last notified geometry (logical)
    // The last pointer press inside the view, for moves the page starts.
    guint press_button = 0;
    gint press_x = 0, press_y = 0;
    guint32 press_time = 0;
    bool pointer_down = false;
    // Hardware keycodes seen going down and not yet up, so a press can be told apart
    // from its auto-repeat.
    std::set<guint16> keys_down;
    // Session output for this page: evaluated while the page keeps up, held while it is
    // behind (the sessions' readers then stop, so a slow page costs no memory here); a
    // message that has been evaluated, or a closed window, lets its delivery go.
    host::DataLane lane{true, kPageEvalLoneBudget, kPageEvalBudget, kPageEvalSharedBudget};
    std::uint64_t serial = 0;  // tells this window's evaluations from a later one's of the same label
};

// The running keyboard capture of the host: the window's seat holds a keyboard grab.
struct GtkHostKeyCapture {
    std::uint64_t id = 0;
    std::string label;
    std::function<bool(const host::CapturedKey&)> key;
    std::function<void()> broken;
    GdkSeat* seat = nullptr;
};

// Builds the GTK window and its view (shown, not loaded).
void build_window(Window& w, WebKitWebContext* web, double width, double height, double min_width, double min_height,
                  bool skip_taskbar, bool focus);

}  // namespace vornik::gtkhost
