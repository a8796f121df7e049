// Host keys and our own store of accepted ones, `known_hosts.json`: one object from
// "{host}:{port}" to the fingerprint accepted for it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ssh/pause_clock.hpp"
#include <boost/asio/awaitable.hpp>

namespace vornik::ssh {

// Where the store lives. `load` gives nothing for a missing file, the value, or the
// error text of a file that exists but cannot be read or parsed.
struct KnownHostsStorage {
    std::function<Result<std::optional<Json>>()> load;
    std::function<Result<Unit>(const Json&)> save;
};

// `known_hosts.json` in the configuration directory, written 0600 through a temporary
// sibling, fsync and rename, so a reader sees the old file or the new one.
KnownHostsStorage default_known_hosts_storage();
// The same for any path (tests and the store's integration point).
KnownHostsStorage file_known_hosts_storage(std::string path);

// "SHA256:" and the unpadded Base64 SHA-256 of the decoded key blob (padded Base64
// input; text that does not decode counts as the empty blob).
std::string host_key_fingerprint(std::string_view key_base64);

struct KnownHost {
    std::string host;
    std::string fingerprint;
};
// Sorted by host; an unreadable store, a missing one and one that is no object list nothing.
std::vector<KnownHost> read_known_hosts(const KnownHostsStorage& storage);

// Stores `fingerprint` for `key` under the process-wide store lock; a store that is
// no object is saved unchanged.
Result<Unit> remember_host_key(const KnownHostsStorage& storage, const std::string& key, const std::string& fingerprint);

// `knownhosts_forget`: true when the entry existed and the store was saved without it.
// An unreadable store, a missing entry or a failed save give false; nothing else is written.
bool forget_known_host(const KnownHostsStorage& storage, const std::string& key);

// The known-hosts key of one host entry of an OpenSSH known_hosts line: "[h]:p" gives
// "h:p", "[h]" gives "h", a plain "h" gives "h:22". Patterns stay as written.
std::string import_host_key_label(std::string_view entry);

// Adds the entries of an OpenSSH known_hosts text the store lacks (the store's own and
// the first line of a key win); the number added. Hashed and comment lines are skipped.
Result<std::uint64_t> import_known_hosts_text(const KnownHostsStorage& storage, std::string_view text);

// `knownhosts_import`: ~/.ssh/known_hosts of the user into the store; {imported}.
Result<Json> knownhosts_import(const KnownHostsStorage& storage);

struct HostKeyQuestion {
    std::string host;         // the known-hosts key
    std::string fingerprint;  // just received
    std::string previous;     // "" for a new key
    std::string kind;         // "new" or "changed"
};

// Asks the user about a key; answers false when nobody answered. The wait has no
// limit of its own; the caller's pause clock keeps the connect limits still.
using HostKeyAsk = std::function<boost::asio::awaitable<bool>(HostKeyQuestion)>;

struct HostKeyCheck {
    std::string known_hosts_key;
    KnownHostsStorage storage;
    std::optional<HostKeyAsk> ask;  // absent: refuse what is not stored (batch, desktops)
    std::shared_ptr<PauseClock> clock;
    std::function<void(const std::string&)> diagnostic;  // the diagnostic log
};

// True when the handshake may go on with the server key given as padded Base64.
boost::asio::awaitable<bool> check_host_key(const HostKeyCheck& check, const std::string& key_base64);

}  // namespace vornik::ssh
