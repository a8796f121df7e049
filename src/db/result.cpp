#include "db/result.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.hpp"

namespace vornik::db {

namespace {

// A value the JSON writer can always write: the engines hand over bytes, and a stray
// invalid sequence must not make the whole answer unwritable.
std::string writable_text(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    return utf8_lossy(text);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The rows are moved into the answer: a copy would hold the kept rows twice at the
// very end of a large query.
Json set_object(ResultSet& set) {
    Json columns = Json::array();
    for (const auto& c : set.columns) columns.push_back(c);
    Json rows = Json::array();
    for (auto& r : set.rows) rows.push_back(std::move(r));
    set.rows.clear();
    return Json{{"affected", set.affected}, {"columns", std::move(columns)}, {"rows", std::move(rows)},
                {"truncated", set.truncated}};
}

}  // namespace

Json cell_text(ResultSet& set, std::string_view text) {
    if (text.size() <= kMaxCellBytes) return Json(writable_text(text));
    set.truncated = true;
    std::string_view prefix = utf8_truncate(text, kMaxCellBytes);
    return Json(fmt::format("{}… (обрезано, всего {} Б)", writable_text(prefix), text.size()));
}

std::vector<std::string> unique_column_names(const std::vector<std::string>& names) {
    // Accepted names never leave the set, so a number found taken for a name stays
    // taken: each name remembers where its search stopped and the next repeat resumes
    // there. A candidate "X#n" splits back into X and n in one way only (n has no "#"),
    // so every accepted name fails at most one try, and the whole list costs linear
    // work however the names repeat.
    std::unordered_set<std::string> accepted;
    std::unordered_map<std::string, std::uint64_t> next_number;
    accepted.reserve(names.size() * 2);
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        if (accepted.insert(name).second) {
            out.push_back(name);
            continue;
        }
        auto [hint, fresh] = next_number.try_emplace(name, 2);
        std::uint64_t n = hint->second;
        std::string candidate = fmt::format("{}#{}", name, n);
        while (!accepted.insert(candidate).second) candidate = fmt::format("{}#{}", name, ++n);
        hint->second = n + 1;
        out.push_back(std::move(candidate));
    }
    return out;
}

Json build_query_result(std::vector<ResultSet> sets, std::uint64_t dropped_sets) {
    std::uint64_t affected = 0;
    bool truncated = dropped_sets != 0;
    Json set_list = Json::array();
    std::size_t shown = 0;
    bool shown_found = false;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        affected += sets[i].affected;  // wraps at 64 bits
        truncated = truncated || sets[i].truncated;
        if (!shown_found && !sets[i].rows.empty()) {
            shown = i;
            shown_found = true;
        }
        set_list.push_back(set_object(sets[i]));
    }
    Json columns = Json::array();
    if (!sets.empty()) {
        for (const auto& c : sets[shown].columns) columns.push_back(c);
    }
    return Json{{"affected", affected}, {"columns", std::move(columns)}, {"rows", Json::array()},
                {"sets", std::move(set_list)}, {"shown", shown}, {"truncated", truncated}};
}

bool RunningTotals::take(std::uint64_t size) {
    if (rows >= kMaxRows || saturating_add(bytes, size) > kMaxBytes) return false;
    ++rows;
    bytes = saturating_add(bytes, size);
    return true;
}

void ResultShaper::begin_set(const std::vector<std::string>& columns) {
    close_open_set();
    ResultSet set;
    set.columns = unique_column_names(columns);
    m_open = std::move(set);
    m_open_refusing = false;
    m_open_read = 0;
}

void ResultShaper::add_row(std::span<const CellView> cells, const std::vector<std::string>& columns_if_none) {
    if (!m_open) begin_set(columns_if_none);
    ResultSet& set = *m_open;
    ++m_open_read;
    if (m_open_refusing) {
        set.truncated = true;
        return;
    }
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < set.columns.size() && i < cells.size(); ++i) {
        if (cells[i]) size = saturating_add(size, cells[i]->size());
    }
    if (!m_totals.take(size)) {
        set.truncated = true;
        m_refused = true;
        if (m_mode == AfterRefusal::SkipRestOfSet) m_open_refusing = true;
        return;
    }
    if (m_defer) {
        m_pending_rows.push_back(m_pending_cells.size());
        for (std::size_t i = 0; i < set.columns.size(); ++i) {
            PendingCell cell;
            if (i < cells.size() && cells[i]) {
                cell = {m_pending_bytes.size(), cells[i]->size(), false};
                m_pending_bytes.append(*cells[i]);
            }
            m_pending_cells.push_back(cell);
        }
        return;
    }
    shape_row(set, cells);
}

void ResultShaper::shape_pending() {
    if (m_pending_rows.empty()) return;
    if (m_open) {
        ResultSet& set = *m_open;
        std::vector<CellView> views(set.columns.size());
        for (std::size_t r = 0; r < m_pending_rows.size(); ++r) {
            const std::size_t first = m_pending_rows[r];
            for (std::size_t i = 0; i < views.size(); ++i) {
                const PendingCell& c = m_pending_cells[first + i];
                views[i] = c.null ? CellView() : CellView(std::string_view(m_pending_bytes).substr(c.at, c.size));
            }
            shape_row(set, views);
        }
    }
    m_pending_rows.clear();
    m_pending_cells.clear();
    m_pending_bytes.clear();
    m_pending_bytes.shrink_to_fit();
}

void ResultShaper::shape_row(ResultSet& set, std::span<const CellView> cells) {
    Json row = Json::object();
    for (std::size_t i = 0; i < set.columns.size(); ++i) {
        if (i < cells.size() && cells[i]) {
            row[set.columns[i]] = cell_text(set, *cells[i]);
        } else {
            row[set.columns[i]] = nullptr;
        }
    }
    set.rows.push_back(std::move(row));
}

void ResultShaper::add_json_row(std::span<const Json> cells) {
    std::vector<std::string> texts(cells.size());
    std::vector<CellView> views(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].is_null()) continue;
        texts[i] = cells[i].is_string() ? cells[i].get<std::string>() : cells[i].dump();
        views[i] = texts[i];
    }
    add_row(views);
}

void ResultShaper::finish_set(std::uint64_t affected) {
    shape_pending();
    if (!m_open) m_open = ResultSet{};
    m_open->affected = affected;
    ResultSet set = std::move(*m_open);
    m_open.reset();
    m_open_refusing = false;
    m_open_read = 0;
    push_finished(std::move(set));
}

void ResultShaper::close_open_set() {
    shape_pending();
    if (!m_open) return;
    ResultSet set = std::move(*m_open);
    m_open.reset();
    m_open_refusing = false;
    m_open_read = 0;
    push_finished(std::move(set));
}

void ResultShaper::push_finished(ResultSet set) {
    if (m_finished.size() < kMaxSets) {
        m_finished.push_back(std::move(set));
    } else {
        ++m_dropped;
    }
}

Json ResultShaper::build() {
    close_open_set();
    return build_query_result(std::move(m_finished), m_dropped);
}

ResultSet build_sqlite_set(const std::vector<SqliteRow>& rows, RunningTotals& totals) {
    ResultSet set;
    if (rows.empty()) return set;
    std::vector<std::string> names;
    names.reserve(rows.front().size());
    for (const auto& [name, value] : rows.front()) names.push_back(name);
    set.columns = unique_column_names(names);
    for (const auto& pairs : rows) {
        std::vector<std::optional<std::string>> texts(set.columns.size());
        std::uint64_t size = 0;
        for (std::size_t j = 0; j < set.columns.size() && j < pairs.size(); ++j) {
            const Json& v = pairs[j].second;
            if (v.is_null()) continue;
            texts[j] = v.is_string() ? v.get<std::string>() : v.dump();
            size = saturating_add(size, texts[j]->size());
        }
        if (!totals.take(size)) {
            set.truncated = true;
            break;
        }
        Json row = Json::object();
        for (std::size_t j = 0; j < set.columns.size(); ++j) {
            row[set.columns[j]] = texts[j] ? cell_text(set, *texts[j]) : Json(nullptr);
        }
        set.rows.push_back(std::move(row));
    }
    return set;
}

}  // namespace vornik::db
