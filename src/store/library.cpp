#include "store/library.hpp"

#include "store/json_store.hpp"

namespace vornik::store {

namespace {
Json load_or(std::string_view name, Json fallback) {
    auto load = load_json_file(name);
    if (load.is_value()) return std::move(load.value());
    return fallback;
}
}  // namespace

Json layout_get() { return load_or(kLayoutFile, Json::array()); }

Json aux_layout_get() { return load_or(kAuxLayoutFile, Json{{"windows", Json::array()}}); }

Result<Unit> layout_set(const Json& tabs) { return save_json_file(kLayoutFile, tabs); }

Result<Unit> aux_layout_set(const Json& layout) { return save_json_file(kAuxLayoutFile, layout); }

}  // namespace vornik::store
