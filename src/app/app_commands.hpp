// The work of the small commands the shell answers itself.
#pragma once

#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::app {

// Creates or truncates `path` and writes `content` unchanged. No folder is created.
Result<Json> export_text_file(const std::string& path, const std::string& content);

// {"config": the configuration directory, "logs": its logs folder}.
Json app_paths();

// Writes the private key to `path` (0600 from the first byte, also over an existing
// file) and the public key to "{path}.pub"; each text gets a final line feed.
Result<Json> keygen_save(const std::string& path, const Json& key);


}  // namespace vornik::app
