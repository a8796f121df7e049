#include "db/postgres.hpp"

#include <fcntl.h>

#include <libpq-fe.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async_semaphore.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "db/endpoint.hpp"
#include "ssh/connection.hpp"

namespace vornik::db {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kCancelLimit{5};

constexpr const char* kUnconfirmedStopText =
    "Остановка прошлого запроса не подтвердилась за 5 с - соединение с базой закрыто, подключитесь заново";

// True when the text is one statement: no ';' before its trailing ones. A ';' inside a
// literal or a comment counts as well; such a text is read to its end.
bool one_statement(std::string_view text) {
    const auto last = text.find_last_not_of(" \t\r\n\f\v;");
    return last == std::string_view::npos || text.substr(0, last + 1).find(';') == std::string_view::npos;
}

void ignore_notice(void*, const char*) {}

std::string trim_copy(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
    return std::string(s);
}

bool sqlstate_like(std::string_view s) {
    if (s.size() != 5) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

std::uint64_t command_count(PGresult* res) {
    const char* t = PQcmdTuples(res);
    std::uint64_t n = 0;
    if (t != nullptr) std::from_chars(t, t + std::strlen(t), n);
    return n;
}

std::string result_error(PGresult* res) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (state != nullptr && primary != nullptr) return fmt::format("{}: {}", state, primary);
    return describe_libpq_failure(PQresultErrorMessage(res));
}

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

class PostgresConsole final : public Console, public std::enable_shared_from_this<PostgresConsole> {
public:
    PostgresConsole() = default;
    ~PostgresConsole() override {
        boost::system::error_code ec;
        if (m_socket) m_socket->close(ec);
        if (m_cancel) PQfreeCancel(m_cancel);
        if (m_conn) PQfinish(m_conn);
        if (m_endpoint) m_endpoint->close();
    }

    // Logs in through the endpoint; fails with the console's text.
    asio::awaitable<Result<Unit>> connect(const OpenRequest& r) {
        auto endpoint = open_unix_endpoint(r.connection, r.host, r.port);
        if (!endpoint) co_return std::unexpected(endpoint.error());
        m_endpoint = *endpoint;
        const std::string port = std::to_string(r.port);
        std::vector<const char*> keys{"host", "port", "user", "sslmode", "gssencmode", "passfile", "client_encoding"};
        const std::string user = r.user.value_or("postgres");
        // No password file is ever read: the name points into our private folder,
        // where nothing of that name exists (/dev/null would make libpq warn on
        // standard error for every login without a password).
        const std::string no_passfile = m_endpoint->socket_folder() + "/.no-passfile";
        std::vector<const char*> values{m_endpoint->socket_folder().c_str(), port.c_str(), user.c_str(), "disable",
                                        "disable", no_passfile.c_str(), "UTF8"};
        if (r.password && !r.password->empty()) {
            keys.push_back("password");
            values.push_back(r.password->c_str());
        }
        if (r.database && !r.database->empty()) {
            keys.push_back("dbname");
            values.push_back(r.database->c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        m_conn = PQconnectStartParams(keys.data(), values.data(), 0);
        if (m_conn == nullptr) co_return fail("PostgreSQL: не хватило памяти для соединения");
        PQsetNoticeProcessor(m_conn, ignore_notice, nullptr);
        // Verbose errors carry the SQLSTATE of a refused login.
        PQsetErrorVerbosity(m_conn, PQERRORS_VERBOSE);
        if (PQstatus(m_conn) == CONNECTION_BAD) co_return fail(describe_libpq_failure(PQerrorMessage(m_conn)));
        PostgresPollingStatusType st = PGRES_POLLING_WRITING;
        while (st != PGRES_POLLING_OK) {
            if (st == PGRES_POLLING_FAILED) {
                // A channel the SSH server refused reads to libpq as a closed connection.
                if (auto refused = m_endpoint->refusal(); !refused.empty()) co_return fail(refused);
                co_return fail(describe_libpq_failure(PQerrorMessage(m_conn)));
            }
            VORNIK_CO_TRY(attach_socket());
            auto wait = m_socket->async_wait(st == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                                          : asio::posix::descriptor_base::wait_write,
                                             asio::use_awaitable);
            co_await std::move(wait);
            st = PQconnectPoll(m_conn);
        }
        PQsetErrorVerbosity(m_conn, PQERRORS_DEFAULT);
        if (PQsetnonblocking(m_conn, 1) != 0) co_return fail(describe_libpq_failure(PQerrorMessage(m_conn)));
        VORNIK_CO_TRY(attach_socket());
        m_cancel = PQgetCancel(m_conn);
        // The endpoint's next connection is a cancel request: its channel is opened
        // now, so a stop reaches the server without that channel's round trip and
        // the server's start of a connection, which on a busy machine took longer
        // than the rows the stop was for.
        m_endpoint->open_ahead();
        co_return Unit{};
    }

    asio::awaitable<Result<Json>> query(const std::string& text) override {
        auto acquire = m_gate.acquire();
        auto permit = co_await std::move(acquire);
        // A cancel request still on its way would stop this statement instead of the
        // one it was meant for: the server takes it for whatever its backend runs.
        auto settle = settle_cancels();
        co_await std::move(settle);
        if (m_broken) co_return fail(kUnconfirmedStopText);
        // The last stop took the channel opened ahead, or the server ended it: its
        // successor opens beside this statement.
        m_endpoint->open_ahead();
        auto run = run_query(text, permit);
        co_return co_await std::move(run);
    }

    bool cancel_asks_server() const override { return true; }

    asio::awaitable<void> request_cancel() override {
        auto job = start_cancel();
        if (!job) co_return;
        auto waited = await_cancel(job);
        co_await std::move(waited);
    }

    void close() override {
        if (m_endpoint) m_endpoint->close();
    }

    // The statement limit after login; its outcome is ignored.
    asio::awaitable<void> set_statement_limit() {
        const std::string limit = "SET statement_timeout = 28000";  // outlives the lazily started query
        auto q = query(limit);
        (void)co_await std::move(q);
    }

private:
    // One PQcancel on the blocking pool (it blocks), through the endpoint on a new
    // channel; the job keeps the console alive until it returns.
    struct CancelJob {
        std::shared_ptr<PostgresConsole> self;
        std::chrono::steady_clock::time_point limit = std::chrono::steady_clock::now() + kCancelLimit;
        std::mutex mutex;
        bool done = false;
        AsyncNotify notify;
    };

    // Every cancel is remembered until a statement after it has seen it settled.
    std::shared_ptr<CancelJob> start_cancel() {
        if (m_cancel == nullptr) return nullptr;
        auto job = std::make_shared<CancelJob>();
        job->self = shared_from_this();
        {
            std::lock_guard lock(m_cancels_mutex);
            m_cancels.push_back(job);
        }
        asio::post(Runtime::instance().blocking_pool(), [job]() {
            char err[256];
            PQcancel(job->self->m_cancel, err, sizeof err);
            {
                std::lock_guard lock(job->mutex);
                job->done = true;
            }
            job->notify.notify_all();
        });
        return job;
    }

    // Until the cancel was delivered (PQcancel returns once the server has signalled
    // the backend and closed) or 5 s passed.
    // The job by reference (the caller keeps it): GCC 12 may destroy a class-type
    // coroutine parameter passed by value twice.
    static asio::awaitable<void> await_cancel(const std::shared_ptr<CancelJob>& job) {
        asio::steady_timer timer(co_await asio::this_coro::executor, job->limit);
        auto expiry = timer.async_wait(asio::use_awaitable);
        auto finished = [](CancelJob& j) -> asio::awaitable<void> {
            while (true) {
                auto gen = j.notify.generation();
                {
                    std::lock_guard lock(j.mutex);
                    if (j.done) co_return;
                }
                co_await j.notify.async_wait(gen, asio::use_awaitable);
            }
        };
        auto waiting = finished(*job);
        try {
            co_await (std::move(waiting) || std::move(expiry));
        } catch (const std::exception&) {
        }
    }

    static bool cancel_done(CancelJob& job) {
        std::lock_guard lock(job.mutex);
        return job.done;
    }

    // Waits for the cancels sent so far. PQcancel returns once the server has
    // signalled the backend, and a signal that arrives while the backend waits for a
    // statement is dropped, so after this no cancel can reach a statement sent later.
    // A cancel not through within its limit may still arrive at any time: the
    // connection is closed instead.
    asio::awaitable<void> settle_cancels() {
        std::vector<std::shared_ptr<CancelJob>> jobs;
        {
            std::lock_guard lock(m_cancels_mutex);
            jobs.swap(m_cancels);
        }
        for (const auto& job : jobs) {
            if (!cancel_done(*job)) {
                auto waited = await_cancel(job);
                co_await std::move(waited);
            }
            if (!cancel_done(*job) && !m_broken) {
                m_broken = true;
                if (m_endpoint) m_endpoint->close();
            }
        }
    }

    Result<Unit> attach_socket() {
        int fd = PQsocket(m_conn);
        if (fd < 0) return fail(describe_libpq_failure(PQerrorMessage(m_conn)));
        if (m_socket && fd == m_fd) return Unit{};
        boost::system::error_code ec;
        if (m_socket) m_socket->close(ec);
        // A duplicate of libpq's socket for the waits (libpq closes its own); never
        // inherited by a child process.
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return fail("PostgreSQL: сокет соединения недоступен");
        m_socket.emplace(Runtime::instance().io());
        m_socket->assign(copy, ec);
        m_fd = fd;
        if (ec) return fail("PostgreSQL: сокет соединения недоступен");
        return Unit{};
    }

    asio::awaitable<void> wait_readable() {
        auto w = m_socket->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        co_await std::move(w);
    }

    Result<Unit> lost() { return fail(describe_libpq_failure(PQerrorMessage(m_conn))); }

    // Sends what libpq holds, reading meanwhile so the server never stalls on us.
    asio::awaitable<Result<Unit>> flush_all() {
        while (true) {
            int f = PQflush(m_conn);
            if (f == 0) co_return Unit{};
            if (f < 0) co_return lost();
            auto w = m_socket->async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
            co_await std::move(w);
            if (PQconsumeInput(m_conn) == 0) co_return lost();
        }
    }

    // The next result, waiting for the socket while libpq is busy.
    asio::awaitable<Result<ResultPtr>> next_result() {
        while (PQisBusy(m_conn)) {
            auto w = wait_readable();
            co_await std::move(w);
            if (PQconsumeInput(m_conn) == 0) co_return std::unexpected(lost().error());
        }
        co_return ResultPtr(PQgetResult(m_conn));
    }

    // COPY TO STDOUT: its data is read and dropped until the server ends it.
    asio::awaitable<Result<Unit>> drain_copy_out() {
        while (true) {
            char* buf = nullptr;
            int n = PQgetCopyData(m_conn, &buf, 1);
            if (buf != nullptr) PQfreemem(buf);
            if (n > 0) continue;
            if (n == -1) co_return Unit{};
            if (n == -2) co_return lost();
            auto w = wait_readable();
            co_await std::move(w);
            if (PQconsumeInput(m_conn) == 0) co_return lost();
        }
    }

    // The working state of one query text.
    struct Reading {
        ResultShaper shaper{ResultShaper::AfterRefusal::TestEachRow};
        std::optional<std::string> error;
        bool set_open = false;  // a set of the current statement exists
        std::vector<CellView> cells;
        // A cancel would undo nothing but the statement being read: the console was
        // in no transaction block and no earlier statement of the text has ended (the
        // statements of one text share one implicit transaction).
        bool may_stop = false;
        std::shared_ptr<CancelJob> stop;  // sent once the bounds refused a row
        bool stopping_set = false;        // the stopped statement has not ended yet
        std::uint64_t read_at_stop = 0;
    };

    // Everything of one result but COPY, which needs the connection's own waits.
    void take_result(PGresult* res, Reading& r) {
        const ExecStatusType st = PQresultStatus(res);
        if (st == PGRES_FATAL_ERROR) {
            const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            if (r.stop && !r.error && state != nullptr && std::string_view(state) == "57014") {
                // Our own stop: the rows kept so far are the answer, counted as read.
                if (r.stopping_set) r.shaper.finish_set(r.read_at_stop);
                r.stopping_set = false;
                r.set_open = false;
                return;
            }
            if (!r.error) r.error = result_error(res);
            return;
        }
        if (r.error) return;  // the rest of the answer is read and dropped
        if (r.stopping_set) {
            // Rows already on their way when the cancel went out, or the statement's
            // end when it finished first.
            if (st != PGRES_SINGLE_TUPLE) {
                r.shaper.finish_set(r.read_at_stop);
                r.stopping_set = false;
                r.set_open = false;
            }
            return;
        }
        if (st == PGRES_SINGLE_TUPLE) {
            const int nf = PQnfields(res);
            if (!r.set_open) {
                r.shaper.begin_set(field_names(res));
                r.set_open = true;
            }
            r.cells.assign(static_cast<std::size_t>(nf), std::nullopt);
            for (int i = 0; i < nf; ++i) {
                if (!PQgetisnull(res, 0, i))
                    r.cells[static_cast<std::size_t>(i)] =
                        std::string_view(PQgetvalue(res, 0, i), static_cast<std::size_t>(PQgetlength(res, 0, i)));
            }
            r.shaper.add_row(r.cells);
            if (r.may_stop && !r.stop && r.shaper.bounds_reached() && r.shaper.finished_sets() == 0) {
                r.stop = start_cancel();
                if (r.stop) {
                    r.stopping_set = true;
                    r.read_at_stop = r.shaper.open_rows_read();
                }
                // The kept rows are shaped while the cancel is on its way.
                r.shaper.shape_pending();
            }
        } else if (st == PGRES_TUPLES_OK) {
            if (!r.set_open) r.shaper.begin_set(field_names(res));
            r.shaper.finish_set(command_count(res));
            r.set_open = false;
        } else if (st == PGRES_COMMAND_OK) {
            if (r.set_open) r.shaper.close_open_set();
            r.shaper.finish_set(command_count(res));
            r.set_open = false;
        }
    }

    static std::vector<std::string> field_names(PGresult* res) {
        std::vector<std::string> names;
        for (int i = 0; i < PQnfields(res); ++i) names.emplace_back(PQfname(res, i));
        return names;
    }

    // What is left of a stopped statement's answer, read and dropped after the kept
    // rows went out; the permit keeps the console's next statement waiting meanwhile.
    struct Leftover {
        std::shared_ptr<PostgresConsole> self;
        AsyncSemaphore::Permit permit;
    };

    asio::awaitable<void> read_leftover() {
        try {
            while (true) {
                auto next = next_result();
                auto got = co_await std::move(next);
                if (!got || *got == nullptr) break;
                const ExecStatusType st = PQresultStatus(got->get());
                if (st == PGRES_COPY_OUT) {
                    auto d = drain_copy_out();
                    if (!co_await std::move(d)) break;
                } else if (st == PGRES_COPY_IN) {
                    PQputCopyEnd(m_conn, "COPY в консоли не поддерживается");
                    auto f = flush_all();
                    if (!co_await std::move(f)) break;
                } else if (st == PGRES_COPY_BOTH) {
                    break;
                }
            }
        } catch (const std::exception&) {
            // The connection went away (console closed): its next query says so.
        }
        // The stop took the channel opened ahead; the next one opens now, before the
        // console's next statement.
        m_endpoint->open_ahead();
    }

    void read_leftover_later(AsyncSemaphore::Permit& permit) {
        auto left = std::make_shared<Leftover>(Leftover{shared_from_this(), std::move(permit)});
        // The closure keeps the console and the permit until the reading ends.
        Runtime::instance().spawn([left]() { return left->self->read_leftover(); });
    }

    asio::awaitable<Result<Json>> run_query(const std::string& text, AsyncSemaphore::Permit& permit) {
        if (PQstatus(m_conn) != CONNECTION_OK) co_return fail("Соединение с PostgreSQL оборвалось");
        const bool idle_before = PQtransactionStatus(m_conn) == PQTRANS_IDLE;
        if (PQsendQuery(m_conn, text.c_str()) == 0) co_return fail(describe_libpq_failure(PQerrorMessage(m_conn)));
        PQsetSingleRowMode(m_conn);
        auto flushed = flush_all();
        auto flush_outcome = co_await std::move(flushed);
        if (!flush_outcome) co_return std::unexpected(flush_outcome.error());

        Reading r;
        r.may_stop = idle_before;
        // In a text of one statement the kept rows are the whole answer once the
        // cancel is on its way: they go out at once, and the rest of the answer (rows
        // already sent, the cancel's error) is read after them.
        const bool single = one_statement(text);
        // Shaping lags behind the server: rows are only counted as they come, so that
        // the first refused one is met as soon as it is read.
        if (r.may_stop) r.shaper.defer_shaping();
        bool copy_seen = false;
        while (true) {
            auto next = next_result();
            auto got = co_await std::move(next);
            if (!got) co_return std::unexpected(got.error());
            PGresult* res = got->get();
            if (res == nullptr) break;
            const ExecStatusType st = PQresultStatus(res);
            if (st == PGRES_COPY_IN) {
                // COPY FROM STDIN would wait for our data for ever: end it at once.
                copy_seen = true;
                PQputCopyEnd(m_conn, "COPY в консоли не поддерживается");
                auto f = flush_all();
                auto ended = co_await std::move(f);
                if (!ended) co_return std::unexpected(ended.error());
            } else if (st == PGRES_COPY_OUT) {
                copy_seen = true;
                auto d = drain_copy_out();
                auto drained = co_await std::move(d);
                if (!drained) co_return std::unexpected(drained.error());
            } else if (st == PGRES_COPY_BOTH) {
                co_return fail("COPY в консоли не поддерживается");
            } else if (!copy_seen) {
                take_result(res, r);
                if (single && r.stop && r.stopping_set && !r.error) {
                    r.shaper.finish_set(r.read_at_stop);
                    Json answer = r.shaper.build();
                    read_leftover_later(permit);
                    co_return answer;
                }
            }
        }
        if (copy_seen) co_return fail("COPY в консоли не поддерживается");
        if (r.error) co_return fail(*r.error);
        co_return r.shaper.build();
    }

    std::shared_ptr<Endpoint> m_endpoint;
    PGconn* m_conn = nullptr;
    PGcancel* m_cancel = nullptr;
    std::optional<asio::posix::stream_descriptor> m_socket;
    int m_fd = -1;
    AsyncSemaphore m_gate{1};
    std::mutex m_cancels_mutex;
    std::vector<std::shared_ptr<CancelJob>> m_cancels;  // not yet seen settled
    bool m_broken = false;  // under the gate: a cancel was not confirmed in time
};

}  // namespace

std::string describe_libpq_failure(std::string_view message) {
    // A server report in verbose form: "FATAL:  28P01: password authentication failed ...".
    for (std::string_view level : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
        auto at = message.find(level);
        if (at == std::string_view::npos) continue;
        std::string_view rest = message.substr(at + level.size());
        auto line_end = rest.find('\n');
        std::string_view line = rest.substr(0, line_end);
        if (line.size() > 7 && line[5] == ':' && line[6] == ' ' && sqlstate_like(line.substr(0, 5)))
            return fmt::format("{}: {}", line.substr(0, 5), trim_copy(line.substr(7)));
        return trim_copy(line);
    }
    // libpq's own words, without the private socket it was given: it names the path
    // as 'connection to server on socket "…" failed: '.
    std::string out(message);
    const std::string_view lead = "connection to server on socket \"";
    for (auto at = out.find(lead); at != std::string::npos; at = out.find(lead)) {
        auto close = out.find("\" failed: ", at + lead.size());
        if (close == std::string::npos) {
            auto q = out.find('"', at + lead.size());
            out.erase(at, q == std::string::npos ? std::string::npos : q + 1 - at);
            continue;
        }
        out.erase(at, close + 10 - at);
    }
    std::string trimmed = trim_copy(out);
    if (trimmed.empty()) return "PostgreSQL: соединение не удалось";
    return "PostgreSQL: " + trimmed;
}

asio::awaitable<Result<std::shared_ptr<Console>>> open_postgres(const OpenRequest& request) {
    // libpq would put the local account in place of an empty name; the server's own
    // refusal is what an empty name gets anywhere else.
    if (request.user && request.user->empty())
        co_return fail("28000: no PostgreSQL user name specified in startup packet");
    auto console = std::make_shared<PostgresConsole>();
    auto connect = console->connect(request);
    auto connected = co_await std::move(connect);
    if (!connected) co_return std::unexpected(connected.error());
    auto limit = console->set_statement_limit();
    co_await std::move(limit);
    co_return std::shared_ptr<Console>(console);
}

}  // namespace vornik::db
