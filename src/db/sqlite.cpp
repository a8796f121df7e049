#include "db/sqlite.hpp"

#include <fmt/format.h>

#include "core/cancel.hpp"
#include "core/shell.hpp"
#include "core/utf8.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"

namespace vornik::db {

namespace asio = boost::asio;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// A reader of the tool's JSON that keeps each row's keys in the order of the text,
// repeated ones included, and names a fault with its line and column.
class RowReader {
public:
    explicit RowReader(std::string_view text, std::size_t at = 0) : m_text(text), m_at(at) {}

    std::size_t position() const { return m_at; }
    void skip_ws() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' ||
                                         m_text[m_at] == '\r'))
            ++m_at;
    }
    bool at_end() const { return m_at >= m_text.size(); }

    std::expected<std::vector<SqliteRow>, std::string> read_rows() {
        skip_ws();
        if (!eat('[')) return fault("ожидался массив строк");
        std::vector<SqliteRow> rows;
        skip_ws();
        if (eat(']')) return rows;
        while (true) {
            skip_ws();
            if (peek() != '{') return fault("ожидали строку ответа sqlite3");
            auto row = read_object_pairs();
            if (!row) return std::unexpected(row.error());
            rows.push_back(std::move(*row));
            skip_ws();
            if (eat(',')) continue;
            if (eat(']')) return rows;
            return fault("ожидалась «,» или «]»");
        }
    }

private:
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
    bool eat(char c) {
        if (peek() != c || at_end()) return false;
        ++m_at;
        return true;
    }

    std::unexpected<std::string> fault(std::string_view what) const {
        std::size_t line = 1, col = 1;
        for (std::size_t i = 0; i < m_at && i < m_text.size(); ++i) {
            if (m_text[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        if (at_end()) return std::unexpected(fmt::format("текст оборвался: {} (строка {}, столбец {})", what, line, col));
        return std::unexpected(fmt::format("{} (строка {}, столбец {})", what, line, col));
    }

    std::expected<SqliteRow, std::string> read_object_pairs() {
        eat('{');
        SqliteRow pairs;
        skip_ws();
        if (eat('}')) return pairs;
        while (true) {
            skip_ws();
            auto key = read_string();
            if (!key) return std::unexpected(key.error());
            skip_ws();
            if (!eat(':')) return fault("ожидалось «:»");
            auto value = read_value(0);
            if (!value) return std::unexpected(value.error());
            pairs.emplace_back(std::move(*key), std::move(*value));
            skip_ws();
            if (eat(',')) continue;
            if (eat('}')) return pairs;
            return fault("ожидалась «,» или «}»");
        }
    }

    std::expected<std::string, std::string> read_string() {
        if (!eat('"')) return fault("ожидалась строка");
        std::string out;
        while (true) {
            if (at_end()) return fault("строка не закрыта");
            char c = m_text[m_at++];
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20) return fault("управляющий символ в строке");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) return fault("строка не закрыта");
            char e = m_text[m_at++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto cp = read_hex4();
                    if (!cp) return std::unexpected(cp.error());
                    char32_t code = *cp;
                    if (code >= 0xD800 && code <= 0xDBFF && m_text.substr(m_at, 2) == "\\u") {
                        m_at += 2;
                        auto low = read_hex4();
                        if (!low) return std::unexpected(low.error());
                        if (*low >= 0xDC00 && *low <= 0xDFFF) code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                        else code = 0xFFFD;
                    } else if (code >= 0xD800 && code <= 0xDFFF) {
                        code = 0xFFFD;
                    }
                    append_utf8(out, code);
                    break;
                }
                default: return fault("неизвестная escape-последовательность");
            }
        }
        if (!is_valid_utf8(out)) out = utf8_lossy(out);
        return out;
    }

    std::expected<char32_t, std::string> read_hex4() {
        if (m_at + 4 > m_text.size()) return fault("обрывается \\u");
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_at++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
            else return fault("неверная \\u");
        }
        return v;
    }

    std::expected<Json, std::string> read_value(int depth) {
        if (depth > 64) return fault("слишком глубокая вложенность");
        skip_ws();
        char c = peek();
        if (at_end()) return fault("ожидалось значение");
        if (c == '"') {
            auto s = read_string();
            if (!s) return std::unexpected(s.error());
            return Json(std::move(*s));
        }
        if (c == '{') {
            auto pairs = read_object_pairs();
            if (!pairs) return std::unexpected(pairs.error());
            Json obj = Json::object();
            for (auto& [k, v] : *pairs) obj[k] = std::move(v);
            return obj;
        }
        if (c == '[') {
            ++m_at;
            Json arr = Json::array();
            skip_ws();
            if (eat(']')) return arr;
            while (true) {
                auto v = read_value(depth + 1);
                if (!v) return std::unexpected(v.error());
                arr.push_back(std::move(*v));
                skip_ws();
                if (eat(',')) continue;
                if (eat(']')) return arr;
                return fault("ожидалась «,» или «]»");
            }
        }
        for (std::string_view word : {"null", "true", "false"}) {
            if (m_text.substr(m_at, word.size()) == word) {
                m_at += word.size();
                if (word == "null") return Json(nullptr);
                return Json(word == "true");
            }
        }
        std::size_t start = m_at;
        while (m_at < m_text.size() && (std::isdigit(static_cast<unsigned char>(m_text[m_at])) || m_text[m_at] == '-' ||
                                         m_text[m_at] == '+' || m_text[m_at] == '.' || m_text[m_at] == 'e' ||
                                         m_text[m_at] == 'E'))
            ++m_at;
        if (start == m_at) return fault("ожидалось значение");
        auto parsed = Json::parse(m_text.substr(start, m_at - start), nullptr, false);
        if (parsed.is_discarded()) {
            m_at = start;
            return fault("неверное число");
        }
        return parsed;
    }

    std::string_view m_text;
    std::size_t m_at;
};

class SqliteConsole final : public Console {
public:
    SqliteConsole(std::string path, std::shared_ptr<ssh::SshConnection> connection)
        : m_path(std::move(path)), m_connection(std::move(connection)) {
        auto [signal, watch] = CancelSignal::create();
        m_stop.emplace(std::move(signal));
        m_stopped.emplace(std::move(watch));
    }

    // A query given up (deadline, cancel, close) must not leave its remote command
    // and our task waiting for ever: closing ends every command of the console.
    void close() override {
        if (m_stop) m_stop->cancel();
    }

    asio::awaitable<Result<Json>> query(const std::string& text) override {
        const std::string command = fmt::format("sqlite3 -json -bail {} | head -c {}", shell_quote(m_path), kSqliteOutputLimit);
        auto client = m_connection->client;
        if (!client) co_return fail("Сессия не подключена");
        const std::optional<CancelWatch> stop = m_stopped;
        auto run = ssh::run_remote_command_with_input(*client, command, text, stop, kSqliteOutputLimit);
        auto ran = co_await std::move(run);
        if (!ran) co_return std::unexpected(ran.error());
        if (m_stopped->done()) co_return fail("Соединение с базой закрыто");
        co_return sqlite_outcome(ran->stdout_text, ran->stderr_text);
    }

private:
    std::string m_path;
    std::shared_ptr<ssh::SshConnection> m_connection;
    std::optional<CancelSignal> m_stop;
    std::optional<CancelWatch> m_stopped;
};

}  // namespace

bool output_has_line(std::string_view text, std::string_view word) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (trim_view(line) == word) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

Result<Json> parse_sqlite_json(std::string_view output, bool cut) {
    RunningTotals totals;
    std::vector<ResultSet> sets;
    std::uint64_t dropped = 0;
    auto keep = [&](ResultSet set) {
        if (sets.size() < kMaxSets) sets.push_back(std::move(set));
        else ++dropped;
    };
    std::size_t at = 0;
    while (true) {
        RowReader reader(output, at);
        reader.skip_ws();
        if (reader.at_end()) break;
        std::size_t array_start = reader.position();
        auto rows = reader.read_rows();
        if (rows) {
            keep(build_sqlite_set(*rows, totals));
            at = reader.position();
            continue;
        }
        if (!cut) return fail(fmt::format("SQLite вернул непонятный ответ: {}", rows.error()));
        // Cut by the pipeline: the array's complete rows still count.
        std::string_view tail = output.substr(array_start);
        auto sep = tail.rfind("},\n{");
        if (sep != std::string_view::npos) {
            std::string mended(tail.substr(0, sep + 1));
            mended += "]";
            RowReader again(mended);
            auto partial = again.read_rows();
            again.skip_ws();
            if (partial && again.at_end()) keep(build_sqlite_set(*partial, totals));
        }
        break;
    }
    Json result = build_query_result(std::move(sets), dropped);
    if (cut) result["truncated"] = true;
    return result;
}

Result<Json> sqlite_outcome(std::string_view out, std::string_view err) {
    std::string_view complaint = trim_view(err);
    if (!complaint.empty()) {
        if (complaint.find("-json") != std::string_view::npos)
            return fail("sqlite3 на сервере старше 3.33 и не умеет выводить JSON - нужен новее");
        std::string_view first = complaint.substr(0, complaint.find('\n'));
        if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
        return fail(fmt::format("SQLite: {}", first));
    }
    return parse_sqlite_json(out, out.size() >= kSqliteOutputLimit);
}

asio::awaitable<Result<std::shared_ptr<Console>>> open_sqlite(const OpenRequest& request) {
    const std::string path(trim_view(request.database.value_or("")));
    if (path.empty()) co_return fail("Укажите путь к файлу базы на сервере");
    const std::string q = shell_quote(path);
    const std::string check =
        fmt::format("command -v sqlite3 >/dev/null 2>&1 && echo tool; test -f {} && echo file; test -r {} && echo read", q, q);
    auto client = request.connection ? request.connection->client : nullptr;
    if (!client) co_return fail("Сессия не подключена");
    const std::optional<CancelWatch> no_cancel;  // named: the command starts after this statement
    auto run = ssh::run_remote_command(*client, check, no_cancel);
    auto ran = co_await std::move(run);
    if (!ran) co_return std::unexpected(ran.error());
    if (!output_has_line(ran->stdout_text, "tool"))
        co_return fail("На сервере нет sqlite3 - поставьте пакет sqlite3 (на Alpine - sqlite)");
    if (!output_has_line(ran->stdout_text, "file"))
        co_return fail(fmt::format("Файла {} нет - новую базу не создаём, чтобы опечатка в пути не стала пустой базой", path));
    if (!output_has_line(ran->stdout_text, "read"))
        co_return fail(fmt::format("Файл {} не читается под этим пользователем", path));
    co_return std::shared_ptr<Console>(std::make_shared<SqliteConsole>(path, request.connection));
}

}  // namespace vornik::db
