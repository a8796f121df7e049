// A scripted MongoDB peer for the console's tests: OP_MSG on 127.0.0.1 with an
// ephemeral port, a real SCRAM-SHA-256 / SCRAM-SHA-1 server side (users kept as
// salt, iterations, StoredKey and ServerKey; the proof checked), in-memory
// collections with cursors in batches, write replies, error replies on demand,
// broken frames on demand, and every command it receives recorded as sent.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mongo/bson.hpp"

namespace vornik::test {

enum class BadFrame {
    None,
    Length20,
    LengthNegative,
    LengthTooBig,     // 64 MiB + 1
    OpCode1,
    WrongResponseTo,
    ChecksumWrong,    // checksum bit set, a wrong checksum: still a good reply
    Kind1First,       // a document sequence before the body: still a good reply
    TwoKind0,         // two bodies: the second counts
    Kind2,
    CutAndClose,
    Deep10000,        // a body nested 10,000 levels deep
    FlatNulls64MiB,   // { ok: 1, a: [ null, null, … ] } filling the largest reply, 64 MiB
    Silence,          // never answers
};

// { a: { a: … {} } } with `levels` documents in all, as BSON bytes. Built front to back
// in one pass: wrapping the inner bytes level by level copies them every time, which at
// 10,000 levels cost seconds under the address sanitizer.
std::string nested_a_documents(int levels);

struct MongoUser {
    std::string db;
    std::string name;
    std::vector<std::string> mechanisms;  // as listed by saslSupportedMechs
    std::string salt;                     // the same salt for both mechanisms
    std::uint32_t iterations = 15000;
    std::uint32_t iterations_sha1 = 10000;
    std::string stored256, server256, stored1, server1;
};

class MongoPeer {
public:
    static std::unique_ptr<MongoPeer> start();
    ~MongoPeer();
    int port() const { return m_port; }

    // Users: keys derived here from the password, as a server stores them.
    void add_user(const std::string& db, const std::string& name, const std::string& password,
                  std::vector<std::string> mechanisms = {"SCRAM-SHA-1", "SCRAM-SHA-256"}, std::string salt = {},
                  std::uint32_t iterations = 15000, std::uint32_t iterations_sha1 = 10000);

    struct Script {
        bool hello_unknown = false;         // hello answered with code 59
        bool mechs_only_on_db = false;      // saslSupportedMechs answered only for "<db>.<user>" outside admin
        std::string server_nonce_suffix;    // empty: random
        std::optional<std::string> server_first;  // replaces the computed server-first message
        bool forge_signature = false;
        std::optional<std::string> server_final;  // replaces the computed server-final message
        int empty_steps = 0;                // empty saslContinue steps before done
        bool never_done = false;
        std::size_t batch_size = 0;         // 0: as asked (firstBatch up to batchSize, getMore up to its batchSize)
    };
    void set_script(Script s);

    // The next reply to a command named `name` is `reply` (with its own ok, errors).
    void reply_once(const std::string& name, mongo::Document reply);
    // The next reply to a command named `name` (empty: any command) is broken this way.
    void break_once(const std::string& name, BadFrame bad);

    void put_collection(const std::string& db, const std::string& name, std::vector<mongo::Document> docs);
    std::vector<mongo::Document> collection(const std::string& db, const std::string& name) const;

    std::vector<mongo::Document> commands() const;
    void clear_commands();
    // Live cursors (for killCursors tests).
    std::size_t open_cursors() const;

private:
    MongoPeer() = default;
    void serve(int fd);
    mongo::Document run(const mongo::Document& cmd, const std::string& db, struct PeerConn& conn);

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accept;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds;
    Script m_script;
    std::vector<MongoUser> m_users;
    std::map<std::string, mongo::Document> m_reply_once;
    std::map<std::string, BadFrame> m_break_once;
    std::map<std::string, std::vector<mongo::Document>> m_collections;  // "db.coll"
    struct Cursor {
        std::string ns;
        std::vector<mongo::Document> rest;
    };
    std::map<std::int64_t, Cursor> m_cursors;
    std::int64_t m_next_cursor = 7001;
    std::vector<mongo::Document> m_commands;
};

}  // namespace vornik::test
