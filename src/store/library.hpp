// What the interface keeps without the native side reading it: snippets and
// workspaces (list files of records with an `id`) and the two window layouts
// (single values replaced whole).
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::store {

inline constexpr const char* kSnippetsFile = "snippets.json";
inline constexpr const char* kWorkspacesFile = "workspaces.json";
inline constexpr const char* kLayoutFile = "layout.json";
inline constexpr const char* kAuxLayoutFile = "aux-layout.json";

// The stored tab layout; an empty array when missing or damaged (not reported).
Json layout_get();
// The stored auxiliary-window layout; {"windows": []} when missing or damaged.
Json aux_layout_get();

// Replace the layout whole, whatever the value's type and the old file's state.
Result<Unit> layout_set(const Json& tabs);
Result<Unit> aux_layout_set(const Json& layout);

}  // namespace vornik::store
