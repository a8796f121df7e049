// Listing one remote folder over either backend into one record, sorted one way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "remotefs/backend.hpp"
#include "remotefs/sftp_codec.hpp"

namespace vornik::remotefs {

struct RemoteEntry {
    std::string name;
    std::string type;  // "dir", "link", "file"
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // milliseconds
    std::uint32_t mode = 0;
    std::optional<std::string> target;
    std::optional<std::string> link_type;  // "dir", "file", "broken"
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

// The entry of one SFTP name (its link fields still empty).
RemoteEntry entry_from_sftp(const SftpName& n);
// `dir` + "/" + `name`, without doubling a slash that ends `dir`.
std::string join_remote(const std::string& dir, const std::string& name);

// The entries of `LC_ALL=C ls -lan` output. Only lines ended by a line feed count: a
// cut-off last line would give a shortened name.
std::vector<RemoteEntry> parse_ls_output(std::string_view out);

asio::awaitable<Result<RemoteListing>> list_remote_dir(ssh::SshConnection& connection, const std::string& path);
asio::awaitable<Result<RemoteListing>> scp_list_dir(ssh::SshConnection& connection, const std::string& path);

}  // namespace vornik::remotefs
