// Listing one remote folder over either backend into one record, sorted one way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "remotefs/backend.hpp"
#include "remotefs/sftp_codec.hpp"

namespace vornik::remotefs {

// What the name of an entry that cannot be carried exactly ends with: a NUL, which no
// real name holds and every remote path check refuses, so no operation can reach a near
// name through it.
inline constexpr std::string_view kUnreadableMark{"\0", 1};

// Why an unreadable entry is left out of a download or a comparison.
inline constexpr const char* kUnreadableReason = "имя на сервере не прочитать точно";
// An unreadable entry's name without its mark, for messages.
std::string unreadable_shown(std::string_view name);

struct RemoteEntry {
    std::string name;
    std::string type;  // "dir", "link", "file"
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // milliseconds
    std::uint32_t mode = 0;
    std::optional<std::string> target;
    std::optional<std::string> link_type;  // "dir", "file", "broken"
    // The name is shown as well as it could be read (bytes that are no UTF-8 as U+FFFD,
    // what ls would not print as "?") and ends with kUnreadableMark; JSON "unreadable": true.
    bool unreadable = false;
};

struct RemoteListing {
    std::string path;
    std::vector<RemoteEntry> entries;
    FileBackend backend = FileBackend::Sftp;
};

Json to_json(const RemoteEntry& e);
Json to_json(const RemoteListing& l);

// Folders first, then names byte by byte.
bool compare_remote_entries(const RemoteEntry& a, const RemoteEntry& b);

// The entry of one SFTP name (its link fields still empty); a name that is no UTF-8 is
// unreadable.
RemoteEntry entry_from_sftp(const SftpName& n);
// `dir` + "/" + `name`, without doubling a slash that ends `dir`.
std::string join_remote(const std::string& dir, const std::string& name);

asio::awaitable<Result<RemoteListing>> list_remote_dir(ssh::SshConnection& connection, const std::string& path);
asio::awaitable<Result<RemoteListing>> scp_list_dir(ssh::SshConnection& connection, const std::string& path);

}  // namespace vornik::remotefs
