// Starts Debian's MariaDB server on 127.0.0.1 with an ephemeral port, a fresh data
// folder and socket in a temporary folder, for the MySQL console tests. As root the
// server runs as the `mysql` user.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace vornik::test {

class Mariadb {
public:
    // Nothing when the server is not installed (the caller skips; under CI it fails).
    static std::unique_ptr<Mariadb> start();
    ~Mariadb();

    int port() const { return m_port; }
    // Runs statements as root through the server's socket with the `mariadb` client;
    // the output (tab-separated, no column names), or nothing on failure (`why` set).
    std::optional<std::string> sql(const std::string& statements, std::string* why = nullptr) const;

private:
    Mariadb() = default;
    TempDir m_dir;
    std::optional<Child> m_child;
    int m_port = 0;
};

}  // namespace vornik::test
