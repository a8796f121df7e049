// Real database servers for the console tests: PostgreSQL 15 and Redis 7 on
// 127.0.0.1 with ephemeral ports in temporary folders, run as their own system
// users when the tests run as root, stopped by pid.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/process.hpp"

namespace vornik::test {

class Postgres {
public:
    // Superuser "postgres" (scram), "md5user"/"md5pw" (md5), "plainuser"/"plainpw"
    // (password) and "app"/"app-pw" (scram). Nothing when the server is missing.
    static std::unique_ptr<Postgres> start();
    ~Postgres();

    int port() const { return m_port; }
    static constexpr const char* kSuperPassword = "vornik-pg-su";
    // Runs SQL as the superuser over the private unix socket; its output (-At).
    std::string psql(const std::string& sql) const;

private:
    Postgres() = default;
    std::filesystem::path m_dir;
    std::optional<Child> m_child;
    int m_port = 0;
};

class Redis {
public:
    // requirepass "vornik-redis" for the default user, and "app"/"app-pw".
    static std::unique_ptr<Redis> start();
    ~Redis();

    int port() const { return m_port; }
    static constexpr const char* kPassword = "vornik-redis";
    std::string cli(const std::vector<std::string>& args) const;

private:
    Redis() = default;
    std::filesystem::path m_dir;
    std::optional<Child> m_child;
    int m_port = 0;
};

}  // namespace vornik::test
