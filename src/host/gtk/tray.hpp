// The tray icon's state, shared by the host and the tray code.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace vornik::gtkhost {

struct Tray {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::function<void(std::string_view)> on_item;
    std::vector<std::string> ids;
    std::filesystem::path icon_dir;
    bool connected = false;
    ~Tray() {
        std::error_code ec;
        if (!icon_dir.empty()) std::filesystem::remove_all(icon_dir, ec);
    }
};

}  // namespace vornik::gtkhost
