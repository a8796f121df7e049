#include "db/mysql_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vornik::db {

namespace asio = boost::asio;

namespace {

class MysqlChannelStream final : public MysqlStream {
public:
    explicit MysqlChannelStream(std::unique_ptr<ssh::Channel> channel) : m_channel(std::move(channel)) {
        // Result sets are read as fast as they come; the small terminal window would
        // stall a large answer on every round trip.
        m_channel->set_receive_window(ssh::SshLoop::kBulkWindow);
    }
    asio::awaitable<Result<std::string>> read_some() override { co_return co_await m_channel->read_some(); }
    asio::awaitable<Result<Unit>> write_all(std::string_view data) override {
        co_return co_await m_channel->write_all(data);
    }

private:
    std::unique_ptr<ssh::Channel> m_channel;
};

class MysqlTcpStream final : public MysqlStream {
public:
    explicit MysqlTcpStream(asio::ip::tcp::socket socket) : m_socket(std::move(socket)) {}
    asio::awaitable<Result<std::string>> read_some() override {
        std::string buf(64 * 1024, '\0');
        auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::string();
        if (ec) co_return fail(ec.message());
        buf.resize(n);
        co_return buf;
    }
    asio::awaitable<Result<Unit>> write_all(std::string_view data_view) override {
        std::string data(data_view);  // the view may be the caller's temporary
        auto [ec, n] = co_await asio::async_write(m_socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return fail(ec.message());
        co_return Unit{};
    }

private:
    asio::ip::tcp::socket m_socket;
};

}  // namespace

std::unique_ptr<MysqlStream> mysql_channel_stream(std::unique_ptr<ssh::Channel> channel) {
    return std::make_unique<MysqlChannelStream>(std::move(channel));
}

std::unique_ptr<MysqlStream> mysql_tcp_stream(asio::ip::tcp::socket socket) {
    return std::make_unique<MysqlTcpStream>(std::move(socket));
}

}  // namespace vornik::db
