// The one answer shape of every database console: result sets shaped under one set of
// bounds while the engine's rows arrive, then assembled into the JSON object the
// interface shows. Engines feed a `ResultShaper`; nothing of an answer beyond what
// the bounds keep is ever held in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vornik::db {

// Bounds of one query text, the same for every engine.
inline constexpr std::uint64_t kMaxRows = 5000;
inline constexpr std::uint64_t kMaxBytes = 16'777'216;
inline constexpr std::size_t kMaxSets = 100;
inline constexpr std::size_t kMaxCellBytes = 65'536;

// The result of one statement.
struct ResultSet {
    std::vector<std::string> columns;  // unique within the set, engine's order
    std::vector<Json> rows;            // one object per row: column name -> cell
    bool truncated = false;
    std::uint64_t affected = 0;
};

// A text cell: whole up to 65,536 bytes; longer text is cut on a character boundary,
// followed by "… (обрезано, всего {} Б)", and the set is marked truncated.
Json cell_text(ResultSet& set, std::string_view text);

// A repeated name gets "#" and the first number from 2 up that makes it unique;
// numbered names count for later ones (a, a, a#2 -> a, a#2, a#2#2).
std::vector<std::string> unique_column_names(const std::vector<std::string>& names);

// {affected, columns, rows: [], sets, shown, truncated}; `ms` is added by the caller.
Json build_query_result(std::vector<ResultSet> sets, std::uint64_t dropped_sets);

// The rows and bytes one query text has taken so far, across all its sets.
struct RunningTotals {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;  // saturating

    // True when a row of `size` bytes still fits; counts it when it does.
    bool take(std::uint64_t size);
};

// One cell as an engine delivers it: the server's text, or none for NULL.
using CellView = std::optional<std::string_view>;

// Shapes an answer into sets as its rows arrive, so only what the bounds keep stays in
// memory. The first row the bounds refuse shows that the answer holds more than is
// kept: an engine that can stop its statement on the server then stops reading there
// (`bounds_reached`), and the set counts the rows read (`open_rows_read`).
class ResultShaper {
public:
    // After a row is refused by the bounds: PostgreSQL, SQL Server and Redis test every
    // later row again by itself; MySQL drops the rest of that set.
    enum class AfterRefusal : std::uint8_t { TestEachRow, SkipRestOfSet };

    explicit ResultShaper(AfterRefusal mode = AfterRefusal::TestEachRow) : m_mode(mode) {}

    // Starts a new set with these column names (made unique); an open set is finished first.
    void begin_set(const std::vector<std::string>& columns);
    bool has_open_set() const { return m_open.has_value(); }
    const std::vector<std::string>* open_columns() const { return m_open ? &m_open->columns : nullptr; }

    // One row, its cells by column position; a missing position is null, cells
    // beyond the columns are ignored. Without an open set one is started with
    // `columns_if_none` (the row's own names).
    void add_row(std::span<const CellView> cells, const std::vector<std::string>& columns_if_none = {});
    // The same for cells that are already JSON values (texts pass through cell_text;
    // null stays null; other values become their compact JSON text).
    void add_json_row(std::span<const Json> cells);

    // Ends the open set (or an empty one when none is open) with this count.
    void finish_set(std::uint64_t affected);
    // Ends the open set, when there is one, keeping its count.
    void close_open_set();

    // Finishes what is open and builds the result object (without `ms`).
    Json build();

    const RunningTotals& totals() const { return m_totals; }

    // From now on rows are only held against the bounds as they arrive, their cells
    // copied as they came; they become the set's row objects at `shape_pending` (or
    // when their set ends). So the first refused row shows up as soon as it is read,
    // not after the rows before it were shaped: an engine stopping its statement
    // there gets the stop on its way while it shapes.
    void defer_shaping() { m_defer = true; }
    // Builds the row objects of the rows held so far.
    void shape_pending();

    // True once a row has been refused by the bounds in this answer.
    bool bounds_reached() const { return m_refused; }
    // The rows offered to the open set, kept or refused.
    std::uint64_t open_rows_read() const { return m_open_read; }
    // The sets finished so far, dropped ones included.
    std::uint64_t finished_sets() const { return m_finished.size() + m_dropped; }

private:
    void push_finished(ResultSet set);
    void shape_row(ResultSet& set, std::span<const CellView> cells);

    // Rows taken but not yet shaped: their cells' bytes one after another.
    struct PendingCell {
        std::size_t at = 0;
        std::size_t size = 0;
        bool null = true;
    };
    bool m_defer = false;
    std::string m_pending_bytes;
    std::vector<PendingCell> m_pending_cells;
    std::vector<std::size_t> m_pending_rows;  // each row's first cell

    AfterRefusal m_mode;
    std::optional<ResultSet> m_open;
    bool m_open_refusing = false;  // SkipRestOfSet: the open set takes no more rows
    bool m_refused = false;
    std::uint64_t m_open_read = 0;
    std::vector<ResultSet> m_finished;
    std::uint64_t m_dropped = 0;
    RunningTotals m_totals;
};

// One row of the SQLite tool's JSON output: (name, value) pairs as the tool wrote them.
using SqliteRow = std::vector<std::pair<std::string, Json>>;

// A set from the tool's rows: columns from the first row, cells by position, every
// non-null value a text; stops taking rows at the first one over the totals.
ResultSet build_sqlite_set(const std::vector<SqliteRow>& rows, RunningTotals& totals);

}  // namespace vornik::db
