// The peer and a client on a loopback socket to it, shared by the MongoDB unit tests.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.hpp"
#include "harness/mongo_peer.hpp"
#include "mongo/scram.hpp"
#include "mongo/shell_parser.hpp"
#include "mongo/wire.hpp"
#include "support/run_co.hpp"

namespace vornik::test {

inline std::unique_ptr<mongo::MongoStream> peer_stream(const MongoPeer& peer) {
    boost::asio::ip::tcp::socket s(Runtime::instance().io());
    s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(peer.port())});
    return db::mysql_tcp_stream(std::move(s));
}

inline Result<mongo::MongoClient> peer_login(const MongoPeer& peer, const std::string& user, const std::string& password,
                                             const std::string& db = "") {
    auto stream = peer_stream(peer);
    return run_co(mongo::connect_mongo(stream, user, password, db));
}

// A document written in shell notation (NumberLong for Int64), for expected values.
inline mongo::Document shell_doc(std::string_view text) {
    mongo::ShellParser p(text);
    auto d = p.parse_document();
    if (!d) throw std::runtime_error(d.error().message());
    return *d;
}

inline mongo::Value shell_value(std::string_view text) {
    mongo::ShellParser p(text);
    p.skip_whitespace();
    auto v = p.parse_value();
    if (!v) throw std::runtime_error(v.error().message());
    return *v;
}

}  // namespace vornik::test
