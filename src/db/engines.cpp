// The engines this build serves, by kind.
#include "db/consoles.hpp"
#include "db/mongo_console.hpp"
#include "db/mysql_console.hpp"
#include "db/postgres.hpp"
#include "db/redis.hpp"
#include "db/sqlite.hpp"
#include "db/tds.hpp"

namespace vornik::db {

void install_db_engines() {
    set_console_opener(DbKind::Postgres, [](const OpenRequest& r) { return open_postgres(r); });
    set_console_opener(DbKind::Mysql, [](const OpenRequest& r) { return open_mysql_console(r); });
    set_console_opener(DbKind::Mssql, [](const OpenRequest& r) { return open_mssql_console(r); });
    set_console_opener(DbKind::Sqlite, [](const OpenRequest& r) { return open_sqlite(r); });
    set_console_opener(DbKind::Mongo, [](const OpenRequest& r) { return open_mongo(r); });
    set_console_opener(DbKind::Redis, [](const OpenRequest& r) { return open_redis(r); });
}

}  // namespace vornik::db
