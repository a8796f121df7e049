// Dragging remote files out of the window: the selection is downloaded first (into a
// drag folder of its own below the private temporary base when it is small enough to
// drag, else straight into the save folder), then offered to the desktop as a file
// drag if the left button is still held, and saved into Downloads otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "remotefs/transfers.hpp"

namespace vornik::app { class App; }

namespace vornik::files {

namespace asio = boost::asio;

// Selections above this total (or holding any folder) go straight into Downloads.
inline constexpr std::uint64_t kDragBytesAtMost = 32u << 20;
// Drag folders untouched for longer are removed by the next drag-out.
inline constexpr std::chrono::seconds kDragFolderLifetime{86400};

// A 32 by 32 PNG with alpha, shown beside the cursor during the drag.
std::span<const unsigned char> drag_preview_png();

// Removes the entries of `root` last written more than a day before `now`.
void remove_old_drag_folders(const std::filesystem::path& root, std::filesystem::file_time_type now);

// The local paths (canonical) of the items downloaded for `remote_paths` into
// `drag_folder`, in their order; names the file-name rule refuses and items that do
// not exist (failed downloads) are left out.
std::vector<std::string> collect_drag_items(const std::vector<std::string>& remote_paths,
                                            const std::filesystem::path& drag_folder);

// The background work of one drag-out from window `window`; reports nothing.
asio::awaitable<void> drag_out_task(remotefs::TransferContext& context, const std::vector<std::string>& remote_paths,
                                    const std::string& window);

// The command: starts the task and answers null at once.
asio::awaitable<Result<Json>> sftp_drag_out(app::App& app, std::shared_ptr<app::AppState> state,
                                            const std::string& window, const std::string& session_id,
                                            const std::vector<std::string>& remote_paths);

}  // namespace vornik::files
