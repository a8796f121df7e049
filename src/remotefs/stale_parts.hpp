// The temporary files an upload leaves on a server when it never ends (the program
// killed, the connection lost): ".{name}.vornik-{8 hex}.part" beside the target, the name
// cut to 200 bytes. A new upload of the same target removes them first, except those an
// upload of this process is writing at that moment; nothing else is touched.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vornik::remotefs {

class SftpSession;

// The (cut) target name of an upload's temporary file name, or none when `entry` is no
// such name.
std::optional<std::string_view> stale_part_target(std::string_view entry);
// Whether `entry` is an upload temporary file of a target named `target_name`.
bool is_part_of(std::string_view entry, std::string_view target_name);

// A temporary path being written by this process, registered while the token lives.
class PartInFlight {
public:
    explicit PartInFlight(std::string path);
    ~PartInFlight();
    PartInFlight(const PartInFlight&) = delete;
    PartInFlight& operator=(const PartInFlight&) = delete;

private:
    std::string m_path;
};
bool part_in_flight(const std::string& path);

// Shell words, ending in "; ", that remove the stale temporary files of `folder`/`name`
// (a glob of exactly our pattern; the ones in flight here are kept). Errors are silent.
std::string stale_part_cleanup(const std::string& folder, const std::string& name);

// Over SFTP: the stale temporary files of every target of `remote_paths` removed, one
// folder read per folder (several at once), none for the `new_folders` the upload itself
// just made. Failures are silent: the upload goes on as before.
boost::asio::awaitable<void> remove_stale_parts(SftpSession& session, const std::vector<std::string>& remote_paths,
                                                std::set<std::string> new_folders = {});

}  // namespace vornik::remotefs
