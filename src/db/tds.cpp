#include "db/tds.hpp"

#include <sybfront.h>
#include <sybdb.h>

#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/notify.hpp"
#include "core/utf8.hpp"
#include "db/tds_values.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::db {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Type codes db-lib reports that its public header does not name.
namespace {
constexpr int kTdsUnique = 36;
constexpr int kTdsXml = 241;
constexpr int kTdsVarcharX = 167, kTdsCharX = 175, kTdsNvarcharX = 231, kTdsNcharX = 239;
constexpr int kTdsVarbinaryX = 165, kTdsBinaryX = 173, kTdsLongBinary = 225;
}  // namespace

struct TdsConnection::State {
    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    DBPROCESS* proc = nullptr;
    // A duplicate of db-lib's socket, ours alone: shut down to give a call up. db-lib
    // closes its own number itself when the connection fails, and that number may then
    // name another thread's file; the duplicate stays ours until the thread ends.
    Fd shut_fd;
    bool abandoned = false;
    // What the handlers saw during the current call (console thread only).
    std::optional<std::pair<int, std::string>> server_error;
    std::string client_error;
    std::string section;  // our configuration's name for the target, kept out of texts

    void post(std::function<void()> job) {
        std::lock_guard l(mutex);
        jobs.push_back(std::move(job));
        wake.notify_one();
    }
    void shut() {
        std::lock_guard l(mutex);
        abandoned = true;
        if (shut_fd) ::shutdown(shut_fd.get(), SHUT_RDWR);
    }
};

namespace {

thread_local TdsConnection::State* tds_current = nullptr;

int tds_on_message(DBPROCESS*, DBINT number, int, int severity, char* text, char*, char*, int) {
    // Severity 10 and below are notes ("Changed database context to ..."), not errors.
    if (tds_current && severity > 10 && !tds_current->server_error)
        tds_current->server_error.emplace(number, text ? utf8_lossy(text) : std::string());
    return 0;
}

int tds_on_error(DBPROCESS*, int, int dberr, int oserr, char* dberrstr, char* oserrstr) {
    if (tds_current && tds_current->client_error.empty()) {
        std::string text = dberrstr ? utf8_lossy(dberrstr) : fmt::format("db-lib error {}", dberr);
        if (oserr != 0 && oserrstr && *oserrstr) text += fmt::format(" ({})", utf8_lossy(oserrstr));
        tds_current->client_error = std::move(text);
    }
    return INT_CANCEL;
}

// db-lib reads a configuration file for every login; ours is the only one it sees,
// with one section per target, so neither a user's freetds.conf nor its [global]
// can change the protocol version, encryption or character set.
struct TdsGlobal {
    std::mutex mutex;
    std::filesystem::path conf;
    std::string error;
    std::vector<std::string> sections;
};

TdsGlobal& tds_global() {
    static TdsGlobal* g = [] {
        auto* g = new TdsGlobal();
        // The variables db-lib honours after the file: a port or host from the
        // environment must not redirect a console, nor a dump file receive its login.
        for (const char* v : {"TDSVER", "TDSPORT", "TDSHOST", "TDSQUERY", "TDSDUMP", "TDSDUMPCONFIG", "FREETDS"})
            ::unsetenv(v);
        char tmpl[] = "/tmp/vornik-tds-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            g->error = "не удалось создать папку настроек FreeTDS";
            return g;
        }
        g->conf = std::filesystem::path(tmpl) / "freetds.conf";
        if (FILE* f = std::fopen(g->conf.c_str(), "w")) std::fclose(f);
        ::chmod(g->conf.c_str(), 0600);
        if (dbinit() == FAIL) g->error = "FreeTDS не запустился";
        dberrhandle(tds_on_error);
        dbmsghandle(tds_on_message);
        dbsetlogintime(30);
        std::string path = g->conf.string();
        dbsetifile(path.data());
        return g;
    }();
    return *g;
}

Result<std::string> tds_section_for(const std::string& host, std::uint16_t port) {
    auto& g = tds_global();
    if (!g.error.empty()) return fail(g.error);
    std::string name = fmt::format("vornik-{}-{}", host, port);
    std::lock_guard l(g.mutex);
    if (std::find(g.sections.begin(), g.sections.end(), name) == g.sections.end()) {
        std::string body = fmt::format(
            "[{}]\n\thost = {}\n\tport = {}\n\ttds version = 7.4\n\tencryption = require\n\tclient charset = UTF-8\n"
            "\tuse utf-16 = no\n",
            name, host, port);
        FILE* f = std::fopen(g.conf.c_str(), "a");
        if (!f) return fail("не удалось записать настройки FreeTDS");
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
        g.sections.push_back(name);
    }
    return name;
}

std::string tds_failure(TdsConnection::State& st, std::string_view fallback) {
    if (st.server_error) return fmt::format("SQL Server {}: {}", st.server_error->first, st.server_error->second);
    std::string text = st.client_error.empty() ? std::string(fallback) : st.client_error;
    // db-lib names the server as it was asked for: our section, which means nothing
    // to the user.
    if (!st.section.empty()) {
        std::string named = " (" + st.section + ")";
        for (auto at = text.find(named); at != std::string::npos; at = text.find(named)) text.erase(at, named.size());
    }
    return fmt::format("SQL Server: {}", text);
}

void tds_run(const std::shared_ptr<TdsConnection::State>& st) {
    tds_current = st.get();
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock l(st->mutex);
            st->wake.wait(l, [&] { return st->stopping || !st->jobs.empty(); });
            if (st->jobs.empty()) break;
            job = std::move(st->jobs.front());
            st->jobs.pop_front();
        }
        st->server_error.reset();
        st->client_error.clear();
        job();
    }
    DBPROCESS* proc = nullptr;
    {
        std::lock_guard l(st->mutex);
        proc = std::exchange(st->proc, nullptr);
    }
    if (proc) dbclose(proc);
    {
        std::lock_guard l(st->mutex);
        st->shut_fd.reset();
    }
    tds_current = nullptr;
}

std::shared_ptr<TdsConnection::State> tds_start_thread() {
    auto st = std::make_shared<TdsConnection::State>();
    std::thread([st] { tds_run(st); }).detach();
    return st;
}

// A job's outcome handed back to the awaiting task.
template <typename T>
struct TdsReply {
    std::mutex mutex;
    std::optional<T> value;
    AsyncNotify done;
    void set(T v) {
        {
            std::lock_guard l(mutex);
            value.emplace(std::move(v));
        }
        done.notify_all();
    }
};

template <typename T>
asio::awaitable<T> tds_await(const std::shared_ptr<TdsReply<T>>& reply) {
    while (true) {
        auto gen = reply->done.generation();
        {
            std::lock_guard l(reply->mutex);
            if (reply->value) co_return std::move(*reply->value);
        }
        co_await reply->done.async_wait(gen, asio::use_awaitable);
    }
}

// Shuts the socket when the task waiting for a job goes away before its answer.
struct TdsGiveUp {
    std::shared_ptr<TdsConnection::State> st;
    bool armed = true;
    ~TdsGiveUp() {
        if (armed && st) st->shut();
    }
};

std::optional<std::string> tds_cell(DBPROCESS* proc, int col) {
    BYTE* data = dbdata(proc, col);
    DBINT len = dbdatlen(proc, col);
    if (!data && len == 0) return std::nullopt;
    int type = dbcoltype(proc, col);
    auto bytes = std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(std::max<DBINT>(len, 0)));
    switch (type) {
    case SYBINT1: return std::to_string(*reinterpret_cast<const DBTINYINT*>(data));
    case SYBINT2: return std::to_string(*reinterpret_cast<const DBSMALLINT*>(data));
    case SYBINT4: return std::to_string(*reinterpret_cast<const DBINT*>(data));
    case SYBINT8: return std::to_string(*reinterpret_cast<const DBBIGINT*>(data));
    case SYBREAL: return tds_real_text(*reinterpret_cast<const DBREAL*>(data));
    case SYBFLT8: return tds_float_text(*reinterpret_cast<const DBFLT8*>(data));
    case SYBBIT:
    case SYBBITN: return std::string(*data ? "1" : "0");
    case SYBCHAR: case SYBVARCHAR: case SYBTEXT: case SYBNTEXT: case SYBNVARCHAR:
    case kTdsVarcharX: case kTdsCharX: case kTdsNvarcharX: case kTdsNcharX: case kTdsXml:
        return is_valid_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes);
    case kTdsUnique:
        if (len == 16) return tds_guid_text(std::span<const std::uint8_t, 16>(data, 16));
        break;
    case SYBBINARY: case SYBVARBINARY: case SYBIMAGE: case kTdsVarbinaryX: case kTdsBinaryX: case kTdsLongBinary:
        return tds_binary_text(bytes);
    case SYBDECIMAL:
    case SYBNUMERIC: {
        auto* n = reinterpret_cast<const DBNUMERIC*>(data);
        // db-lib keeps the sign in the first byte (1 = negative), then the value
        // big-endian in as many bytes as the precision needs.
        static constexpr int bytes_for[39] = {1,  2,  2,  3,  3,  4,  4,  4,  5,  5,  6,  6,  6,  7,  7,  8,  8,  9,  9,  9,
                                              10, 10, 11, 11, 11, 12, 12, 13, 13, 14, 14, 14, 15, 15, 16, 16, 16, 17, 17};
        int p = std::min<int>(n->precision, 38);
        return tds_decimal_text(n->array[0] == 1, std::span<const std::uint8_t>(n->array + 1, bytes_for[p] - 1),
                                n->scale);
    }
    case SYBDATETIME: {
        auto* dt = reinterpret_cast<const DBDATETIME*>(data);
        return tds_classic_datetime_text(dt->dtdays, dt->dttime);
    }
    case SYBDATETIME4: {
        auto* dt = reinterpret_cast<const DBDATETIME4*>(data);
        return tds_datetime_text(dt->days, static_cast<std::int64_t>(dt->minutes) * 60'000'000'000LL);
    }
    case SYBMSDATE: case SYBMSTIME: case SYBMSDATETIME2: case SYBMSDATETIMEOFFSET: {
        auto* dt = reinterpret_cast<const DBDATETIMEALL*>(data);
        auto ns = static_cast<std::int64_t>(dt->time) * 100;  // db-lib counts 100 ns
        if (type == SYBMSDATE) return tds_date_text(dt->date);
        if (type == SYBMSTIME) return tds_time_text(ns);
        if (type == SYBMSDATETIMEOFFSET) return tds_datetimeoffset_text(dt->date, ns, dt->offset);
        return tds_datetime_text(dt->date, ns);
    }
    default: break;
    }
    // Types outside the table (money, sql_variant, user types): db-lib's own text.
    std::string out(256 + static_cast<std::size_t>(std::max<DBINT>(len, 0)) * 2, '\0');
    DBINT n = dbconvert(proc, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(out.data()), static_cast<DBINT>(out.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return utf8_lossy(out);
}

Result<Json> tds_batch(TdsConnection::State& st, const std::string& text) {
    DBPROCESS* proc = st.proc;
    if (!proc || st.abandoned || dbdead(proc)) return fail("SQL Server: соединение закрыто");
    if (dbcmd(proc, text.c_str()) == FAIL || dbsqlexec(proc) == FAIL) return fail(tds_failure(st, "запрос не выполнен"));
    ResultShaper shaper(ResultShaper::AfterRefusal::TestEachRow);
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> cells;
    std::vector<CellView> views;
    RETCODE rc;
    while ((rc = dbresults(proc)) != NO_MORE_RESULTS) {
        if (rc == FAIL) return fail(tds_failure(st, "ответ не прочитан"));
        int ncols = dbnumcols(proc);
        if (ncols <= 0) continue;  // a statement without rows: no set, no count
        names.clear();
        for (int c = 1; c <= ncols; ++c) {
            const char* n = dbcolname(proc, c);
            names.push_back(n ? utf8_lossy(n) : std::string());
        }
        shaper.begin_set(names);
        STATUS row;
        while ((row = dbnextrow(proc)) != NO_MORE_ROWS) {
            if (row == FAIL) return fail(tds_failure(st, "строка не прочитана"));
            if (row != REG_ROW) continue;  // compute rows are not shown
            cells.clear();
            views.clear();
            for (int c = 1; c <= ncols; ++c) cells.push_back(tds_cell(proc, c));
            for (const auto& c : cells) views.push_back(c ? CellView(*c) : CellView());
            shaper.add_row(views);
        }
        shaper.close_open_set();
        if (st.server_error) return fail(tds_failure(st, ""));
    }
    if (st.server_error) return fail(tds_failure(st, ""));
    return shaper.build();
}

}  // namespace

TdsLogin::~TdsLogin() {
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

TdsConnection::~TdsConnection() {
    std::lock_guard l(m_state->mutex);
    m_state->stopping = true;
    m_state->wake.notify_one();
}

void TdsConnection::abandon() { m_state->shut(); }

asio::awaitable<Result<Json>> TdsConnection::query(const std::string& text_ref) {
    auto st = m_state;
    auto reply = std::make_shared<TdsReply<Result<Json>>>();
    auto text = std::make_shared<std::string>(text_ref);
    st->post([st, reply, text] { reply->set(tds_batch(*st, *text)); });
    TdsGiveUp guard{st};
    auto out = co_await tds_await(reply);
    guard.armed = false;
    co_return out;
}

asio::awaitable<Result<std::shared_ptr<TdsConnection>>> tds_connect(const TdsLogin& login_ref,
                                                                   std::chrono::milliseconds limit) {
    auto section = tds_section_for(login_ref.host, login_ref.port);
    if (!section) co_return fail(fmt::format("SQL Server: {}", section.error().message()));
    auto st = tds_start_thread();
    st->section = *section;
    auto reply = std::make_shared<TdsReply<Result<Unit>>>();
    struct Job {
        std::string server, user, password;
        std::optional<std::string> database;
        ~Job() {
            if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
        }
    };
    auto job = std::make_shared<Job>();
    job->server = *section;
    job->user = login_ref.user;
    job->password = login_ref.password;
    job->database = login_ref.database;
    st->post([st, reply, job] {
        LOGINREC* login = dblogin();
        if (!login) {
            reply->set(fail(tds_failure(*st, "не хватило памяти")));
            return;
        }
        DBSETLUSER(login, job->user.c_str());
        DBSETLPWD(login, job->password.c_str());
        DBSETLCHARSET(login, "UTF-8");
        DBSETLVERSION(login, DBVERSION_74);
        DBSETLENCRYPT(login, TRUE);
        if (job->database && !job->database->empty()) DBSETLDBNAME(login, job->database->c_str());
        DBPROCESS* proc = dbopen(login, job->server.c_str());
        dbloginfree(login);
        if (!proc) {
            reply->set(fail(tds_failure(*st, "вход не удался")));
            return;
        }
        {
            std::lock_guard l(st->mutex);
            st->proc = proc;
            st->shut_fd = Fd(::fcntl(DBIORDESC(proc), F_DUPFD_CLOEXEC, 0));
            if (st->abandoned && st->shut_fd) ::shutdown(st->shut_fd.get(), SHUT_RDWR);
        }
        reply->set(Unit{});
    });
    auto connection = std::make_shared<TdsConnection>(st);
    TdsGiveUp guard{st};
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto login_done = tds_await(reply);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(login_done) || std::move(expiry));
    if (raced.index() == 1)
        co_return fail(fmt::format("Сервер базы не ответил на вход за {} с",
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    auto& r = std::get<0>(raced);
    if (!r) co_return std::unexpected(std::move(r).error());
    guard.armed = false;
    co_return connection;
}

MssqlConsole::~MssqlConsole() { close(); }

asio::awaitable<Result<Json>> MssqlConsole::query(const std::string& text_ref) {
    std::string text = text_ref;
    auto permit = co_await m_gate.acquire();
    co_return co_await m_connection->query(text);
}

void MssqlConsole::close() {
    if (m_connection) m_connection->abandon();
    if (m_endpoint) m_endpoint->close();
}

asio::awaitable<Result<std::shared_ptr<Console>>> open_mssql_console_on(const std::shared_ptr<Endpoint>& endpoint_ref,
                                                                       const OpenRequest& request,
                                                                       std::chrono::milliseconds limit) {
    auto endpoint = endpoint_ref;
    TdsLogin login;
    login.host = "127.0.0.1";
    login.port = endpoint ? endpoint->port() : request.port;
    login.user = request.user && !request.user->empty() ? *request.user : "sa";
    login.password = request.password.value_or("");
    if (request.database && !request.database->empty()) login.database = request.database;
    auto conn = co_await tds_connect(login, limit);
    if (!conn) {
        if (endpoint) endpoint->close();
        co_return std::unexpected(std::move(conn).error());
    }
    co_return std::make_shared<MssqlConsole>(std::move(*conn), endpoint);
}

}  // namespace vornik::db
