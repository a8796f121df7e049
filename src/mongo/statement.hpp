// One console statement in mongo-shell style turned into one `MongoQuery`: use/show
// lines, a bare command document, db methods and collection methods with the find
// modifiers. Exactly one statement per query text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "mongo/bson.hpp"
#include "mongo/shell_parser.hpp"

namespace vornik::mongo {

struct RunCommand { Document command; bool admin = false; };
struct Find {
    std::string collection;
    Document filter;
    std::optional<Document> projection;
    std::optional<Document> sort;
    std::optional<std::int64_t> skip;
    std::optional<std::int64_t> limit;
    bool one = false;
};
struct Aggregate { std::optional<std::string> collection; std::vector<Value> pipeline; };
struct CountDocuments { std::string collection; Document filter; };
struct EstimatedCount { std::string collection; };
struct Distinct { std::string collection; std::string key; Document filter; };
struct Insert { std::string collection; std::vector<Document> documents; bool many = false; };
struct Update { std::string collection; Document filter; Value update; bool multi = false; bool upsert = false; };
struct Delete { std::string collection; Document filter; bool many = false; };
struct CreateIndex { std::string collection; Document keys; Document options; };
struct ListIndexes { std::string collection; };
struct Drop { std::string collection; };
struct DropDatabase {};
struct ListDatabases {};
struct ListCollections {};
struct Use { std::string database; };
struct BuildInfo {};
struct DbStats {};

using MongoQuery = std::variant<RunCommand, Find, Aggregate, CountDocuments, EstimatedCount, Distinct, Insert, Update,
                                Delete, CreateIndex, ListIndexes, Drop, DropDatabase, ListDatabases, ListCollections,
                                Use, BuildInfo, DbStats>;

Result<MongoQuery> parse_shell_statement(std::string_view text);
Result<std::string> validate_mongo_db_name(std::string_view name);
Result<MongoQuery> command_document_argument(const std::string& method, std::vector<Value>& args, bool admin);
Result<MongoQuery> build_collection_query(ShellParser& parser, const std::string& collection, const std::string& method,
                                          std::vector<Value>& args);
// True when the count modifier ended the chain.
Result<bool> parse_find_modifiers(ShellParser& parser, Find& find);

Result<Document> optional_document_argument(const std::string& method, const std::vector<Value>& args, std::size_t i);
Result<Document> required_document_argument(const std::string& method, const std::vector<Value>& args, std::size_t i);
bool upsert_option(const std::string& method, const std::vector<Value>& args);

}  // namespace vornik::mongo
