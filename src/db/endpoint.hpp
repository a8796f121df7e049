// Local endpoints for database client libraries that insist on their own socket:
// each admitted connection gets a new channel to the database (`open_db_channel`) and
// a two-way copy. libpq gets a unix socket ".s.PGSQL.<port>" in a fresh 0700 folder
// that admits only this process (SO_PEERCRED); libsybdb, which connects by TCP only,
// a 127.0.0.1 listener that admits one connection, and only one that this process
// itself holds the other end of.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace vornik::ssh { struct SshConnection; }

namespace vornik::db {

class Endpoint {
public:
    virtual ~Endpoint() = default;
    // The folder that holds the unix socket (unix endpoints), empty otherwise.
    virtual const std::string& socket_folder() const = 0;
    // The port of the socket's name (unix) or of the 127.0.0.1 listener (TCP).
    virtual std::uint16_t port() const = 0;
    // Stops admitting, closes every relayed connection and removes the folder.
    virtual void close() = 0;
    // Opens the channel of the next connection before it comes, so that connection
    // (a PostgreSQL cancel request) is through without a channel's round trip and the
    // server's start of a connection; nothing while a fresh one waits. A unix
    // endpoint only.
    virtual void open_ahead() {}
    // Why the last relayed connection got no channel (the SSH server's refusal, e.g. a
    // closed port), empty when every channel opened. A client library sees only the
    // socket closing and would report that instead.
    virtual std::string refusal() const = 0;
};

// A unix-socket endpoint for libpq, relaying to host:port as the SSH server sees it.
// The socket is named after `port`.
Result<std::shared_ptr<Endpoint>> open_unix_endpoint(std::shared_ptr<ssh::SshConnection> connection,
                                                     const std::string& host, std::uint16_t port);

// A 127.0.0.1 TCP endpoint that admits exactly one connection of this process.
Result<std::shared_ptr<Endpoint>> open_tcp_endpoint(std::shared_ptr<ssh::SshConnection> connection,
                                                    const std::string& host, std::uint16_t port);

}  // namespace vornik::db
