#include "mongo/statement.hpp"

#include <fmt/format.h>

#include "mongo/unicode.hpp"

namespace vornik::mongo {

namespace {

std::vector<std::string> split_white(std::string_view s) {
    std::vector<std::string> words;
    std::string cur;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 0;
        char32_t c = char_at(s, i, n);
        if (is_white_space(c)) {
            if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
        } else {
            cur.append(s.substr(i, n));
        }
        i += n;
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

void extend_collection(std::optional<std::string>& collection, const std::string& part) {
    if (collection) *collection += "." + part;
    else collection = part;
}

const char* kDbMethods =
    "runCommand, adminCommand, aggregate, stats, version, getCollectionNames, getCollection, dropDatabase";
const char* kCollectionMethods =
    "find, findOne, aggregate, countDocuments, estimatedDocumentCount, distinct, insertOne, insertMany, updateOne, "
    "updateMany, replaceOne, deleteOne, deleteMany, createIndex, getIndexes, drop";

Result<std::vector<Value>> array_argument(const std::string& method, const std::vector<Value>& args) {
    if (args.empty() || !args[0].is(BsonType::Array)) return fail(fmt::format("{}: аргумент 1 должен быть списком [...]", method));
    return args[0].items;
}

Result<std::optional<Document>> projection_argument(const std::string& method, const std::vector<Value>& args) {
    if (args.size() < 2 || args[1].is(BsonType::Null)) return std::optional<Document>();
    if (args[1].is(BsonType::Document)) return std::optional<Document>(args[1].as_document());
    return fail(fmt::format("{}: аргумент 2 должен быть документом {{...}}", method));
}

}  // namespace

Result<Document> optional_document_argument(const std::string& method, const std::vector<Value>& args, std::size_t i) {
    if (i >= args.size() || args[i].is(BsonType::Null)) return Document();
    if (args[i].is(BsonType::Document)) return args[i].as_document();
    return fail(fmt::format("{}: аргумент {} должен быть документом {{...}}", method, i + 1));
}

Result<Document> required_document_argument(const std::string& method, const std::vector<Value>& args, std::size_t i) {
    if (i < args.size() && args[i].is(BsonType::Document)) return args[i].as_document();
    if (i >= args.size() || args[i].is(BsonType::Null))
        return fail(fmt::format("{}: аргумент {} - документ {{...}} - обязателен", method, i + 1));
    return fail(fmt::format("{}: аргумент {} должен быть документом {{...}}", method, i + 1));
}

bool upsert_option(const std::string& method, const std::vector<Value>& args) {
    auto options = optional_document_argument(method, args, 2);
    if (!options) return false;
    const Value* u = options->find("upsert");
    return u && u->is(BsonType::Boolean) && u->integer != 0;
}

Result<std::string> validate_mongo_db_name(std::string_view name) {
    bool ok = !name.empty() && name.size() <= 63 && name.find_first_of(std::string_view(" \"$./\\\0", 7)) == std::string_view::npos;
    if (!ok) return fail(fmt::format("Недопустимое имя базы: «{}»", name));
    return std::string(name);
}

Result<MongoQuery> command_document_argument(const std::string& method, std::vector<Value>& args, bool admin) {
    if (args.size() > 1) return fail(fmt::format("{}: слишком много аргументов", method));
    if (!args.empty() && args[0].is(BsonType::String)) {
        return MongoQuery(RunCommand{Document{{args[0].text, Value::i32(1)}}, admin});
    }
    if (!args.empty() && args[0].is(BsonType::Document) && !args[0].fields.empty()) {
        return MongoQuery(RunCommand{args[0].as_document(), admin});
    }
    return fail(fmt::format("{}: ожидался документ команды, например {{ ping: 1 }}", method));
}

Result<bool> parse_find_modifiers(ShellParser& p, Find& find) {
    while (true) {
        if (!p.eat_char('.')) return false;
        auto name = p.parse_identifier();
        if (!name) return fail(p.parse_error_at("ожидалось имя после точки"));
        auto open = p.expect_char('(');
        if (!open) return std::unexpected(std::move(open).error());
        auto args = p.parse_call_args();
        if (!args) return std::unexpected(std::move(args).error());
        if (*name == "sort" || *name == "projection") {
            auto d = required_document_argument(*name, *args, 0);
            if (!d) return std::unexpected(std::move(d).error());
            (*name == "sort" ? find.sort : find.projection) = std::move(*d);
        } else if (*name == "limit" || *name == "skip") {
            std::optional<std::int64_t> n = args->empty() ? std::nullopt : integral_number((*args)[0]);
            if (!n) return fail(fmt::format("{}: ожидалось целое число", *name));
            (*name == "limit" ? find.limit : find.skip) = *n;
        } else if (*name == "count") {
            return true;
        } else if (*name == "pretty" || *name == "toArray") {
            // shell habits that change nothing here
        } else {
            return fail(fmt::format("{}() после find не поддерживается. Есть: sort, limit, skip, projection, count, toArray", *name));
        }
    }
}

Result<MongoQuery> build_collection_query(ShellParser& p, const std::string& collection, const std::string& method,
                                          std::vector<Value>& args) {
    if (method == "find" || method == "findOne") {
        if (args.size() > 2) return fail(fmt::format("{}: слишком много аргументов", method));
        auto filter = optional_document_argument(method, args, 0);
        if (!filter) return std::unexpected(std::move(filter).error());
        auto projection = projection_argument(method, args);
        if (!projection) return std::unexpected(std::move(projection).error());
        Find find{collection, std::move(*filter), std::move(*projection), std::nullopt, std::nullopt, std::nullopt,
                  method == "findOne"};
        if (find.one) return MongoQuery(std::move(find));
        auto counted = parse_find_modifiers(p, find);
        if (!counted) return std::unexpected(std::move(counted).error());
        if (*counted) return MongoQuery(CountDocuments{collection, std::move(find.filter)});
        return MongoQuery(std::move(find));
    }
    if (method == "aggregate") {
        if (args.size() > 2) return fail("aggregate: слишком много аргументов");
        auto pipeline = array_argument(method, args);
        if (!pipeline) return std::unexpected(std::move(pipeline).error());
        return MongoQuery(Aggregate{collection, std::move(*pipeline)});
    }
    if (method == "countDocuments") {
        auto filter = optional_document_argument(method, args, 0);
        if (!filter) return std::unexpected(std::move(filter).error());
        return MongoQuery(CountDocuments{collection, std::move(*filter)});
    }
    if (method == "estimatedDocumentCount") return MongoQuery(EstimatedCount{collection});
    if (method == "distinct") {
        if (args.empty() || !args[0].is(BsonType::String) || args[0].text.empty())
            return fail("distinct: аргумент 1 должен быть строкой");
        auto filter = optional_document_argument(method, args, 1);
        if (!filter) return std::unexpected(std::move(filter).error());
        return MongoQuery(Distinct{collection, args[0].text, std::move(*filter)});
    }
    if (method == "insertOne") {
        auto doc = required_document_argument(method, args, 0);
        if (!doc) return std::unexpected(std::move(doc).error());
        return MongoQuery(Insert{collection, {std::move(*doc)}, false});
    }
    if (method == "insertMany") {
        auto list = array_argument(method, args);
        if (!list) return std::unexpected(std::move(list).error());
        std::vector<Document> docs;
        for (const auto& v : *list) {
            if (!v.is(BsonType::Document)) return fail("insertMany: в списке должны быть документы {...}");
            docs.push_back(v.as_document());
        }
        if (docs.empty()) return fail("insertMany: список документов пуст");
        return MongoQuery(Insert{collection, std::move(docs), true});
    }
    if (method == "updateOne" || method == "updateMany") {
        auto filter = required_document_argument(method, args, 0);
        if (!filter) return std::unexpected(std::move(filter).error());
        bool ok = false;
        if (args.size() > 1) {
            const Value& u = args[1];
            ok = u.is(BsonType::Array) ||
                 (u.is(BsonType::Document) && !u.fields.empty() && !u.fields[0].key.empty() && u.fields[0].key[0] == '$');
        }
        if (!ok)
            return fail(fmt::format(
                "{}: второй аргумент - операторы вида {{ $set: {{...}} }} или конвейер [...]; заменить документ целиком - replaceOne",
                method));
        return MongoQuery(Update{collection, std::move(*filter), args[1], method == "updateMany", upsert_option(method, args)});
    }
    if (method == "replaceOne") {
        auto filter = required_document_argument(method, args, 0);
        if (!filter) return std::unexpected(std::move(filter).error());
        auto replacement = required_document_argument(method, args, 1);
        if (!replacement) return std::unexpected(std::move(replacement).error());
        for (const auto& f : *replacement) {
            if (!f.key.empty() && f.key[0] == '$')
                return fail("replaceOne: в документе замены не бывает операторов $ - для этого updateOne");
        }
        return MongoQuery(Update{collection, std::move(*filter), Value::doc(std::move(*replacement)), false,
                                 upsert_option(method, args)});
    }
    if (method == "deleteOne" || method == "deleteMany") {
        auto filter = required_document_argument(method, args, 0);
        if (!filter) return std::unexpected(std::move(filter).error());
        return MongoQuery(Delete{collection, std::move(*filter), method == "deleteMany"});
    }
    if (method == "createIndex") {
        auto keys = required_document_argument(method, args, 0);
        if (!keys) return std::unexpected(std::move(keys).error());
        auto options = optional_document_argument(method, args, 1);
        if (!options) return std::unexpected(std::move(options).error());
        return MongoQuery(CreateIndex{collection, std::move(*keys), std::move(*options)});
    }
    if (method == "getIndexes") return MongoQuery(ListIndexes{collection});
    if (method == "drop") return MongoQuery(Drop{collection});
    return fail(fmt::format("{}() не поддерживается. Есть: {}", method, kCollectionMethods));
}

Result<MongoQuery> parse_shell_statement(std::string_view raw) {
    std::string_view s = trim_unicode(raw);
    while (!s.empty() && s.back() == ';') s.remove_suffix(1);
    s = trim_unicode(s);
    if (s.empty()) return fail("Пустой запрос");

    auto words = split_white(s);
    if (words.size() == 2) {
        if (words[0] == "use") {
            auto name = validate_mongo_db_name(words[1]);
            if (!name) return std::unexpected(std::move(name).error());
            return MongoQuery(Use{std::move(*name)});
        }
        if (words[0] == "show" && (words[1] == "dbs" || words[1] == "databases")) return MongoQuery(ListDatabases{});
        if (words[0] == "show" && (words[1] == "collections" || words[1] == "tables")) return MongoQuery(ListCollections{});
    }

    ShellParser p(s);
    std::optional<Result<MongoQuery>> result;
    if (s[0] == '{') {
        auto doc = p.parse_document();
        if (!doc) return std::unexpected(std::move(doc).error());
        result = MongoQuery(RunCommand{std::move(*doc), false});
    } else {
        auto head = p.parse_identifier();
        if (!head || *head != "db") {
            p.pos = 0;
            return fail(p.parse_error_at(
                "запрос начинается с db., show или use - либо это документ команды в фигурных скобках"));
        }
        std::optional<std::string> collection;
        while (!result) {
            if (p.eat_char('[')) {
                p.skip_whitespace();
                auto c = p.peek_char();
                if (c != '"' && c != '\'') return fail(p.parse_error_at("в db[...] ожидалось имя коллекции в кавычках"));
                auto name = p.parse_string_literal();
                if (!name) return std::unexpected(std::move(name).error());
                auto closed = p.expect_char(']');
                if (!closed) return std::unexpected(std::move(closed).error());
                extend_collection(collection, *name);
                continue;
            }
            if (!p.eat_char('.')) return fail(p.parse_error_at("ожидался вызов вида db.коллекция.find(...)"));
            auto name = p.parse_identifier();
            if (!name) return fail(p.parse_error_at("ожидалось имя после точки"));
            if (!p.eat_char('(')) {
                extend_collection(collection, *name);
                continue;
            }
            auto args = p.parse_call_args();
            if (!args) return std::unexpected(std::move(args).error());
            if (collection) {
                result = build_collection_query(p, *collection, *name, *args);
                break;
            }
            const std::string& m = *name;
            if (m == "runCommand") result = command_document_argument(m, *args, false);
            else if (m == "adminCommand") result = command_document_argument(m, *args, true);
            else if (m == "aggregate") {
                auto pipeline = array_argument(m, *args);
                if (!pipeline) return std::unexpected(std::move(pipeline).error());
                result = MongoQuery(Aggregate{std::nullopt, std::move(*pipeline)});
            } else if (m == "stats") result = MongoQuery(DbStats{});
            else if (m == "version") result = MongoQuery(BuildInfo{});
            else if (m == "getCollectionNames") result = MongoQuery(ListCollections{});
            else if (m == "dropDatabase") result = MongoQuery(DropDatabase{});
            else if (m == "getCollection") {
                if (args->empty() || !(*args)[0].is(BsonType::String) || (*args)[0].text.empty())
                    return fail("getCollection: аргумент 1 должен быть строкой");
                extend_collection(collection, (*args)[0].text);
            } else {
                return fail(fmt::format("db.{}() не поддерживается. Есть: {}", m, kDbMethods));
            }
        }
    }
    if (!*result) return std::move(*result);
    p.skip_whitespace();
    if (!p.at_end()) return fail(p.parse_error_at("лишний текст после запроса - выполняется один запрос за раз"));
    return std::move(*result);
}

}  // namespace vornik::mongo
