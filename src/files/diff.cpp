#include "files/diff.hpp"

#include <openssl/evp.h>

#include <climits>
#include <optional>
#include <fmt/format.h>
#include <unordered_map>

namespace vornik::files {

namespace {
constexpr const char* kDiffOnlyLineEnds =
    "Содержимое совпадает, различаются только концы строк: в одном файле CRLF, в другом LF";
}  // namespace

std::vector<std::string_view> cut_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

namespace {

// Myers' divide and conquer on two sequences of line numbers: the middle snake of each
// piece splits it in two, so memory stays linear in the input whatever the distance.
// Time is not: it grows with the length times the edit distance, which the files
// choose. Every diagonal step and every matched line of a snake is charged to a budget,
// and the search gives up once the budget is spent or the job is cancelled.
class Myers {
public:
    Myers(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& ca, std::vector<char>& cb,
          const DiffLimits& limits)
        : m_a(a), m_b(b), m_ca(ca), m_cb(cb), m_limits(limits) {
        std::size_t size = a.size() + b.size() + 3;
        m_off = static_cast<long>(b.size()) + 1;
        m_fd.assign(size, 0);
        m_bd.assign(size, 0);
    }

    // Marks the changed lines of both pieces; None, or why it stopped half way.
    DiffStop compare(long xoff, long xlim, long yoff, long ylim) {
        // An explicit stack: a long script would otherwise recurse deeply.
        struct Piece {
            long xoff, xlim, yoff, ylim;
        };
        std::vector<Piece> todo{{xoff, xlim, yoff, ylim}};
        while (!todo.empty()) {
            auto [x0, x1, y0, y1] = todo.back();
            todo.pop_back();
            while (x0 < x1 && y0 < y1 && m_a[x0] == m_b[y0]) ++x0, ++y0;
            while (x1 > x0 && y1 > y0 && m_a[x1 - 1] == m_b[y1 - 1]) --x1, --y1;
            if (x0 == x1) {
                for (long y = y0; y < y1; ++y) m_cb[y] = 1;
            } else if (y0 == y1) {
                for (long x = x0; x < x1; ++x) m_ca[x] = 1;
            } else {
                auto at = split(x0, x1, y0, y1);
                if (!at) return m_stop;
                auto [xm, ym] = *at;
                todo.push_back({xm, x1, ym, y1});
                todo.push_back({x0, xm, y0, ym});
            }
        }
        return DiffStop::None;
    }

private:
    // Charges `units` of work; false once the budget is spent or the job was cancelled
    // (the cancel flag is looked at once per slice, not per step).
    bool charge(std::uint64_t units) {
        m_spent += units;
        if (m_spent > m_limits.max_work) {
            m_stop = DiffStop::TooDifferent;
            return false;
        }
        if (m_spent >= m_next_look) {
            m_next_look = m_spent + kCancelSlice;
            if (m_limits.cancel && m_limits.cancel->done()) {
                m_stop = DiffStop::Cancelled;
                return false;
            }
        }
        return true;
    }

    long& fd(long d) { return m_fd[static_cast<std::size_t>(d + m_off)]; }
    long& bd(long d) { return m_bd[static_cast<std::size_t>(d + m_off)]; }

    // A point of a shortest path from (xoff, yoff) to (xlim, ylim) that splits it into
    // two pieces of smaller distance: forward and backward searches meet there. Nothing
    // when the work allowed ran out first.
    std::optional<std::pair<long, long>> split(long xoff, long xlim, long yoff, long ylim) {
        const long dmin = xoff - ylim, dmax = xlim - yoff;
        const long fmid = xoff - yoff, bmid = xlim - ylim;
        long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
        const bool odd = ((fmid - bmid) & 1) != 0;
        fd(fmid) = xoff;
        bd(bmid) = xlim;
        while (true) {
            if (fmin > dmin) fd(--fmin - 1) = -1;
            else ++fmin;
            if (fmax < dmax) fd(++fmax + 1) = -1;
            else --fmax;
            for (long d = fmax; d >= fmin; d -= 2) {
                long lo = fd(d - 1), hi = fd(d + 1);
                long x = lo >= hi ? lo + 1 : hi;
                long y = x - d;
                const long x_from = x;
                while (x < xlim && y < ylim && m_a[x] == m_b[y]) ++x, ++y;
                if (!charge(1 + static_cast<std::uint64_t>(x - x_from))) return std::nullopt;
                fd(d) = x;
                if (odd && bmin <= d && d <= bmax && bd(d) <= x) return std::pair{x, y};
            }
            if (bmin > dmin) bd(--bmin - 1) = LONG_MAX;
            else ++bmin;
            if (bmax < dmax) bd(++bmax + 1) = LONG_MAX;
            else --bmax;
            for (long d = bmax; d >= bmin; d -= 2) {
                long lo = bd(d - 1), hi = bd(d + 1);
                long x = lo < hi ? lo : hi - 1;
                long y = x - d;
                const long x_from = x;
                while (x > xoff && y > yoff && m_a[x - 1] == m_b[y - 1]) --x, --y;
                if (!charge(1 + static_cast<std::uint64_t>(x_from - x))) return std::nullopt;
                bd(d) = x;
                if (!odd && fmin <= d && d <= fmax && x <= fd(d)) return std::pair{x, y};
            }
        }
    }

    const std::vector<int>& m_a;
    const std::vector<int>& m_b;
    std::vector<char>& m_ca;
    std::vector<char>& m_cb;
    std::vector<long> m_fd, m_bd;
    long m_off = 0;
    static constexpr std::uint64_t kCancelSlice = 1u << 16;
    const DiffLimits& m_limits;
    std::uint64_t m_spent = 0;
    std::uint64_t m_next_look = 0;
    DiffStop m_stop = DiffStop::None;
};

// Slides every run of changed lines of one side as far up and down as equal lines
// allow, merging it with the runs it meets, then settles it at the lowest place where
// it faces a run of the other side (a replaced block stays together), else lowest.
void compact_side(const std::vector<int>& a, std::vector<char>& ca, const std::vector<char>& cb) {
    const long n = static_cast<long>(a.size());
    std::vector<long> kept_b;  // indices of the other side's unchanged lines
    for (std::size_t j = 0; j < cb.size(); ++j)
        if (!cb[j]) kept_b.push_back(static_cast<long>(j));
    auto faces_run = [&](long ordinal) {
        long j = ordinal < static_cast<long>(kept_b.size()) ? kept_b[static_cast<std::size_t>(ordinal)]
                                                            : static_cast<long>(cb.size());
        return j > 0 && cb[static_cast<std::size_t>(j - 1)];
    };
    long i = 0, u = 0;  // u: unchanged lines before i
    while (true) {
        while (i < n && !ca[i]) ++i, ++u;
        if (i == n) break;
        long s = i;
        while (i < n && ca[i]) ++i;
        // Here the run is [s, i) and u counts the unchanged lines above it.
        long len = 0;
        do {
            len = i - s;
            while (s > 0 && a[s - 1] == a[i - 1]) {
                ca[--s] = 1;
                ca[--i] = 0;
                --u;
                while (s > 0 && ca[s - 1]) --s;
            }
            while (i < n && a[s] == a[i]) {
                ca[s++] = 0;
                ca[i++] = 1;
                ++u;
                while (i < n && ca[i]) ++i;
            }
        } while (len != i - s);
        long t = 0;
        while (!faces_run(u - t) && s - t > 0 && a[s - t - 1] == a[i - t - 1]) ++t;
        if (!faces_run(u - t)) t = 0;
        for (long x = 0; x < t; ++x) {
            ca[s - 1 - x] = 1;
            ca[i - 1 - x] = 0;
        }
        i -= t;
        u -= t;
    }
}

}  // namespace

std::expected<EditScript, DiffStop> diff_lines(const std::vector<std::string_view>& a,
                                               const std::vector<std::string_view>& b, const DiffLimits& limits) {
    EditScript out;
    out.removed.assign(a.size(), 0);
    out.added.assign(b.size(), 0);
    // Equal lines get equal numbers, so the search compares integers.
    std::unordered_map<std::string_view, int> ids;
    ids.reserve(a.size() + b.size());
    std::vector<int> na(a.size()), nb(b.size());
    std::vector<int> count_a, count_b;
    auto id_of = [&](std::string_view line) {
        auto [it, fresh] = ids.try_emplace(line, static_cast<int>(ids.size()));
        if (fresh) {
            count_a.push_back(0);
            count_b.push_back(0);
        }
        return it->second;
    };
    for (std::size_t i = 0; i < a.size(); ++i) ++count_a[static_cast<std::size_t>(na[i] = id_of(a[i]))];
    for (std::size_t j = 0; j < b.size(); ++j) ++count_b[static_cast<std::size_t>(nb[j] = id_of(b[j]))];
    // A line found on one side only can match nothing: it is changed whatever the
    // search says, so it is set aside first and the search runs on what can match.
    std::vector<int> ra, rb;
    std::vector<std::size_t> map_a, map_b;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (count_b[static_cast<std::size_t>(na[i])] == 0) out.removed[i] = 1;
        else {
            ra.push_back(na[i]);
            map_a.push_back(i);
        }
    }
    for (std::size_t j = 0; j < b.size(); ++j) {
        if (count_a[static_cast<std::size_t>(nb[j])] == 0) out.added[j] = 1;
        else {
            rb.push_back(nb[j]);
            map_b.push_back(j);
        }
    }
    std::vector<char> rca(ra.size(), 0), rcb(rb.size(), 0);
    {
        Myers m(ra, rb, rca, rcb, limits);
        auto stop = m.compare(0, static_cast<long>(ra.size()), 0, static_cast<long>(rb.size()));
        if (stop != DiffStop::None) return std::unexpected(stop);
    }
    for (std::size_t k = 0; k < ra.size(); ++k)
        if (rca[k]) out.removed[map_a[k]] = 1;
    for (std::size_t k = 0; k < rb.size(); ++k)
        if (rcb[k]) out.added[map_b[k]] = 1;
    compact_side(na, out.removed, out.added);
    compact_side(nb, out.added, out.removed);
    return out;
}

namespace {

std::string diff_sha256(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

std::string diff_line_text(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

std::string diff_lf_only(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

}  // namespace

Json summarize_diff_side(const std::string& label, std::string_view text) {
    std::uint64_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (!text.empty() && text.back() != '\n') ++lines;
    return Json{{"label", label}, {"sha256", diff_sha256(text)}, {"bytes", text.size()}, {"lines", lines}};
}

Result<Json> diff_texts(const std::string& label_a, std::string_view a, const std::string& label_b, std::string_view b,
                        const DiffLimits& limits) {
    Json out{{"a", label_a}, {"b", label_b}, {"sideA", summarize_diff_side(label_a, a)},
             {"sideB", summarize_diff_side(label_b, b)}};
    if (a == b) {
        out["same"] = true;
        out["added"] = 0;
        out["removed"] = 0;
        out["lines"] = Json::array();
        return out;
    }
    bool ends_only = diff_lf_only(a) == diff_lf_only(b);
    auto la = cut_lines(a), lb = cut_lines(b);
    auto found = diff_lines(la, lb, limits);
    if (!found && found.error() == DiffStop::Cancelled) return fail(kDiffCancelled);
    if (!found) {
        out["same"] = false;
        out["tooDifferent"] = true;
        out["lines"] = Json::array();
        out["note"] = ends_only ? kDiffOnlyLineEnds : kDiffTooDifferent;
        return out;
    }
    auto& script = *found;
    Json lines = Json::array();
    std::uint64_t added = 0, removed = 0, total = 0;
    std::size_t i = 0, j = 0;
    auto push = [&](const char* tag, Json na, Json nb, std::string_view text) {
        ++total;
        if (lines.size() < kDiffLinesShown)
            lines.push_back(Json{{"tag", tag}, {"a", std::move(na)}, {"b", std::move(nb)}, {"text", diff_line_text(text)}});
    };
    while (i < la.size() || j < lb.size()) {
        if (i < la.size() && j < lb.size() && !script.removed[i] && !script.added[j]) {
            ++i, ++j;
            push("eq", i, j, la[i - 1]);
            continue;
        }
        std::size_t before = i + j;
        while (i < la.size() && script.removed[i]) {
            ++i, ++removed;
            push("del", i, nullptr, la[i - 1]);
        }
        while (j < lb.size() && script.added[j]) {
            ++j, ++added;
            push("add", nullptr, j, lb[j - 1]);
        }
        if (i + j == before) {
            // Both sides keep the same number of lines, so this cannot happen; should
            // it, the rest is listed as changed instead of looping.
            if (i < la.size()) script.removed[i] = 1;
            else script.added[j] = 1;
        }
    }
    out["same"] = false;
    out["added"] = added;
    out["removed"] = removed;
    out["lines"] = std::move(lines);
    if (ends_only) out["note"] = kDiffOnlyLineEnds;
    if (total > kDiffLinesShown) out["truncated"] = fmt::format("Показаны первые {} строк сравнения", kDiffLinesShown);
    return out;
}

Json diff_texts(const std::string& label_a, std::string_view a, const std::string& label_b, std::string_view b) {
    // Without a cancel watch the comparison can only finish or run out of work.
    return *diff_texts(label_a, a, label_b, b, DiffLimits{});
}

}  // namespace vornik::files
