// The shell reader: constructors, values and statements, grouped by what goes wrong.
#include <gtest/gtest.h>

#include "mongo/printer.hpp"
#include "mongo/statement.hpp"
#include "mongo_support.hpp"

using namespace vornik;
using namespace vornik::mongo;

namespace {

// The value of a text as the printer writes it, with its kind, or the error text.
std::string read_value(std::string_view text) {
    ShellParser p(text);
    p.skip_whitespace();
    auto v = p.parse_value();
    if (!v) return "! " + v.error().message();
    std::string kind;
    switch (v->type) {
        case BsonType::Int32: kind = "i32 "; break;
        case BsonType::Int64: kind = "i64 "; break;
        case BsonType::Double: kind = "dbl "; break;
        default: break;
    }
    return kind + shell_text(*v);
}

}  // namespace

TEST(MongoParser, Constructors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ObjectId('ABCDEF0123456789abcdef01')", "ObjectId('abcdef0123456789abcdef01')"},
        {"ObjectId('ABCDEF0123456789abcdef0')", "! ObjectId(): нужны 24 шестнадцатеричные цифры"},
        {"ObjectId('ABCDEF0123456789abcdef012')", "! ObjectId(): нужны 24 шестнадцатеричные цифры"},
        {"ObjectId(1)", "! ObjectId(): неверные аргументы"},
        {"ISODate('2026-09-13')", "ISODate('2026-09-13T00:00:00Z')"},
        {"ISODate('2026-09-13T10:20:30')", "ISODate('2026-09-13T10:20:30Z')"},
        {"ISODate(' 2026-09-13T10:20:30+03:00 ')", "ISODate('2026-09-13T07:20:30Z')"},
        {"ISODate('2026-09-13T10:20:30.5+03:00')", "ISODate('2026-09-13T07:20:30.5Z')"},
        {"Date(0)", "ISODate('1970-01-01T00:00:00Z')"},
        {"Date(1.5)", "! Date(): неверные аргументы"},
        {"Date(true)", "! Date(): неверные аргументы"},
        {"Date('x')", "! Date(): ожидалась дата вида 2026-09-13T10:20:30Z"},
        {"ISODate('2026-02-30')", "! ISODate(): ожидалась дата вида 2026-09-13T10:20:30Z"},
        {"NumberLong(' 42 ')", "i64 42"},
        {"NumberLong('1.5')", "! NumberLong(): ожидалось целое число"},
        {"NumberLong()", "! NumberLong(): ожидалось целое число"},
        {"NumberLong(1, 2)", "! NumberLong(): ожидалось целое число"},
        {"NumberLong(1e20)", "i64 9223372036854775807"},
        {"Long(5)", "i64 5"},
        {"NumberInt(2147483648)", "! NumberInt(): ожидалось целое число в пределах 32 бит"},
        {"NumberInt('-5')", "i32 -5"},
        {"Int32(3.0)", "i32 3"},
        {"NumberDecimal('1.5')", "Decimal128('1.5')"},
        {"NumberDecimal(1.5)", "! NumberDecimal(): неверные аргументы"},
        {"NumberDecimal('abc')", "! NumberDecimal(): непонятное десятичное число"},
        {"UUID('0f8fad5b-d9cb-469f-a165-70867728950e')", "UUID('0f8fad5b-d9cb-469f-a165-70867728950e')"},
        {"UUID('0f8fad5bd9cb469fa16570867728950e')", "UUID('0f8fad5b-d9cb-469f-a165-70867728950e')"},
        {"UUID('{0F8FAD5B-D9CB-469F-A165-70867728950E}')", "UUID('0f8fad5b-d9cb-469f-a165-70867728950e')"},
        {"UUID('urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e')", "UUID('0f8fad5b-d9cb-469f-a165-70867728950e')"},
        {"UUID('x')", "! UUID(): непонятный UUID"},
        {"Timestamp(1, 2)", "Timestamp({ t: 1, i: 2 })"},
        {"Timestamp({ t: 1, i: 2 })", "Timestamp({ t: 1, i: 2 })"},
        {"Timestamp(-1, 0)", "! Timestamp(): ожидались два целых числа"},
        {"Timestamp(4294967296, 0)", "! Timestamp(): ожидались два целых числа"},
        {"Timestamp({ t: 1 })", "! Timestamp(): ожидалось { t: ..., i: ... }"},
        {"Timestamp()", "! Timestamp(): неверные аргументы"},
        {"BinData(0, '')", "BinData(0, '')"},
        {"BinData(128, 'AQID')", "BinData(128, 'AQID')"},
        {"BinData(256, 'AA==')", "! BinData(): подтип - число от 0 до 255"},
        {"BinData(0, 'AA')", "! BinData(): данные - строка base64"},
        {"BinData(0, 5)", "! BinData(): неверные аргументы"},
        {"MinKey()", "MinKey()"},
        {"MaxKey()", "MaxKey()"},
        {"MinKey(1)", "! MinKey(): неверные аргументы"},
        {"new Date(0)", "ISODate('1970-01-01T00:00:00Z')"},
        {"function() {}", "! function() в запросе не поддерживается - JavaScript здесь не выполняется"},
        {"print(1)", "! print() в запросе не поддерживается - JavaScript здесь не выполняется"},
        {"Number(1)", "! Number() в запросе не поддерживается - JavaScript здесь не выполняется"},
        {"RegExp('a')", "! RegExp() в запросе не поддерживается - JavaScript здесь не выполняется"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(read_value(text), want) << text;
    EXPECT_NE(read_value("ObjectId()"), read_value("ObjectId()"));
}

TEST(MongoParser, Values) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"42", "i32 42"}, {"+42", "i32 42"}, {"007", "i32 7"}, {"-0", "i32 0"},
        {"2147483648", "i64 2147483648"},
        {"-9223372036854775808", "i64 -9223372036854775808"},
        {"9223372036854775808", "dbl 9223372036854775808"},
        {"1.5", "dbl 1.5"}, {"1.", "dbl 1"}, {".5", "dbl 0.5"}, {"-.5", "dbl -0.5"},
        {"1e3", "dbl 1000"}, {"1E-3", "dbl 0.001"}, {"2e+2", "dbl 200"}, {"1e999", "dbl Infinity"},
        {"-Infinity", "dbl -Infinity"}, {"+Infinity", "dbl Infinity"}, {"Infinity", "dbl Infinity"}, {"NaN", "dbl NaN"},
        {"-", "! непонятное число (символ 1: «-»)"}, {".", "! непонятное число (символ 1: «.»)"},
        {"1e", "! непонятное число (символ 1: «1e»)"}, {"1.2.3", "! непонятное число (символ 1: «1.2.3»)"},
        {"-NaN", "! непонятное число (символ 1: «-NaN»)"},
        {"true", "true"}, {"false", "false"}, {"null", "null"}, {"undefined", "null"},
        {"{ a: 1, }", "{ a: 1 }"}, {"[1, 2, ]", "[ 1, 2 ]"}, {"[]", "[]"}, {"{}", "{}"},
        {"{ , }", "! ожидалось имя поля (символ 3: «, }»)"},
        {"[ , ]", "! непонятное значение (символ 3: «, ]»)"},
        {"{ 'a b': 1, '$set': {} }", "{ 'a b': 1, $set: {} }"},
        {"{ 1: 'x' }", "! ожидалось имя поля (символ 3: «1: 'x' }»)"},
        {"{ a: 1, a: 2 }", "{ a: 2 }"},
        {"{ a.b: 1 }", "! ожидался «:» (символ 4: «.b: 1 }»)"},
        {"{ 'a.b': 1 }", "{ 'a.b': 1 }"},
        {"{ имя: 'Иван' }", "{ имя: 'Иван' }"},
        {"'it\\'s'", "'it\\'s'"}, {"'a\\nb'", "'a\\nb'"}, {"'\\q'", "'q'"},
        {"'\\uD83D\\uDE00'", "'\U0001F600'"}, {"'\\uD83Dx'", "'\uFFFDx'"}, {"'\\uDE00'", "'\uFFFD'"},
        {"'\\u12G4'", "! после \\u ожидались четыре шестнадцатеричные цифры (символ 7: «4'»)"},
        {"'abc", "! строка не закрыта (в конце запроса)"},
        {"'a\\\nb'", "'ab'"},
        {"/ab\\/c[/]d/gi", "! флаг регулярного выражения «g» MongoDB не поддерживает (символ 12: «gi»)"},
        {"/ab\\/c[/]d/i", "/ab\\/c[/]d/i"},
        {"/a/xmsi", "/a/imsx"}, {"/a/imi", "/a/im"},
        {"/a", "! регулярное выражение не закрыто (в конце запроса)"},
        {"/* x */", "/* x */"},
        {"MinKey", "! неизвестное слово «MinKey» - строки пишутся в кавычках (символ 1: «MinKey»)"},
        {"Math.max(1)", "! неизвестное слово «Math» - строки пишутся в кавычках (символ 1: «Math.max(1)»)"},
        {"{ a: 1 // note\n}", "{ a: 1 }"},
        {"", "! ожидалось значение (в конце запроса)"},
        {"#", "! непонятное значение (символ 1: «#»)"},
        {"new 5", "! после new ожидалось имя (символ 5: «5»)"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(read_value(text), want) << text;
    // the NUL in a pattern is a plain error
    EXPECT_EQ(read_value(std::string("/a\0b/", 5)), "! в регулярном выражении не бывает нулевого символа");
}

TEST(MongoParser, NestingStopsAtLevel100) {
    auto nest = [](int docs) {
        std::string s;
        for (int i = 0; i < docs; ++i) s += "{ a: ";
        s += "1";
        for (int i = 0; i < docs; ++i) s += " }";
        return s;
    };
    EXPECT_TRUE(parse_shell_statement("db.c.find(" + nest(99) + ")"));
    auto deep = parse_shell_statement("db.c.find(" + nest(100) + ")");
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().message().starts_with("слишком глубокая вложенность (символ ")) << deep.error().message();
    EXPECT_FALSE(parse_shell_statement("db.c.find(" + std::string(100000, '[') + ")"));
}

namespace {

// A statement as a short text: the variant and its fields.
std::string describe(const MongoQuery& q) {
    auto d = [](const Document& doc) { return shell_text(Value::doc(doc)); };
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, RunCommand>) return "RunCommand " + d(v.command) + (v.admin ? " admin" : "");
            else if constexpr (std::is_same_v<T, Find>) {
                std::string s = "Find " + v.collection + " " + d(v.filter);
                if (v.projection) s += " projection " + d(*v.projection);
                if (v.sort) s += " sort " + d(*v.sort);
                if (v.skip) s += " skip " + std::to_string(*v.skip);
                if (v.limit) s += " limit " + std::to_string(*v.limit);
                return s + (v.one ? " one" : "");
            } else if constexpr (std::is_same_v<T, Aggregate>) return "Aggregate " + v.collection.value_or("-") + " " + shell_text(Value::array(v.pipeline));
            else if constexpr (std::is_same_v<T, CountDocuments>) return "CountDocuments " + v.collection + " " + d(v.filter);
            else if constexpr (std::is_same_v<T, EstimatedCount>) return "EstimatedCount " + v.collection;
            else if constexpr (std::is_same_v<T, Distinct>) return "Distinct " + v.collection + " " + v.key + " " + d(v.filter);
            else if constexpr (std::is_same_v<T, Insert>) return "Insert " + v.collection + " " + std::to_string(v.documents.size()) + (v.many ? " many" : "");
            else if constexpr (std::is_same_v<T, Update>) return "Update " + v.collection + " " + d(v.filter) + " " + shell_text(v.update) + (v.multi ? " multi" : "") + (v.upsert ? " upsert" : "");
            else if constexpr (std::is_same_v<T, Delete>) return "Delete " + v.collection + " " + d(v.filter) + (v.many ? " many" : "");
            else if constexpr (std::is_same_v<T, CreateIndex>) return "CreateIndex " + v.collection + " " + d(v.keys) + " " + d(v.options);
            else if constexpr (std::is_same_v<T, ListIndexes>) return "ListIndexes " + v.collection;
            else if constexpr (std::is_same_v<T, Drop>) return "Drop " + v.collection;
            else if constexpr (std::is_same_v<T, DropDatabase>) return "DropDatabase";
            else if constexpr (std::is_same_v<T, ListDatabases>) return "ListDatabases";
            else if constexpr (std::is_same_v<T, ListCollections>) return "ListCollections";
            else if constexpr (std::is_same_v<T, Use>) return "Use " + v.database;
            else if constexpr (std::is_same_v<T, BuildInfo>) return "BuildInfo";
            else return "DbStats";
        },
        q);
}

std::string statement(std::string_view text) {
    auto q = parse_shell_statement(text);
    return q ? describe(*q) : "! " + q.error().message();
}

}  // namespace

TEST(MongoParser, StatementsThatParse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"db.users.find();;", "Find users {}"},
        {"  db.users.find() ; ", "Find users {}"},
        {"use admin", "Use admin"},
        {"use " + std::string(63, 'a'), "Use " + std::string(63, 'a')},
        {"show dbs", "ListDatabases"}, {"show  databases", "ListDatabases"},
        {"show collections", "ListCollections"}, {"show tables", "ListCollections"},
        {"{ ping: 1 }", "RunCommand { ping: 1 }"}, {"{}", "RunCommand {}"},
        {"db.runCommand('ping')", "RunCommand { ping: 1 }"},
        {"db.adminCommand({ listDatabases: 1 })", "RunCommand { listDatabases: 1 } admin"},
        {"db.пользователи.find()", "Find пользователи {}"},
        {"db['my coll'].find()", "Find my coll {}"},
        {"db.getCollection('my coll').find()", "Find my coll {}"},
        {"db.logs.app.find()", "Find logs.app {}"},
        {"db . users . find ( )", "Find users {}"},
        {"db.c.find({}, { name: 1 }).sort({ age: -1 }).skip(10).limit(5)", "Find c {} projection { name: 1 } sort { age: -1 } skip 10 limit 5"},
        {"db.c.find().limit(5.0)", "Find c {} limit 5"},
        {"db.c.find().limit(-1)", "Find c {} limit -1"},
        {"db.c.find().limit(-9223372036854775808)", "Find c {} limit -9223372036854775808"},
        {"db.c.find().limit(1).limit(2)", "Find c {} limit 2"},
        {"db.c.find({ a: 1 }).limit(5).count()", "CountDocuments c { a: 1 }"},
        {"db.c.find().pretty()", "Find c {}"},
        {"db.c.find(null, null)", "Find c {}"},
        {"db.c.findOne({ a: 1 })", "Find c { a: 1 } one"},
        {"db.c.updateOne({ a: 1 }, [{ $set: { b: 2 } }])", "Update c { a: 1 } [ { $set: { b: 2 } } ]"},
        {"db.c.updateMany({}, { $inc: { n: 1 } }, { upsert: true })", "Update c {} { $inc: { n: 1 } } multi upsert"},
        {"db.c.updateOne({}, { $set: { a: 1 } }, { upsert: 1 })", "Update c {} { $set: { a: 1 } }"},
        {"db.c.replaceOne({ a: 1 }, { a: 2 })", "Update c { a: 1 } { a: 2 }"},
        {"db.c.deleteMany({})", "Delete c {} many"},
        {"db.c.deleteOne({ a: 1 })", "Delete c { a: 1 }"},
        {"db.c.insertOne({ a: 1 })", "Insert c 1"},
        {"db.c.insertMany([{}, {}])", "Insert c 2 many"},
        {"db.c.distinct('k', { a: 1 })", "Distinct c k { a: 1 }"},
        {"db.c.countDocuments()", "CountDocuments c {}"},
        {"db.c.estimatedDocumentCount()", "EstimatedCount c"},
        {"db.c.createIndex({ a: 1, b: -1 }, { unique: true })", "CreateIndex c { a: 1, b: -1 } { unique: true }"},
        {"db.c.getIndexes()", "ListIndexes c"},
        {"db.c.drop()", "Drop c"},
        {"db.c.aggregate([{ $match: {} }], { allowDiskUse: true })", "Aggregate c [ { $match: {} } ]"},
        {"db.aggregate([{ $currentOp: {} }])", "Aggregate - [ { $currentOp: {} } ]"},
        {"db.stats(1024)", "DbStats"}, {"db.version()", "BuildInfo"},
        {"db.getCollectionNames()", "ListCollections"}, {"db.dropDatabase()", "DropDatabase"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(statement(text), want) << text;
}

TEST(MongoParser, StatementsThatAreRefused) {
    const std::string start = "запрос начинается с db., show или use - либо это документ команды в фигурных скобках";
    const std::string call = "ожидался вызов вида db.коллекция.find(...)";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Пустой запрос"}, {" ;; ", "Пустой запрос"},
        {"db.users.find(); db.x.find()", "лишний текст после запроса - выполняется один запрос за раз (символ 16: «; db.x.find()»)"},
        {"db.users.find(); ;", "лишний текст после запроса - выполняется один запрос за раз (символ 16: «;»)"},
        {"use a.b", "Недопустимое имя базы: «a.b»"},
        {"use " + std::string(64, 'a'), "Недопустимое имя базы: «" + std::string(64, 'a') + "»"},
        {"use a b", start + " (символ 1: «use a b»)"},
        {"show users", start + " (символ 1: «show users»)"},
        {"SHOW dbs", start + " (символ 1: «SHOW dbs»)"},
        {"db.adminCommand({})", "adminCommand: ожидался документ команды, например { ping: 1 }"},
        {"db.runCommand()", "runCommand: ожидался документ команды, например { ping: 1 }"},
        {"db.runCommand({a:1}, 2)", "runCommand: слишком много аргументов"},
        {"db.getCollection('')", "getCollection: аргумент 1 должен быть строкой"},
        {"db.getCollection(1)", "getCollection: аргумент 1 должен быть строкой"},
        {"db.a.b.c.count", call + " (в конце запроса)"},
        {"db", call + " (в конце запроса)"},
        {"db.", "ожидалось имя после точки (в конце запроса)"},
        {"db[1].find()", "в db[...] ожидалось имя коллекции в кавычках (символ 4: «1].find()»)"},
        {"db.c.find().limit(5.5)", "limit: ожидалось целое число"},
        {"db.c.find().limit('5')", "limit: ожидалось целое число"},
        {"db.c.find().count().limit(1)", "лишний текст после запроса - выполняется один запрос за раз (символ 20: «.limit(1)»)"},
        {"db.c.findOne().sort({ a: 1 })", "лишний текст после запроса - выполняется один запрос за раз (символ 15: «.sort({ a: 1 })»)"},
        {"db.c.find().explain()", "explain() после find не поддерживается. Есть: sort, limit, skip, projection, count, toArray"},
        {"db.c.find({}, {}, {})", "find: слишком много аргументов"},
        {"db.c.find([])", "find: аргумент 1 должен быть документом {...}"},
        {"db.c.find({}, 1)", "find: аргумент 2 должен быть документом {...}"},
        {"db.c.updateOne({ a: 1 }, { b: 2 })",
         "updateOne: второй аргумент - операторы вида { $set: {...} } или конвейер [...]; заменить документ целиком - replaceOne"},
        {"db.c.replaceOne({ a: 1 }, { $set: { b: 1 } })", "replaceOne: в документе замены не бывает операторов $ - для этого updateOne"},
        {"db.c.replaceOne({ a: 1 })", "replaceOne: аргумент 2 - документ {...} - обязателен"},
        {"db.c.deleteMany()", "deleteMany: аргумент 1 - документ {...} - обязателен"},
        {"db.c.insertMany([])", "insertMany: список документов пуст"},
        {"db.c.insertMany([{}, 1])", "insertMany: в списке должны быть документы {...}"},
        {"db.c.insertMany({})", "insertMany: аргумент 1 должен быть списком [...]"},
        {"db.c.distinct('')", "distinct: аргумент 1 должен быть строкой"},
        {"db.c.count()",
         "count() не поддерживается. Есть: find, findOne, aggregate, countDocuments, estimatedDocumentCount, distinct, insertOne, "
         "insertMany, updateOne, updateMany, replaceOne, deleteOne, deleteMany, createIndex, getIndexes, drop"},
        {"db.eval('1')",
         "db.eval() не поддерживается. Есть: runCommand, adminCommand, aggregate, stats, version, getCollectionNames, getCollection, dropDatabase"},
        {"db.aggregate({})", "aggregate: аргумент 1 должен быть списком [...]"},
        {"db.c.find(1", "ожидался «)» (в конце запроса)"},
        {"db.c.find(1 2)", "ожидался «)» (символ 13: «2)»)"},
        {"db.c.find({ $where: function() { return 1 } })", "function() в запросе не поддерживается - JavaScript здесь не выполняется"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(statement(text), "! " + want) << text;
}

TEST(MongoParser, SeededMutationsNeverCrash) {
    const std::vector<std::string> seeds = {
        "db.users.find({ age: { $gt: 30 } }).sort({ name: 1 }).limit(-5)",
        "db.c.insertMany([{ a: ObjectId('ABCDEF0123456789abcdef01'), b: ISODate('2026-09-13') }])",
        "{ createUser: 'u', pwd: 'x', roles: [ { role: 'read', db: 'a' } ] }",
        "db['x'].updateOne({ 'a.b': /re[/]x/i }, { $set: { u: UUID('0f8fad5b-d9cb-469f-a165-70867728950e') } })",
    };
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&]() { state ^= state << 13; state ^= state >> 7; state ^= state << 17; return state; };
    const std::string alphabet = "{}[]()'\"\\/.,:;$ aZ09-+eE\n\xD0\xB8\xF0";
    for (int i = 0; i < 20000; ++i) {
        std::string s = seeds[next() % seeds.size()];
        int edits = 1 + static_cast<int>(next() % 6);
        for (int e = 0; e < edits && !s.empty(); ++e) {
            std::size_t at = next() % s.size();
            switch (next() % 3) {
                case 0: s[at] = alphabet[next() % alphabet.size()]; break;
                case 1: s.erase(at, 1 + next() % 4); break;
                default: s.insert(at, 1, alphabet[next() % alphabet.size()]); break;
            }
        }
        (void)parse_shell_statement(s);
    }
    SUCCEED();
}
