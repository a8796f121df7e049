// Where dragged-out files land when no drop takes them: the Downloads folder (else
// the desktop, the home folder, the temporary folder), each item under a name that
// is free there ("report (1).txt" beside "report.txt").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vornik::files {

// "{stem} ({n}).{ext}", or "{stem} ({n})" for a name without an extension (no dot, a
// single leading dot as in ".bashrc", or "..").
std::string numbered_name(std::string_view name, unsigned n);

// The save folder: Downloads, else Desktop, else home, else the temporary folder.
std::filesystem::path save_folder();

// Moves every entry of `folder` into `into` (the save folder when empty) without ever
// replacing what is there, then removes `folder` when everything went. An item that
// finds no free name among 999 numbers stays, and so does the folder; a failed copy
// (across file systems) stops with its text. The save folder on success.
Result<std::filesystem::path> save_to_downloads(const std::filesystem::path& folder, std::filesystem::path into = {});

}  // namespace vornik::files
