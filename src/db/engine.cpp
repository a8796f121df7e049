#include "db/engine.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ssh/client.hpp"
#include "ssh/connection.hpp"

namespace vornik::db {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct KindEntry {
    DbKind kind;
    const char* name;
    std::uint16_t port;
};

constexpr std::array<KindEntry, 6> kKinds{{
    {DbKind::Postgres, "postgres", 5432},
    {DbKind::Mysql, "mysql", 3306},
    {DbKind::Mssql, "mssql", 1433},
    {DbKind::Sqlite, "sqlite", 0},
    {DbKind::Mongo, "mongo", 27017},
    {DbKind::Redis, "redis", 6379},
}};

}  // namespace

const char* kind_name(DbKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

std::optional<DbKind> kind_from_name(std::string_view name) {
    for (const auto& k : kKinds) {
        if (name == k.name) return k.kind;
    }
    return std::nullopt;
}

std::uint16_t default_port(DbKind kind) { return kKinds[static_cast<std::size_t>(kind)].port; }

asio::awaitable<Result<std::unique_ptr<ssh::Channel>>> open_db_channel(ssh::SshConnection& connection,
                                                                     const std::string& host, std::uint16_t port) {
    auto client = connection.client;
    if (!client) co_return fail("Сессия не подключена");
    auto open = ssh::open_direct_tcpip(*client, host, port);
    co_return co_await std::move(open);
}

asio::awaitable<Result<std::shared_ptr<Console>>> with_login_limit(asio::awaitable<Result<std::shared_ptr<Console>>>& login,
                                                                   std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(login) || std::move(expiry));
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return fail(fmt::format("Сервер базы не ответил на вход за {} с",
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

}  // namespace vornik::db
