#include "db/redis.hpp"

#include <hiredis/hiredis.h>

#include <charconv>
#include <new>
#include <utility>
#include <deque>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async_semaphore.hpp"
#include "core/cancel.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "ssh/client.hpp"
#include "ssh/connection.hpp"
#include "ssh/relay.hpp"

namespace vornik::db {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// hiredis reserves an array reply's element table as soon as it reads the count, and
// walks all of it when the reply is freed: a dozen bytes from the server would make it
// reserve gigabytes and stall for seconds. Counts past the bound end the connection.
thread_local bool t_array_refused = false;
// The budget of the reply being read on this thread: set around each call into the
// reader, which makes its objects through the functions below.
thread_local RedisReplyBudget* t_budget = nullptr;
redisReplyObjectFunctions g_default_functions{};

// One reply object (hiredis's struct and its allocation) plus `extra` bytes; false,
// and the budget marked, past either bound.
bool charge(std::uint64_t extra) {
    if (!t_budget) return true;
    t_budget->values += 1;
    t_budget->bytes += sizeof(redisReply) + 16 + extra;
    if (t_budget->values > kRedisMaxReplyValues || t_budget->bytes > kRedisMaxReplyBytes) t_budget->refused = true;
    return !t_budget->refused;
}

// A null object is the reader's out-of-memory error: the reply ends there.
void* create_bounded_array(const redisReadTask* task, int elements) {
    if (elements > 0 && static_cast<std::uint64_t>(elements) > kRedisMaxArrayElements) {
        t_array_refused = true;
        return nullptr;
    }
    // The element table is reserved as soon as the count is read.
    if (!charge(elements > 0 ? static_cast<std::uint64_t>(elements) * sizeof(redisReply*) : 0)) return nullptr;
    return g_default_functions.createArray(task, elements);
}
void* create_bounded_string(const redisReadTask* task, char* text, size_t len) {
    if (!charge(len + 1)) return nullptr;
    return g_default_functions.createString(task, text, len);
}
void* create_bounded_integer(const redisReadTask* task, long long value) {
    if (!charge(0)) return nullptr;
    return g_default_functions.createInteger(task, value);
}
void* create_bounded_nil(const redisReadTask* task) {
    if (!charge(0)) return nullptr;
    return g_default_functions.createNil(task);
}

redisReplyObjectFunctions* bounded_reply_functions() {
    static redisReplyObjectFunctions functions = [] {
        redisReader* probe = redisReaderCreate();
        if (!probe) throw std::bad_alloc();
        redisReplyObjectFunctions f = *probe->fn;
        redisReaderFree(probe);
        g_default_functions = f;
        f.createArray = create_bounded_array;
        f.createString = create_bounded_string;
        f.createInteger = create_bounded_integer;
        f.createNil = create_bounded_nil;
        return f;
    }();
    return &functions;
}

// What the reader holds of the reply in progress, and what a bulk string it is in
// the middle of has announced: hiredis keeps the item's type in its task stack and
// leaves its position at the length digits until the whole string has arrived.
std::uint64_t pending_bytes(const redisReader& r) {
    std::uint64_t held = r.len > r.pos ? r.len - r.pos : 0;
    if (r.ridx < 0 || r.ridx >= static_cast<int>(std::size(r.rstack)) || r.rstack[r.ridx].type != REDIS_REPLY_STRING)
        return held;
    std::uint64_t announced = 0;
    for (std::size_t i = r.pos; i < r.len && r.buf[i] >= '0' && r.buf[i] <= '9'; ++i) {
        announced = announced * 10 + static_cast<std::uint64_t>(r.buf[i] - '0');
        if (announced > kRedisMaxReplyBytes) break;
    }
    return std::max(held, announced);
}

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// One command waiting for its reply. Replies pair with waiters in order; one whose
// command gave up still takes (and drops) its own reply, so a late answer is never
// handed to the next command.
struct Waiter {
    std::mutex mutex;
    std::optional<Result<ReplyPtr>> reply;
    AsyncNotify notify;
};

struct RedisCore {
    std::unique_ptr<ssh::Channel> channel;
    redisReader* reader = create_redis_reader();
    std::mutex mutex;  // guards the queue and `dead`
    std::deque<std::shared_ptr<Waiter>> waiting;
    std::optional<std::string> dead;
    RedisReplyBudget budget;  // of the reply being read; the reading task's alone
    CancelSignal stop;
    CancelWatch stopped;

    explicit RedisCore(std::pair<CancelSignal, CancelWatch> s) : stop(std::move(s.first)), stopped(std::move(s.second)) {}
    ~RedisCore() {
        if (reader) redisReaderFree(reader);
    }

    void deliver(std::shared_ptr<Waiter> w, Result<ReplyPtr> r) {
        {
            std::lock_guard lock(w->mutex);
            w->reply = std::move(r);
        }
        w->notify.notify_all();
    }

    void fail_all(const std::string& why) {
        std::deque<std::shared_ptr<Waiter>> all;
        {
            std::lock_guard lock(mutex);
            if (!dead) dead = why;
            all.swap(waiting);
        }
        for (auto& w : all) deliver(w, fail(why));
    }
};

asio::awaitable<void> read_replies(RedisCore& core) {
    while (true) {
        auto read = core.channel->read_some();
        auto stop = ssh::until_done(core.stopped);
        auto got = co_await (std::move(read) || std::move(stop));
        if (got.index() == 1) {
            core.fail_all("Redis: соединение закрыто");
            co_return;
        }
        auto& data = std::get<0>(got);
        if (!data) {
            core.fail_all(fmt::format("Redis: {}", data.error().message()));
            co_return;
        }
        if (data->empty()) {
            core.fail_all("Redis: сервер закрыл соединение");
            co_return;
        }
        std::vector<redisReply*> replies;
        const bool read_on = redis_reader_take(*core.reader, *data, core.budget, replies);
        for (redisReply* raw : replies) {
            ReplyPtr reply(raw);
            std::shared_ptr<Waiter> w;
            {
                std::lock_guard lock(core.mutex);
                if (!core.waiting.empty()) {
                    w = std::move(core.waiting.front());
                    core.waiting.pop_front();
                }
            }
            if (w) core.deliver(w, std::move(reply));
        }
        if (!read_on) {
            // Nothing more is read: the rest of the reply stays with the channel's
            // window and the server, and every command from now on gets the text.
            core.fail_all(redis_reader_failure(*core.reader, core.budget));
            co_return;
        }
    }
}

// The first server error anywhere in the reply.
const redisReply* find_error(const redisReply& r) {
    if (r.type == REDIS_REPLY_ERROR) return &r;
    if (r.type == REDIS_REPLY_ARRAY) {
        for (std::size_t i = 0; i < r.elements; ++i) {
            if (r.element[i] == nullptr) continue;
            if (auto e = find_error(*r.element[i])) return e;
        }
    }
    return nullptr;
}

std::string_view reply_text(const redisReply& r) { return r.str ? std::string_view(r.str, r.len) : std::string_view(); }

asio::awaitable<void> wait_reply(Waiter& w) {
    while (true) {
        auto gen = w.notify.generation();
        {
            std::lock_guard lock(w.mutex);
            if (w.reply) co_return;
        }
        co_await w.notify.async_wait(gen, asio::use_awaitable);
    }
}

class RedisConsole final : public Console {
public:
    explicit RedisConsole(std::shared_ptr<RedisCore> core) : m_core(std::move(core)) {}
    ~RedisConsole() override { m_core->stop.cancel(); }

    // One command and its reply within the reply limit; server errors are failures.
    asio::awaitable<Result<ReplyPtr>> command(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        char* formatted = nullptr;
        int n = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lens.data());
        if (n < 0 || formatted == nullptr) co_return fail("Redis: не удалось собрать команду");
        std::string wire(formatted, static_cast<std::size_t>(n));
        redisFreeCommand(formatted);

        auto w = std::make_shared<Waiter>();
        {
            std::lock_guard lock(m_core->mutex);
            if (m_core->dead) co_return fail(*m_core->dead);
            m_core->waiting.push_back(w);
        }
        auto written = co_await m_core->channel->write_all(wire);
        if (!written) co_return fail(fmt::format("Redis: {}", written.error().message()));
        asio::steady_timer timer(co_await asio::this_coro::executor, kRedisReplyLimit);
        auto expiry = timer.async_wait(asio::use_awaitable);
        auto reply = wait_reply(*w);
        auto first = co_await (std::move(reply) || std::move(expiry));
        if (first.index() == 1) co_return fail("Redis: ответ не пришёл за 0,5 с");
        Result<ReplyPtr> got = fail("");
        {
            std::lock_guard lock(w->mutex);
            got = std::move(*w->reply);
        }
        if (!got) co_return got;
        if (auto e = find_error(**got)) co_return fail(fmt::format("Redis: {}", utf8_lossy(reply_text(*e))));
        co_return got;
    }

    asio::awaitable<Result<Json>> query(const std::string& text) override {
        auto args = tokenize_redis_command(text);
        if (args.empty()) co_return fail("Пустая команда");
        Result<ReplyPtr> reply = fail("");
        {
            auto acquire = m_gate.acquire();
            auto permit = co_await std::move(acquire);
            auto send = command(args);
            reply = co_await std::move(send);
        }
        if (!reply) co_return std::unexpected(reply.error());
        const redisReply& r = **reply;
        ResultShaper shaper;
        shaper.begin_set({"значение"});
        std::vector<const redisReply*> elements;
        if (r.type == REDIS_REPLY_ARRAY) {
            for (std::size_t i = 0; i < r.elements; ++i) elements.push_back(r.element[i]);
        } else {
            elements.push_back(&r);
        }
        // Redis rows: the first element over a bound ends the taking.
        ResultSet set;
        set.columns = {"значение"};
        RunningTotals totals;
        for (const redisReply* e : elements) {
            Json cell = e ? redis_value_to_json(*e) : Json(nullptr);
            std::uint64_t size = 0;
            if (cell.is_string() && !cell.get_ref<const std::string&>().empty()) {
                size = cell.get_ref<const std::string&>().size();
                cell = cell_text(set, cell.get_ref<const std::string&>());
            }
            if (!totals.take(size)) {
                set.truncated = true;
                break;
            }
            set.rows.push_back(Json{{"значение", std::move(cell)}});
        }
        co_return build_query_result({set}, 0);
    }

    void close() override { m_core->stop.cancel(); }

    // Set-up on the new connection: AUTH, then SELECT.
    asio::awaitable<Result<Unit>> set_up(const OpenRequest& r) {
        if (r.password && !r.password->empty()) {
            std::vector<std::string> auth{"AUTH"};
            if (r.user && !r.user->empty()) auth.push_back(*r.user);
            auth.push_back(*r.password);
            auto a = command(auth);
            auto done = co_await std::move(a);
            if (!done) co_return std::unexpected(done.error());
        }
        const std::int64_t db = redis_database_number(r.database);
        if (db != 0) {
            std::vector<std::string> select{"SELECT", std::to_string(db)};
            auto s = command(select);
            auto done = co_await std::move(s);
            if (!done) co_return std::unexpected(done.error());
        }
        co_return Unit{};
    }

private:
    std::shared_ptr<RedisCore> m_core;
    AsyncSemaphore m_gate{1};
};

bool white(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one character at `i` (a stray byte counts as itself).
char32_t char_at(std::string_view s, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    len = 1;
    if (c < 0x80) return c;
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (n == 1 || i + static_cast<std::size_t>(n) > s.size()) return c;
    char32_t cp = c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = static_cast<std::size_t>(n);
    return cp;
}

std::string escaped_simple(std::string_view raw) {
    // A server's simple text is not promised to be UTF-8; a cell and a message must be.
    const std::string s = utf8_lossy(raw);
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
    return out + "\"";
}

}  // namespace

std::vector<std::string> tokenize_redis_command(std::string_view text) {
    // Trim Unicode white space at both ends.
    std::vector<std::pair<char32_t, std::string_view>> chars;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        char32_t cp = char_at(text, i, len);
        chars.emplace_back(cp, text.substr(i, len));
        i += len;
    }
    std::size_t b = 0, e = chars.size();
    while (b < e && white(chars[b].first)) ++b;
    while (e > b && white(chars[e - 1].first)) --e;
    std::vector<std::string> out;
    std::string cur;
    bool present = false;
    char32_t quote = 0;
    for (std::size_t i = b; i < e; ++i) {
        char32_t c = chars[i].first;
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
            present = true;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (quote == 0 && white(c)) {
            if (present || !cur.empty()) out.push_back(std::move(cur));
            cur.clear();
            present = false;
        } else {
            cur.append(chars[i].second);
        }
    }
    if (present || !cur.empty()) out.push_back(std::move(cur));
    return out;
}

redisReader* create_redis_reader() {
    redisReader* reader = redisReaderCreate();
    if (reader) reader->fn = bounded_reply_functions();
    return reader;
}

bool redis_reader_take(redisReader& reader, std::string_view data, RedisReplyBudget& budget,
                       std::vector<redisReply*>& replies) {
    if (budget.refused) return false;
    if (redisReaderFeed(&reader, data.data(), data.size()) != REDIS_OK) return false;
    struct Current {
        explicit Current(RedisReplyBudget& b) { t_budget = &b; }
        ~Current() { t_budget = nullptr; }
    } current(budget);
    while (true) {
        void* raw = nullptr;
        if (redisReaderGetReply(&reader, &raw) != REDIS_OK) return false;
        if (raw == nullptr) break;
        replies.push_back(static_cast<redisReply*>(raw));
        budget = RedisReplyBudget{};
    }
    if (budget.bytes + pending_bytes(reader) > kRedisMaxReplyBytes) budget.refused = true;
    return !budget.refused;
}

std::string redis_reader_failure(const redisReader& reader, const RedisReplyBudget& budget) {
    if (std::exchange(t_array_refused, false))
        return fmt::format("Redis: сервер прислал массив больше {} элементов - соединение закрыто", kRedisMaxArrayElements);
    if (budget.refused)
        return fmt::format("Redis: ответ сервера больше {} МиБ или {} значений - соединение закрыто",
                           kRedisMaxReplyBytes >> 20, kRedisMaxReplyValues);
    return fmt::format("Redis: {}", reader.errstr);
}

std::string redis_text_form(const redisReply& r) {
    switch (r.type) {
        case REDIS_REPLY_NIL: return "nil";
        case REDIS_REPLY_INTEGER: return fmt::format("int({})", r.integer);
        case REDIS_REPLY_STRING: {
            auto t = reply_text(r);
            if (is_valid_utf8(t)) return fmt::format("bulk-string('{}')", t);
            std::string bytes;
            for (std::size_t i = 0; i < t.size(); ++i) {
                if (i) bytes += ", ";
                bytes += std::to_string(static_cast<unsigned char>(t[i]));
            }
            return fmt::format("binary-data([{}])", bytes);
        }
        case REDIS_REPLY_STATUS: {
            auto t = reply_text(r);
            if (t == "OK") return "ok";
            return fmt::format("simple-string({})", escaped_simple(t));
        }
        case REDIS_REPLY_ARRAY: {
            std::string inner;
            for (std::size_t i = 0; i < r.elements; ++i) {
                if (i) inner += ", ";
                inner += r.element[i] ? redis_text_form(*r.element[i]) : std::string("nil");
            }
            return fmt::format("array([{}])", inner);
        }
        case REDIS_REPLY_ERROR: return fmt::format("error({})", escaped_simple(reply_text(r)));
        default: return "?";
    }
}

Json redis_value_to_json(const redisReply& r) {
    switch (r.type) {
        case REDIS_REPLY_NIL: return Json(nullptr);
        case REDIS_REPLY_INTEGER: return Json(static_cast<std::int64_t>(r.integer));
        case REDIS_REPLY_STRING: return Json(utf8_lossy(reply_text(r)));
        case REDIS_REPLY_STATUS: {
            auto t = reply_text(r);
            return Json(t == "OK" ? std::string("OK") : utf8_lossy(t));
        }
        default: return Json(redis_text_form(r));
    }
}

std::int64_t redis_database_number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return 0;
    std::string_view s = *text;
    if (s.front() == '+') s.remove_prefix(1);
    std::int64_t n = 0;
    if (s.empty() || s.front() == '+') return 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return n;
}

asio::awaitable<Result<std::shared_ptr<Console>>> open_redis(const OpenRequest& request) {
    auto open = open_db_channel(*request.connection, request.host, request.port);
    auto channel = co_await std::move(open);
    if (!channel) co_return std::unexpected(channel.error());
    auto core = std::make_shared<RedisCore>(CancelSignal::create());
    core->channel = std::move(*channel);
    Runtime::instance().spawn([core]() { return read_replies(*core); });
    auto console = std::make_shared<RedisConsole>(core);
    auto setup = console->set_up(request);
    auto ready = co_await std::move(setup);
    if (!ready) co_return std::unexpected(ready.error());
    co_return std::shared_ptr<Console>(console);
}

}  // namespace vornik::db
