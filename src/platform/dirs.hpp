// Where the per-user folders are on Linux: the XDG base directories and the home
// folder. These stand in for the Windows known folders the rest of the program names.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vornik::platform {

// $HOME, else the home folder of the password database; nothing when neither is known.
std::optional<std::filesystem::path> home_dir();

// The roaming application-data folder: $XDG_CONFIG_HOME when it is an absolute path,
// else ~/.config; nothing when no home folder is known.
std::optional<std::filesystem::path> roaming_app_data_dir();

// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> data_home_dir();

// The documents folder: XDG_DOCUMENTS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (with
// "$HOME/" expanded) when it names one, else ~/Documents.
std::optional<std::filesystem::path> documents_dir();

// XDG_DOWNLOAD_DIR / XDG_DESKTOP_DIR the same way, else ~/Downloads and ~/Desktop.
std::optional<std::filesystem::path> downloads_dir();
std::optional<std::filesystem::path> desktop_dir();

// XDG_{name}_DIR of user-dirs.dirs, else ~/{fallback}; nothing without a home folder.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view name, std::string_view fallback);

}  // namespace vornik::platform
