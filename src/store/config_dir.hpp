// The configuration directory: the one per-user folder that holds everything the
// program keeps between runs.
#pragma once

#include <filesystem>

namespace vornik::store {

// VORNIK_CONFIG_DIR when set and not empty (read once per process, used unchanged),
// else "vornik" in the roaming application-data folder (or under the current folder
// when that is unknown). A missing "vornik" with a legacy "drevnik" beside it gets
// that folder moved into its place. The folder is created, 0700, at every call.
// Never fails; a folder that cannot be created shows up later as a failed read or write.
std::filesystem::path config_dir();

}  // namespace vornik::store
