#include "db/mysql.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "db/mysql_wire.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::db {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kPartMax = 0xFFFFFF;

void wipe_text(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Makes `n` unread bytes available: true, false at the end of the stream, or the
// stream's error.
asio::awaitable<Result<bool>> mysql_fill(MysqlConnection& c, std::size_t n) {
    while (c.in.size() - c.in_pos < n) {
        if (c.in_pos == c.in.size()) {
            c.in.clear();
            c.in_pos = 0;
        } else if (c.in_pos > (1u << 20)) {
            c.in.erase(0, c.in_pos);
            c.in_pos = 0;
        }
        auto got = co_await c.stream->read_some();
        if (!got) co_return std::unexpected(std::move(got).error());
        if (got->empty()) co_return false;
        if (c.in.empty()) c.in = std::move(*got);
        else c.in.append(*got);
    }
    co_return true;
}

std::uint16_t mysql_status_of(std::string_view p, std::uint32_t caps) {
    MysqlReader r(p);
    std::uint16_t status = 0;
    r.skip(1);
    if ((!p.empty() && p[0] == 0) || (caps & kMysqlDeprecateEof)) {
        std::uint64_t affected = 0, insert_id = 0;
        if (r.lenenc(affected) && r.lenenc(insert_id) && r.u16(status)) return status;
        return 0;
    }
    std::uint16_t warnings = 0;
    if (r.u16(warnings) && r.u16(status)) return status;
    return 0;
}

// The packet that ends a set's rows. Without EOF packets the end of rows is an OK
// packet under the 0xFE header, which may be long (a session-state report); a row
// starting with 0xFE carries an 8-byte length and so fills the largest part.
bool mysql_rows_end(std::string_view p, std::uint32_t caps) {
    const std::size_t end_below = (caps & kMysqlDeprecateEof) ? kPartMax : 9;
    return !p.empty() && static_cast<std::uint8_t>(p[0]) == 0xFE && p.size() < end_below;
}

// Takes nothing: what is read past a stopped sink.
class MysqlDiscard final : public MysqlSink {
public:
    void begin_set(std::vector<std::string>) override {}
    void row(std::vector<MysqlCell>&) override {}
    bool wants_row() const override { return false; }
    void end_set(std::uint64_t) override {}
};

void mysql_row_cells(std::string_view p, std::size_t columns, std::vector<MysqlCell>& cells) {
    cells.clear();
    cells.reserve(columns);
    MysqlReader r(p);
    bool used_up = false;
    for (std::size_t i = 0; i < columns; ++i) {
        std::string_view v;
        if (used_up || r.empty()) {
            cells.emplace_back(std::nullopt);
            continue;
        }
        auto first = static_cast<std::uint8_t>(r.rest()[0]);
        if (first == 0xFB || first == 0xFF) {
            r.skip(1);
            cells.emplace_back(std::nullopt);
        } else if (r.lenenc_string(v)) {
            cells.emplace_back(is_valid_utf8(v) ? std::string(v) : utf8_lossy(v));
        } else {
            // A cut prefix or a cell the packet does not hold in full: nothing after
            // it can be read either.
            used_up = true;
            cells.emplace_back(std::nullopt);
        }
    }
}

}  // namespace

void MysqlCollect::begin_set(std::vector<std::string> columns) {
    sets.emplace_back();
    sets.back().columns = std::move(columns);
}

void MysqlCollect::row(std::vector<MysqlCell>& cells) { sets.back().rows.push_back(std::move(cells)); }

void MysqlCollect::end_set(std::uint64_t affected) { sets.back().affected = affected; }

MysqlLogin::~MysqlLogin() { wipe_text(password); }

asio::awaitable<Result<std::string>> mysql_read_packet(MysqlConnection& c) {
    std::string payload;
    while (true) {
        auto head = co_await mysql_fill(c, 4);
        if (!head) co_return fail(fmt::format("Соединение с базой оборвалось: {}", head.error().message()));
        if (!*head) co_return fail("Соединение с базой оборвалось: early eof");
        auto h = reinterpret_cast<const unsigned char*>(c.in.data() + c.in_pos);
        std::size_t len = h[0] | (static_cast<std::size_t>(h[1]) << 8) | (static_cast<std::size_t>(h[2]) << 16);
        c.seq = static_cast<std::uint8_t>(h[3] + 1);
        c.in_pos += 4;
        if (payload.size() + len > kMysqlMaxPacket)
            co_return fail(fmt::format("ответ базы больше {} МиБ - читать его дальше не будем", kMysqlMaxPacket >> 20));
        auto body = co_await mysql_fill(c, len);
        if (!body) co_return fail(fmt::format("Ответ базы оборвался: {}", body.error().message()));
        if (!*body) co_return fail("Ответ базы оборвался: early eof");
        payload.append(c.in, c.in_pos, len);
        c.in_pos += len;
        if (len != kPartMax) co_return payload;
    }
}

asio::awaitable<Result<Unit>> mysql_write_packet(MysqlConnection& c, std::string_view payload_view) {
    std::string wire;
    wire.reserve(payload_view.size() + 4 * (payload_view.size() / kPartMax + 1));
    std::size_t off = 0;
    while (true) {
        std::size_t n = std::min(payload_view.size() - off, kPartMax);
        wire.push_back(static_cast<char>(n & 0xFF));
        wire.push_back(static_cast<char>((n >> 8) & 0xFF));
        wire.push_back(static_cast<char>((n >> 16) & 0xFF));
        wire.push_back(static_cast<char>(c.seq++));
        wire.append(payload_view.substr(off, n));
        off += n;
        if (n != kPartMax) break;
    }
    auto sent = co_await c.stream->write_all(wire);
    wipe_text(wire);  // a login packet may hold a password
    if (!sent) co_return fail(fmt::format("Не отправили запрос: {}", sent.error().message()));
    co_return Unit{};
}

asio::awaitable<Result<std::uint16_t>> mysql_read_result(MysqlConnection& c, MysqlSink& sink) {
    auto first = co_await mysql_read_packet(c);
    if (!first) co_return std::unexpected(std::move(first).error());
    const std::string& p = *first;
    if (p.empty()) co_return fail("Пустой ответ сервера");
    auto head = static_cast<std::uint8_t>(p[0]);
    if (head == 0x00) {
        MysqlReader r(p);
        r.skip(1);
        std::uint64_t affected = 0;
        if (!r.lenenc(affected)) affected = 0;
        sink.begin_set({});
        sink.end_set(affected);
        co_return mysql_status_of(p, c.capabilities);
    }
    if (head == 0xFB) {
        // The server waits for the file's contents: the empty packet says there is
        // none, and its answer is read so that the next query does not take it.
        auto none = co_await mysql_write_packet(c, {});
        if (none) (void)co_await mysql_read_packet(c);
        co_return fail("LOAD DATA LOCAL INFILE не поддерживается");
    }
    if (head == 0xFF) co_return fail(mysql_error_text(p, c.capabilities));
    MysqlReader r(p);
    std::uint64_t count = 0;
    if (!r.lenenc(count)) co_return fail("Не удалось прочитать число колонок");
    if (count < 1 || count > 4096) co_return fail(fmt::format("Странное число колонок: {}", count));
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        auto def = co_await mysql_read_packet(c);
        if (!def) co_return std::unexpected(std::move(def).error());
        auto name = mysql_parse_column_name(*def);
        if (!name) co_return fail(fmt::format("Не разобрали описание колонки: {}", name.error().message()));
        names.push_back(std::move(*name));
    }
    bool deprecate_eof = c.capabilities & kMysqlDeprecateEof;
    if (!deprecate_eof) {
        auto eof = co_await mysql_read_packet(c);
        if (!eof) co_return std::unexpected(std::move(eof).error());
    }
    sink.begin_set(std::move(names));
    std::vector<MysqlCell> cells;
    while (true) {
        auto row = co_await mysql_read_packet(c);
        if (!row) co_return std::unexpected(std::move(row).error());
        const std::string& rp = *row;
        if (mysql_rows_end(rp, c.capabilities)) {
            sink.end_set(0);
            co_return mysql_status_of(rp, c.capabilities);
        }
        if (!rp.empty() && static_cast<std::uint8_t>(rp[0]) == 0xFF) co_return fail(mysql_error_text(rp, c.capabilities));
        if (!sink.wants_row()) continue;
        mysql_row_cells(rp, static_cast<std::size_t>(count), cells);
        sink.row(cells);
        if (!sink.keeps_reading()) {
            c.rest_unread = true;
            co_return std::uint16_t{0};
        }
    }
}

asio::awaitable<Result<Unit>> mysql_skip_rest(MysqlConnection& c) {
    if (!c.rest_unread) co_return Unit{};
    while (true) {
        auto row = co_await mysql_read_packet(c);
        if (!row) co_return std::unexpected(std::move(row).error());
        const std::string& rp = *row;
        if (!rp.empty() && static_cast<std::uint8_t>(rp[0]) == 0xFF) break;
        if (!mysql_rows_end(rp, c.capabilities)) continue;
        auto status = mysql_status_of(rp, c.capabilities);
        MysqlDiscard none;
        while (status & kMysqlMoreResults) {
            auto next = co_await mysql_read_result(c, none);
            if (!next) {
                // A server's refusal is the answer's end; a broken stream is not.
                if (next.error().message().starts_with("ERROR ") ||
                    next.error().message() == "Ошибка базы без описания")
                    break;
                co_return std::unexpected(std::move(next).error());
            }
            status = *next;
        }
        break;
    }
    c.rest_unread = false;
    co_return Unit{};
}

asio::awaitable<Result<Unit>> mysql_query(MysqlConnection& c, const std::string& text, MysqlSink& sink) {
    if (c.rest_unread) co_return fail("Соединение с базой ещё дочитывает прошлый ответ");
    c.seq = 0;
    std::string payload;
    payload.reserve(text.size() + 1);
    payload.push_back('\x03');
    payload.append(text);
    auto sent = co_await mysql_write_packet(c, payload);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    while (true) {
        auto status = co_await mysql_read_result(c, sink);
        if (!status) co_return std::unexpected(std::move(status).error());
        if (c.rest_unread || !(*status & kMysqlMoreResults)) co_return Unit{};
    }
}

asio::awaitable<Result<std::vector<MysqlResultSet>>> mysql_query_all(MysqlConnection& c, const std::string& text) {
    MysqlCollect sink;
    auto done = co_await mysql_query(c, text, sink);
    if (!done) co_return std::unexpected(std::move(done).error());
    co_return std::move(sink.sets);
}

namespace {

// Asks the current plugin for its answer to the server's data and sends it.
asio::awaitable<Result<Unit>> mysql_handshake(MysqlConnection& c, MysqlAuth& auth, const std::string& data) {
    auto answer = mysql_plugin_answer(auth, data);
    if (!answer) co_return fail(fmt::format("Вход не удался: {}", answer.error().message()));
    if (!*answer) co_return Unit{};
    std::string out = std::move(**answer);
    auto sent = co_await mysql_write_packet(c, out);
    wipe_text(out);
    co_return sent;
}

// How much of the password a method gives away: 0 the password itself, 1 a hash
// that is broken in minutes, 2 a challenge answer (attackable only by guessing), 3
// the methods that prove the password without giving anything of it.
int mysql_plugin_rank(std::string_view plugin) {
    if (plugin == "mysql_clear_password") return 0;
    if (plugin == "mysql_old_password") return 1;
    if (plugin == "client_ed25519" || plugin == "parsec") return 3;
    return 2;
}

constexpr std::string_view kInsecureHint =
    "если сервер ваш и путь до него надёжен, разрешите небезопасный вход в параметрах консоли";

bool mysql_switch_drops_nul(std::string_view plugin) {
    return plugin == "mysql_old_password" || plugin == "mysql_native_password" || plugin == "sha256_password" ||
           plugin == "caching_sha2_password";
}

}  // namespace

std::optional<std::string> mysql_login_refusal(const MysqlLogin& login, std::string_view greeting_plugin,
                                               std::string_view plugin, bool switched, int step,
                                               std::string_view data) {
    // An empty password gives nothing away, whatever the method.
    if (login.allow_insecure || login.password.empty()) return std::nullopt;
    if (plugin == "mysql_clear_password")
        return fmt::format(
            "Вход остановлен: сервер просит пароль открытым текстом (mysql_clear_password), а соединение с базой идёт "
            "без TLS - {}",
            kInsecureHint);
    if (switched && mysql_plugin_rank(plugin) < mysql_plugin_rank(greeting_plugin))
        return fmt::format("Вход остановлен: сервер назвал способ входа {}, а затем попросил более слабый {} - {}",
                           greeting_plugin, plugin, kInsecureHint);
    // sha256_password always ends in the password encrypted to the server's key; so
    // does caching_sha2_password when the server asks for its full check (4).
    const bool to_server_key = (plugin == "sha256_password" && step == 0) ||
                               (plugin == "caching_sha2_password" && step > 0 && data == std::string_view("\x04", 1));
    if (to_server_key)
        return fmt::format(
            "Вход остановлен: сервер просит пароль, зашифрованный ключом RSA, который он прислал сам ({}), а соединение "
            "с базой идёт без TLS - кто подменит ключ, прочтёт пароль; {}",
            plugin, kInsecureHint);
    return std::nullopt;
}

asio::awaitable<Result<std::unique_ptr<MysqlConnection>>> mysql_login(std::unique_ptr<MysqlStream>& stream,
                                                                     const MysqlLogin& login) {
    auto conn = std::make_unique<MysqlConnection>();
    conn->stream = std::move(stream);
    MysqlConnection& c = *conn;

    auto hello = co_await mysql_read_packet(c);
    if (!hello) co_return std::unexpected(std::move(hello).error());
    auto greeting = mysql_parse_greeting(*hello);
    if (!greeting) co_return fail(fmt::format("Сервер ответил не по протоколу MySQL: {}", greeting.error().message()));
    c.connection_id = greeting->connection_id;
    c.server_version = greeting->server_version;

    MysqlAuth auth;
    auth.plugin = greeting->plugin.empty() ? "mysql_native_password" : greeting->plugin;
    if (!mysql_plugin_known(auth.plugin))
        co_return fail(fmt::format("Сервер требует способ входа, который мы не поддерживаем: Unsopported plugin `{}`",
                                   auth.plugin));
    auth.password = login.password;
    auth.nonce = greeting->nonce;
    const std::string greeting_plugin = auth.plugin;
    if (auto refused = mysql_login_refusal(login, greeting_plugin, auth.plugin, false, 0, auth.nonce))
        co_return fail(*refused);
    auto first = mysql_plugin_answer(auth, auth.nonce);
    if (!first) co_return fail(fmt::format("Не удалось подготовить вход: {}", first.error().message()));

    bool with_db = login.database && !login.database->empty();
    c.capabilities = greeting->capabilities & (kMysqlClientFlags | (with_db ? kMysqlConnectWithDb : 0));
    std::string response = mysql_handshake_response(c.capabilities, mysql_charset_for(c.server_version), login.user,
                                                    first->value_or(std::string()), login.database, auth.plugin);
    if (*first) wipe_text(**first);
    auto sent = co_await mysql_write_packet(c, response);
    wipe_text(response);
    if (!sent) co_return std::unexpected(std::move(sent).error());

    while (true) {
        auto reply = co_await mysql_read_packet(c);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        const std::string& p = *reply;
        if (p.empty()) co_return fail("Неожиданный ответ сервера при входе");
        auto head = static_cast<std::uint8_t>(p[0]);
        if (head == 0x00) co_return std::move(conn);
        if (head == 0xFF) co_return fail(mysql_error_text(p, c.capabilities));
        std::string data;
        if (head == 0xFE) {
            MysqlReader r(p);
            r.skip(1);
            std::string_view name;
            if (p.size() == 1) {
                // The old form of the switch, a lone 0xFE: the pre-4.1 scramble of the
                // greeting's nonce. MariaDB asks it of mysql_old_password accounts.
                name = "mysql_old_password";
            } else if (!r.nul_string(name)) {
                co_return fail("Непонятная смена способа входа: no null terminator for null-terminated string");
            }
            std::string_view rest = p.size() == 1 ? std::string_view(auth.nonce) : r.rest();
            if (mysql_switch_drops_nul(name) && !rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
            if (!mysql_plugin_known(name))
                co_return fail(fmt::format("Способ входа не поддерживается: Unsopported plugin `{}`", name));
            auth.plugin = std::string(name);
            auth.step = 0;
            auth.finished = false;
            auth.awaiting_key = false;
            auth.nonce = std::string(rest);
            data = auth.nonce;
            if (auto refused = mysql_login_refusal(login, greeting_plugin, auth.plugin, true, 0, data))
                co_return fail(*refused);
        } else if (head == 0x01) {
            data = p.substr(1);
            if (p.size() >= 11 && data.starts_with("-----BEGIN")) auth.server_key = data;
            if (auto refused = mysql_login_refusal(login, greeting_plugin, auth.plugin, false, auth.step, data))
                co_return fail(*refused);
        } else {
            co_return fail("Неожиданный ответ сервера при входе");
        }
        auto answered = co_await mysql_handshake(c, auth, data);
        if (!answered) co_return std::unexpected(std::move(answered).error());
    }
}

namespace {

asio::awaitable<Result<std::unique_ptr<MysqlConnection>>> mysql_login_and_settle(std::unique_ptr<MysqlStream>& stream,
                                                                                const MysqlLogin& login) {
    auto conn = co_await mysql_login(stream, login);
    if (!conn) co_return conn;
    // MariaDB knows the first, MySQL the second; a server refusing either still
    // gives a working console, so the outcomes do not count.
    static constexpr const char* settings[] = {"SET SESSION max_statement_time = 28",
                                               "SET SESSION max_execution_time = 28000"};
    for (std::size_t i = 0; i < 2; ++i) {
        std::string text = settings[i];
        auto r = co_await mysql_query_all(**conn, text);
        (void)r;
    }
    co_return conn;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<MysqlConnection>>> mysql_open(std::unique_ptr<MysqlStream>& stream,
                                                                    const MysqlLogin& login,
                                                                    std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto settle = mysql_login_and_settle(stream, login);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(settle) || std::move(expiry));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return fail(fmt::format("Сервер базы не ответил на вход за {} с",
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

}  // namespace vornik::db
