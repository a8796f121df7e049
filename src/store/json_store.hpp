// The JSON file store of the configuration directory. Every operation looks the
// directory up again and reads or writes a whole file; nothing is cached. A file is
// never edited in place: it is written to a temporary sibling, flushed and renamed
// over the old one, so readers see the old or the new content and a failed write
// leaves the old file as it was. A file that exists but cannot be read or parsed is
// reported and never overwritten by the list writers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vornik::store {

// The outcome of reading one file: its value, "missing", or a text for the user.
struct JsonFileMissing {};
struct JsonFileError {
    std::string message;
};
struct JsonFileLoad {
    std::variant<Json, JsonFileMissing, JsonFileError> outcome;

    bool is_value() const { return std::holds_alternative<Json>(outcome); }
    bool is_missing() const { return std::holds_alternative<JsonFileMissing>(outcome); }
    bool is_error() const { return std::holds_alternative<JsonFileError>(outcome); }
    const Json& value() const { return std::get<Json>(outcome); }
    Json& value() { return std::get<Json>(outcome); }
    const std::string& error() const { return std::get<JsonFileError>(outcome).message; }
};

// Files nested deeper than this are refused as damaged: every later copy or write
// of such a value would recurse once per level.
using vornik::kMaxJsonDepth;

// The largest document a save writes (its pretty text); a larger one is refused with
// "не записать {name}: документ больше 32 МиБ" and the old file stays.
inline constexpr std::size_t kMaxStoredDocumentBytes = std::size_t{32} << 20;

// Reads `name` (a plain file name) of the configuration directory. Missing when the
// file does not exist; "файл {} не читается: {}" when it cannot be read or is not
// UTF-8; "файл {} повреждён ({}) - он не перезаписан, разберитесь с ним сначала"
// when it is not exactly one JSON value.
JsonFileLoad load_json_file(std::string_view name);

// Writes `value` as `name` in the pretty form (2 spaces, sorted keys, no final line
// end): serialised first, then a temporary ".{name}.tmp-{32 hex}" sibling (0600),
// written, fsynced, renamed over the target, and the folder fsynced. On failure the
// target keeps its previous content and no temporary file remains. A value nested
// deeper than kMaxJsonDepth ("не записать {name}: данные вложены глубже 512 уровней")
// or larger than kMaxStoredDocumentBytes is refused before anything is written.
Result<Unit> save_json_file(std::string_view name, const Json& value);

// The elements of a list file; any problem (missing, damaged, not an array) gives an
// empty list.
std::vector<Json> read_json_list(std::string_view name);

// Like read_json_list, but a file that exists and cannot be read or parsed is an
// error, so that writers never replace a damaged file.
Result<std::vector<Json>> read_json_list_strict(std::string_view name);

// Inserts `value` or replaces the first record with its `id` (a missing, empty or
// non-text id is replaced by a new one), writes the list and returns the record as
// stored. A value that is not an object is appended unchanged.
Result<Json> upsert_list_entry(std::string_view name, Json value);

// Records are objects: for any other value, "{what} должен быть объектом JSON, а не
// {kind}" (`what` names the record, e.g. "Профиль сервера"), so that a caller can
// refuse it before anything is written; nothing for an object.
std::optional<std::string> record_refusal(const Json& value, std::string_view what);

// Removes every record whose `id` is `id` and writes the list (also when nothing was
// removed, which creates a missing file holding an empty array).
Result<Unit> delete_list_entry(std::string_view name, std::string_view id);

// A new record id: a random version-4 UUID in 36 lowercase characters.
std::string new_record_id();

// Removes the temporaries ".{name}.tmp-{32 hex}" that a write cut short (a kill or a
// power loss) left in the configuration folder; only plain files of exactly that
// pattern. Called at start while the profile lock is held, so no writer of ours is
// running. Returns how many were removed.
std::size_t remove_stale_temporaries();

// The in-process lock of one file of the store. The list writers and
// save_json_file take it for their whole read-modify-write; code that reads a file,
// changes it and saves it through the operations above holds it across the sequence
// so that concurrent commands cannot lose each other's updates. It is recursive, so
// a holder may call the operations above. Where two files are held at once they are
// always taken in one order: "secrets.json" before "servers.json".
class FileLock {
public:
    explicit FileLock(std::string_view name);

private:
    std::unique_lock<std::recursive_mutex> m_lock;
};

}  // namespace vornik::store
