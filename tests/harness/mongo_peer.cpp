#include "harness/mongo_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "harness/loopback.hpp"
#include "mongo/scram.hpp"
#include "mongo/wire.hpp"

namespace vornik::test {

using mongo::BsonType;
using mongo::Document;
using mongo::Value;

struct PeerConn {
    // one SASL conversation per connection
    const MongoUser* user = nullptr;
    mongo::ScramMechanism mech = mongo::ScramMechanism::Sha256;
    std::string auth_message_head;  // client-first-bare + "," + server-first
    std::string nonce;
    int steps_left = 0;
    bool proven = false;
};

namespace {

bool read_full(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void write_full(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t w = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (w <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(w));
    }
}

void le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::int32_t get_le32(const char* p) {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[i])) << (8 * i);
    return static_cast<std::int32_t>(u);
}

std::string frame(std::int32_t length, std::int32_t response_to, std::int32_t opcode, std::uint32_t flags,
                  std::string_view sections) {
    std::string out;
    le32(out, static_cast<std::uint32_t>(length));
    le32(out, 99);
    le32(out, static_cast<std::uint32_t>(response_to));
    le32(out, static_cast<std::uint32_t>(opcode));
    le32(out, flags);
    out.append(sections);
    return out;
}

std::string body_section(const Document& d) { return std::string(1, '\0') + *mongo::encode_document(d); }

std::string good_reply(const Document& d, std::int32_t response_to) {
    std::string sec = body_section(d);
    return frame(static_cast<std::int32_t>(20 + sec.size()), response_to, 2013, 0, sec);
}

Document error_doc(int code, const std::string& name, const std::string& msg) {
    return Document{{"ok", Value::dbl(0)}, {"errmsg", Value::str(msg)}, {"code", Value::i32(code)}, {"codeName", Value::str(name)}};
}

std::string text_of(const Document& d, std::string_view key) {
    const Value* v = d.find(key);
    return v && v->is(BsonType::String) ? v->text : std::string();
}

int compare_values(const Value& a, const Value& b) {
    auto num = [](const Value& v, double& out) {
        if (v.is(BsonType::Int32) || v.is(BsonType::Int64)) { out = static_cast<double>(v.integer); return true; }
        if (v.is(BsonType::Double)) { out = v.number; return true; }
        return false;
    };
    double x = 0, y = 0;
    if (num(a, x) && num(b, y)) return x < y ? -1 : x > y ? 1 : 0;
    if (a.is(BsonType::String) && b.is(BsonType::String)) return a.text.compare(b.text) < 0 ? -1 : a.text == b.text ? 0 : 1;
    if (a.is(BsonType::DateTime) && b.is(BsonType::DateTime)) return a.integer < b.integer ? -1 : a.integer > b.integer;
    return a == b ? 0 : 2;
}

// A small filter language: equality, $gt, $gte, $lt, $lte, $ne.
bool matches(const Document& doc, const Document& filter) {
    for (const auto& f : filter) {
        const Value* have = doc.find(f.key);
        if (f.value.is(BsonType::Document) && !f.value.fields.empty() && f.value.fields[0].key.starts_with("$")) {
            for (const auto& op : f.value.fields) {
                if (op.key == "$ne") {
                    if (have && compare_values(*have, op.value) == 0) return false;
                    continue;
                }
                if (!have) return false;
                int c = compare_values(*have, op.value);
                if (c == 2) return false;
                if (op.key == "$gt" && !(c > 0)) return false;
                if (op.key == "$gte" && !(c >= 0)) return false;
                if (op.key == "$lt" && !(c < 0)) return false;
                if (op.key == "$lte" && !(c <= 0)) return false;
            }
            continue;
        }
        if (!have || compare_values(*have, f.value) != 0) return false;
    }
    return true;
}

Document doc_of(const Document& cmd, std::string_view key) {
    const Value* v = cmd.find(key);
    return v && v->is(BsonType::Document) ? v->as_document() : Document();
}

std::int64_t int_of(const Document& cmd, std::string_view key, std::int64_t dflt) {
    return mongo::whole_number(cmd.find(key)).value_or(dflt);
}

Value docs_value(const std::vector<Document>& docs) {
    std::vector<Value> items;
    for (const auto& d : docs) items.push_back(Value::doc(d));
    return Value::array(std::move(items));
}

}  // namespace

std::unique_ptr<MongoPeer> MongoPeer::start() {
    std::unique_ptr<MongoPeer> peer(new MongoPeer());
    peer->m_listen = loopback_listener(peer->m_port);
    if (peer->m_listen < 0) return nullptr;
    auto* raw = peer.get();
    peer->m_accept = std::thread([raw]() {
        while (!raw->m_stop) {
            pollfd p{raw->m_listen, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept4(raw->m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(raw->m_mutex);
            raw->m_fds.push_back(fd);
            raw->m_threads.emplace_back([raw, fd]() { raw->serve(fd); });
        }
    });
    return peer;
}

MongoPeer::~MongoPeer() {
    m_stop = true;
    if (m_accept.joinable()) m_accept.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
        threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
    for (int fd : m_fds) ::close(fd);
    ::close(m_listen);
}

void MongoPeer::add_user(const std::string& db, const std::string& name, const std::string& password,
                         std::vector<std::string> mechanisms, std::string salt, std::uint32_t iterations,
                         std::uint32_t iterations_sha1) {
    using mongo::ScramMechanism;
    MongoUser u;
    u.db = db;
    u.name = name;
    u.mechanisms = std::move(mechanisms);
    if (salt.empty()) {
        std::array<unsigned char, 16> s{};
        random_bytes(s);
        salt.assign(reinterpret_cast<const char*>(s.data()), s.size());
    }
    u.salt = salt;
    u.iterations = iterations;
    u.iterations_sha1 = iterations_sha1;
    auto keys = [&](ScramMechanism m, const std::string& prepared, std::uint32_t it, std::string& stored, std::string& server) {
        auto salted = mongo::scram_hi(m, prepared, u.salt, it);
        stored = mongo::scram_hash(m, mongo::scram_hmac(m, salted, "Client Key"));
        server = mongo::scram_hmac(m, salted, "Server Key");
    };
    keys(ScramMechanism::Sha256, mongo::saslprep(password).value_or(password), iterations, u.stored256, u.server256);
    keys(ScramMechanism::Sha1, mongo::mongo_sha1_password(name, password), iterations_sha1, u.stored1, u.server1);
    std::lock_guard lock(m_mutex);
    m_users.push_back(std::move(u));
}

void MongoPeer::set_script(Script s) {
    std::lock_guard lock(m_mutex);
    m_script = std::move(s);
}

void MongoPeer::reply_once(const std::string& name, Document reply) {
    std::lock_guard lock(m_mutex);
    m_reply_once[name] = std::move(reply);
}

void MongoPeer::break_once(const std::string& name, BadFrame bad) {
    std::lock_guard lock(m_mutex);
    m_break_once[name] = bad;
}

void MongoPeer::put_collection(const std::string& db, const std::string& name, std::vector<Document> docs) {
    std::lock_guard lock(m_mutex);
    m_collections[db + "." + name] = std::move(docs);
}

std::vector<Document> MongoPeer::collection(const std::string& db, const std::string& name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_collections.find(db + "." + name);
    return it == m_collections.end() ? std::vector<Document>() : it->second;
}

std::vector<Document> MongoPeer::commands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
}

void MongoPeer::clear_commands() {
    std::lock_guard lock(m_mutex);
    m_commands.clear();
}

std::size_t MongoPeer::open_cursors() const {
    std::lock_guard lock(m_mutex);
    return m_cursors.size();
}

void MongoPeer::serve(int fd) {
    PeerConn conn;
    while (!m_stop) {
        char header[16];
        if (!read_full(fd, header, 16)) break;
        std::int32_t length = get_le32(header);
        std::int32_t request_id = get_le32(header + 4);
        if (length < 21 || length > 48 * 1024 * 1024) break;
        std::string body(static_cast<std::size_t>(length) - 16, '\0');
        if (!read_full(fd, body.data(), body.size())) break;
        if (get_le32(header + 12) != 2013 || body[4] != 0) break;
        auto cmd = mongo::decode_document(std::string_view(body).substr(5));
        if (!cmd) break;
        std::string name = cmd->empty() ? std::string() : cmd->fields()[0].key;
        std::string db = text_of(*cmd, "$db");
        BadFrame bad = BadFrame::None;
        std::optional<Document> scripted;
        {
            std::lock_guard lock(m_mutex);
            m_commands.push_back(*cmd);
            for (const std::string& key : {name, std::string()}) {
                auto it = m_break_once.find(key);
                if (it != m_break_once.end()) {
                    bad = it->second;
                    m_break_once.erase(it);
                    break;
                }
            }
            auto r = m_reply_once.find(name);
            if (r != m_reply_once.end()) {
                scripted = std::move(r->second);
                m_reply_once.erase(r);
            }
        }
        Document reply = scripted ? *scripted : run(*cmd, db, conn);
        std::string sec = body_section(reply);
        std::int32_t len = static_cast<std::int32_t>(20 + sec.size());
        switch (bad) {
            case BadFrame::None: write_full(fd, good_reply(reply, request_id)); break;
            case BadFrame::Length20: write_full(fd, frame(20, request_id, 2013, 0, "")); break;
            case BadFrame::LengthNegative: write_full(fd, frame(-5, request_id, 2013, 0, "")); break;
            case BadFrame::LengthTooBig: write_full(fd, frame(64 * 1024 * 1024 + 1, request_id, 2013, 0, "")); break;
            case BadFrame::OpCode1: write_full(fd, frame(len, request_id, 1, 0, sec)); break;
            case BadFrame::WrongResponseTo: write_full(fd, frame(len, request_id + 1000, 2013, 0, sec)); break;
            case BadFrame::ChecksumWrong: write_full(fd, frame(len + 4, request_id, 2013, 1, sec + "\x01\x02\x03\x04")); break;
            case BadFrame::Kind1First: {
                std::string seq_doc = *mongo::encode_document(Document{{"x", Value::i32(1)}});
                std::string ident = "documents";
                std::string s1(1, '\x01');
                le32(s1, static_cast<std::uint32_t>(4 + ident.size() + 1 + seq_doc.size()));
                s1 += ident;
                s1.push_back('\0');
                s1 += seq_doc;
                std::string all = s1 + sec;
                write_full(fd, frame(static_cast<std::int32_t>(20 + all.size()), request_id, 2013, 0, all));
                break;
            }
            case BadFrame::TwoKind0: {
                std::string first = body_section(Document{{"ok", Value::dbl(1)}, {"first", Value::boolean(true)}});
                std::string all = first + sec;
                write_full(fd, frame(static_cast<std::int32_t>(20 + all.size()), request_id, 2013, 0, all));
                break;
            }
            case BadFrame::Kind2: {
                std::string s2 = sec;
                s2[0] = 2;
                write_full(fd, frame(len, request_id, 2013, 0, s2));
                break;
            }
            case BadFrame::CutAndClose: {
                std::string whole = good_reply(reply, request_id);
                write_full(fd, std::string_view(whole).substr(0, whole.size() / 2));
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            case BadFrame::Deep10000: {
                std::string s0 = std::string(1, '\0') + nested_a_documents(10001);
                write_full(fd, frame(static_cast<std::int32_t>(20 + s0.size()), request_id, 2013, 0, s0));
                break;
            }
            case BadFrame::FlatNulls64MiB: {
                // Built as raw bytes: as a Document it would be gigabytes here too.
                constexpr std::size_t kMessage = 64 * 1024 * 1024;
                // header 16, flags 4, kind 1; body: length 4, ok 12, "a" element 3, end 1
                const std::size_t room = kMessage - 16 - 4 - 1 - 4 - 12 - 3 - 1;
                std::string items;
                items.reserve(room);
                for (std::size_t i = 0;; ++i) {
                    std::string key = std::to_string(i);
                    // array length 4 and its end 1 around the items
                    if (4 + items.size() + 2 + key.size() + 1 > room) break;
                    items.push_back(0x0A);
                    items += key;
                    items.push_back('\0');
                }
                std::string array;
                le32(array, static_cast<std::uint32_t>(4 + items.size() + 1));
                array += items;
                array.push_back('\0');
                std::string ok = *mongo::encode_document(Document{{"ok", Value::dbl(1)}});
                std::string doc;
                le32(doc, static_cast<std::uint32_t>(4 + (ok.size() - 5) + 3 + array.size() + 1));
                doc.append(ok, 4, ok.size() - 5);  // the ok element without its document's frame
                doc.push_back(0x04);
                doc += "a";
                doc.push_back('\0');
                doc += array;
                doc.push_back('\0');
                std::string s0 = std::string(1, '\0') + doc;
                write_full(fd, frame(static_cast<std::int32_t>(20 + s0.size()), request_id, 2013, 0, s0));
                break;
            }
            case BadFrame::Silence: {
                // keep the connection, answer nothing ever again
                while (!m_stop) {
                    char sink[4096];
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 100) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) return;
                }
                return;
            }
        }
    }
}

Document MongoPeer::run(const Document& cmd, const std::string& db, PeerConn& conn) {
    using mongo::ScramMechanism;
    std::lock_guard lock(m_mutex);
    std::string name = cmd.empty() ? std::string() : cmd.fields()[0].key;
    auto find_user = [&](const std::string& udb, const std::string& uname) -> const MongoUser* {
        for (const auto& u : m_users) {
            if (u.db == udb && u.name == uname) return &u;
        }
        return nullptr;
    };
    if (name == "hello" || name == "isMaster" || name == "ismaster") {
        if (name == "hello" && m_script.hello_unknown) return error_doc(59, "CommandNotFound", "no such command: 'hello'");
        Document r{{"ismaster", Value::boolean(true)}, {"maxWireVersion", Value::i32(17)}};
        std::string q = text_of(cmd, "saslSupportedMechs");
        auto dot = q.find('.');
        if (dot != std::string::npos) {
            std::string qdb = q.substr(0, dot);
            bool listed = !(m_script.mechs_only_on_db && qdb == "admin");
            if (const MongoUser* u = find_user(qdb, q.substr(dot + 1)); u && listed) {
                std::vector<Value> mechs;
                for (const auto& m : u->mechanisms) mechs.push_back(Value::str(m));
                r.insert("saslSupportedMechs", Value::array(std::move(mechs)));
            }
        }
        r.insert("ok", Value::dbl(1));
        return r;
    }
    if (name == "saslStart") {
        const Value* payload = cmd.find("payload");
        std::string msg = payload ? payload->text : std::string();
        std::string mech = text_of(cmd, "mechanism");
        conn = PeerConn{};
        conn.mech = mech == "SCRAM-SHA-1" ? ScramMechanism::Sha1 : ScramMechanism::Sha256;
        if (msg.rfind("n,,", 0) != 0) return error_doc(17, "ProtocolError", "bad gs2 header");
        std::string bare = msg.substr(3);
        auto r_at = bare.find(",r=");
        std::string user = bare.substr(2, r_at == std::string::npos ? std::string::npos : r_at - 2);
        std::string nonce = r_at == std::string::npos ? std::string() : bare.substr(r_at + 3);
        std::string unescaped;
        for (std::size_t i = 0; i < user.size(); ++i) {
            if (user.compare(i, 3, "=3D") == 0) unescaped += '=', i += 2;
            else if (user.compare(i, 3, "=2C") == 0) unescaped += ',', i += 2;
            else unescaped += user[i];
        }
        conn.user = find_user(db, unescaped);
        std::string suffix = m_script.server_nonce_suffix;
        if (suffix.empty()) {
            std::array<unsigned char, 18> s{};
            random_bytes(s);
            suffix = base64_encode(std::span<const unsigned char>(s));
        }
        conn.nonce = nonce + suffix;
        std::uint32_t it = conn.user ? (conn.mech == ScramMechanism::Sha1 ? conn.user->iterations_sha1 : conn.user->iterations) : 15000;
        std::string salt = conn.user ? conn.user->salt : std::string("nosuchuser000000");
        std::string first = m_script.server_first.value_or("r=" + conn.nonce + ",s=" + base64_encode(salt) + ",i=" + std::to_string(it));
        conn.auth_message_head = bare + "," + first;
        conn.steps_left = m_script.empty_steps;
        return Document{{"conversationId", Value::i32(1)}, {"done", Value::boolean(false)},
                        {"payload", Value::binary(0, first)}, {"ok", Value::dbl(1)}};
    }
    if (name == "saslContinue") {
        const Value* payload = cmd.find("payload");
        std::string msg = payload ? payload->text : std::string();
        if (conn.proven) {
            if (m_script.never_done) return Document{{"conversationId", Value::i32(1)}, {"done", Value::boolean(false)}, {"payload", Value::binary(0, "")}, {"ok", Value::dbl(1)}};
            --conn.steps_left;
            return Document{{"conversationId", Value::i32(1)}, {"done", Value::boolean(conn.steps_left <= 0)}, {"payload", Value::binary(0, "")}, {"ok", Value::dbl(1)}};
        }
        auto p_at = msg.rfind(",p=");
        if (!conn.user || p_at == std::string::npos) return error_doc(18, "AuthenticationFailed", "Authentication failed.");
        std::string without_proof = msg.substr(0, p_at);
        auto proof = base64_decode(msg.substr(p_at + 3));
        std::string auth = conn.auth_message_head + "," + without_proof;
        const std::string& stored = conn.mech == ScramMechanism::Sha1 ? conn.user->stored1 : conn.user->stored256;
        const std::string& server = conn.mech == ScramMechanism::Sha1 ? conn.user->server1 : conn.user->server256;
        std::string sig = mongo::scram_hmac(conn.mech, stored, auth);
        std::string client_key = proof ? mongo::xor_bytes(std::string(proof->begin(), proof->end()), sig) : std::string();
        if (without_proof != "c=biws,r=" + conn.nonce || mongo::scram_hash(conn.mech, client_key) != stored)
            return error_doc(18, "AuthenticationFailed", "Authentication failed.");
        conn.proven = true;
        std::string server_sig = mongo::scram_hmac(conn.mech, server, auth);
        if (m_script.forge_signature) server_sig[0] = static_cast<char>(server_sig[0] ^ 0x55);
        std::string final_msg = m_script.server_final.value_or("v=" + base64_encode(server_sig));
        bool done = !m_script.never_done && conn.steps_left <= 0;
        return Document{{"conversationId", Value::i32(1)}, {"done", Value::boolean(done)},
                        {"payload", Value::binary(0, final_msg)}, {"ok", Value::dbl(1)}};
    }
    std::string coll = text_of(cmd, name);
    std::string ns = db + "." + coll;
    auto& docs = m_collections[ns];
    auto cursor_reply = [&](std::vector<Document> all, std::int64_t batch, const std::string& cursor_ns) {
        if (m_script.batch_size) batch = static_cast<std::int64_t>(m_script.batch_size);
        if (batch <= 0) batch = 101;
        std::vector<Document> first(all.begin(), all.begin() + std::min<std::size_t>(all.size(), static_cast<std::size_t>(batch)));
        std::vector<Document> rest(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end());
        std::int64_t id = 0;
        if (!rest.empty()) {
            id = m_next_cursor++;
            m_cursors[id] = Cursor{cursor_ns, std::move(rest)};
        }
        return Document{{"cursor", Value::doc(Document{{"firstBatch", docs_value(first)}, {"id", Value::i64(id)}, {"ns", Value::str(cursor_ns)}})},
                        {"ok", Value::dbl(1)}};
    };
    if (name == "find") {
        Document filter = doc_of(cmd, "filter");
        std::vector<Document> out;
        for (const auto& d : docs) if (matches(d, filter)) out.push_back(d);
        Document sort = doc_of(cmd, "sort");
        if (!sort.empty()) {
            const auto& key = sort.fields()[0].key;
            bool desc = mongo::whole_number(&sort.fields()[0].value).value_or(1) < 0;
            std::stable_sort(out.begin(), out.end(), [&](const Document& a, const Document& b) {
                const Value* x = a.find(key); const Value* y = b.find(key);
                if (!x || !y) return false;
                int c = compare_values(*x, *y);
                return desc ? c == 1 : c == -1;
            });
        }
        std::int64_t skip = int_of(cmd, "skip", 0);
        if (skip > 0) out.erase(out.begin(), out.begin() + std::min<std::size_t>(out.size(), static_cast<std::size_t>(skip)));
        std::int64_t limit = int_of(cmd, "limit", 0);
        if (limit > 0 && static_cast<std::size_t>(limit) < out.size()) out.resize(static_cast<std::size_t>(limit));
        return cursor_reply(std::move(out), int_of(cmd, "batchSize", 101), ns);
    }
    if (name == "getMore") {
        std::int64_t id = int_of(cmd, "getMore", 0);
        auto it = m_cursors.find(id);
        if (it == m_cursors.end()) return error_doc(43, "CursorNotFound", "cursor id " + std::to_string(id) + " not found");
        std::size_t batch = m_script.batch_size ? m_script.batch_size : static_cast<std::size_t>(int_of(cmd, "batchSize", 101));
        auto& rest = it->second.rest;
        std::vector<Document> next(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(std::min(batch, rest.size())));
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(next.size()));
        std::string cns = it->second.ns;
        std::int64_t out_id = id;
        if (rest.empty()) {
            m_cursors.erase(it);
            out_id = 0;
        }
        return Document{{"cursor", Value::doc(Document{{"nextBatch", docs_value(next)}, {"id", Value::i64(out_id)}, {"ns", Value::str(cns)}})},
                        {"ok", Value::dbl(1)}};
    }
    if (name == "killCursors") {
        std::vector<Value> killed;
        if (const Value* ids = cmd.find("cursors"); ids && ids->is(BsonType::Array)) {
            for (const auto& v : ids->items) {
                m_cursors.erase(v.integer);
                killed.push_back(v);
            }
        }
        return Document{{"cursorsKilled", Value::array(std::move(killed))}, {"ok", Value::dbl(1)}};
    }
    if (name == "insert") {
        std::int32_t n = 0;
        if (const Value* list = cmd.find("documents"); list && list->is(BsonType::Array)) {
            for (const auto& v : list->items) {
                Document d = v.as_document();
                const Value* id = d.find("_id");
                bool dup = id && std::any_of(docs.begin(), docs.end(), [&](const Document& e) { const Value* x = e.find("_id"); return x && *x == *id; });
                if (dup) {
                    Document we{{"index", Value::i32(n)}, {"code", Value::i32(11000)}, {"errmsg", Value::str("E11000 duplicate key error")}};
                    return Document{{"n", Value::i32(n)}, {"writeErrors", Value::array({Value::doc(we)})}, {"ok", Value::dbl(1)}};
                }
                docs.push_back(std::move(d));
                ++n;
            }
        }
        return Document{{"n", Value::i32(n)}, {"ok", Value::dbl(1)}};
    }
    if (name == "update") {
        std::int32_t n = 0, modified = 0;
        std::vector<Value> upserted;
        if (const Value* list = cmd.find("updates"); list && list->is(BsonType::Array)) {
            for (const auto& v : list->items) {
                Document u = v.as_document();
                Document q = doc_of(u, "q");
                Document change = doc_of(u, "u");
                bool multi = u.find("multi") && u.find("multi")->integer != 0;
                bool upsert = u.find("upsert") && u.find("upsert")->integer != 0;
                int hit = 0;
                for (auto& d : docs) {
                    if (!matches(d, q)) continue;
                    ++hit;
                    Document set = doc_of(change, "$set");
                    for (const auto& f : set) d.insert(f.key, f.value);
                    ++modified;
                    if (!multi) break;
                }
                n += hit;
                if (hit == 0 && upsert) {
                    Document nd{{"_id", Value::object_id(mongo::new_object_id())}};
                    for (const auto& f : q) nd.insert(f.key, f.value);
                    for (const auto& f : doc_of(change, "$set")) nd.insert(f.key, f.value);
                    upserted.push_back(Value::doc(Document{{"index", Value::i32(0)}, {"_id", *nd.find("_id")}}));
                    docs.push_back(std::move(nd));
                    ++n;
                }
            }
        }
        Document r{{"n", Value::i32(n)}, {"nModified", Value::i32(modified)}};
        if (!upserted.empty()) r.insert("upserted", Value::array(std::move(upserted)));
        r.insert("ok", Value::dbl(1));
        return r;
    }
    if (name == "delete") {
        std::int32_t n = 0;
        if (const Value* list = cmd.find("deletes"); list && list->is(BsonType::Array)) {
            for (const auto& v : list->items) {
                Document d = v.as_document();
                Document q = doc_of(d, "q");
                bool one = int_of(d, "limit", 0) == 1;
                for (auto it = docs.begin(); it != docs.end();) {
                    if (matches(*it, q)) {
                        it = docs.erase(it);
                        ++n;
                        if (one) break;
                    } else {
                        ++it;
                    }
                }
            }
        }
        return Document{{"n", Value::i32(n)}, {"ok", Value::dbl(1)}};
    }
    if (name == "aggregate") {
        std::vector<Document> out;
        bool grouped = false;
        Document match;
        if (const Value* p = cmd.find("pipeline"); p && p->is(BsonType::Array)) {
            for (const auto& stage : p->items) {
                Document s = stage.as_document();
                if (s.find("$match")) match = doc_of(s, "$match");
                if (s.find("$group")) grouped = true;
            }
        }
        std::vector<Document> hit;
        for (const auto& d : docs) if (matches(d, match)) hit.push_back(d);
        if (grouped) {
            if (!hit.empty()) out.push_back(Document{{"_id", Value::i32(1)}, {"n", Value::i32(static_cast<std::int32_t>(hit.size()))}});
        } else {
            out = std::move(hit);
        }
        return cursor_reply(std::move(out), int_of(doc_of(cmd, "cursor"), "batchSize", 101), ns);
    }
    if (name == "count") return Document{{"n", Value::i32(static_cast<std::int32_t>(docs.size()))}, {"ok", Value::dbl(1)}};
    if (name == "distinct") {
        std::string key = text_of(cmd, "key");
        std::vector<Value> values;
        for (const auto& d : docs) {
            const Value* v = d.find(key);
            if (v && std::find(values.begin(), values.end(), *v) == values.end()) values.push_back(*v);
        }
        return Document{{"values", Value::array(std::move(values))}, {"ok", Value::dbl(1)}};
    }
    if (name == "createIndexes") {
        return Document{{"numIndexesBefore", Value::i32(1)}, {"numIndexesAfter", Value::i32(2)},
                        {"createdCollectionAutomatically", Value::boolean(false)}, {"ok", Value::dbl(1)}};
    }
    if (name == "listIndexes") {
        return cursor_reply({Document{{"v", Value::i32(2)}, {"key", Value::doc(Document{{"_id", Value::i32(1)}})}, {"name", Value::str("_id_")}}},
                            101, ns);
    }
    if (name == "listCollections") {
        std::vector<Document> out;
        for (const auto& [k, v] : m_collections) {
            if (k.rfind(db + ".", 0) == 0 && k.size() > db.size() + 1) out.push_back(Document{{"name", Value::str(k.substr(db.size() + 1))}, {"type", Value::str("collection")}});
        }
        return cursor_reply(std::move(out), 101, db + ".$cmd.listCollections");
    }
    if (name == "listDatabases") {
        std::vector<Document> out;
        std::vector<std::string> seen;
        for (const auto& [k, v] : m_collections) {
            std::string d = k.substr(0, k.find('.'));
            if (std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
            seen.push_back(d);
            out.push_back(Document{{"name", Value::str(d)}, {"sizeOnDisk", Value::i64(8192)}, {"empty", Value::boolean(false)}});
        }
        return Document{{"databases", docs_value(out)}, {"totalSize", Value::i64(8192)}, {"ok", Value::dbl(1)}};
    }
    if (name == "buildInfo") return Document{{"version", Value::str("7.0.2")}, {"ok", Value::dbl(1)}};
    if (name == "dbStats") return Document{{"db", Value::str(db)}, {"collections", Value::i32(1)}, {"ok", Value::dbl(1)}, {"$clusterTime", Value::doc(Document{{"x", Value::i32(1)}})}};
    if (name == "drop") {
        m_collections.erase(ns);
        return Document{{"nIndexesWas", Value::i32(1)}, {"ns", Value::str(ns)}, {"ok", Value::dbl(1)}};
    }
    if (name == "dropDatabase") return Document{{"ok", Value::dbl(1)}};
    if (name == "ping") return Document{{"ok", Value::dbl(1)}, {"operationTime", Value::timestamp(1, 1)}};
    return error_doc(59, "CommandNotFound", "no such command: '" + name + "'");
}

std::string nested_a_documents(int levels) {
    // Each wrapper is its length, 0x03 "a" 0, the document inside, 0: eight bytes more
    // than what it holds; the innermost is the empty document (5 bytes).
    std::string out;
    out.reserve(static_cast<std::size_t>(levels) * 9);
    for (int k = 0; k + 1 < levels; ++k) {
        le32(out, static_cast<std::uint32_t>(5 + 8 * (levels - 1 - k)));
        out += std::string_view("\x03" "a\0", 3);
    }
    le32(out, 5);
    out.append(static_cast<std::size_t>(levels), '\0');
    return out;
}

}  // namespace vornik::test
