// The update package: a gzip-compressed tar holding exactly the two programs, "vornik"
// and "vornik-rdp", as plain regular files at the top level. Anything else in it (a
// path, a link, a folder, a third member, a name twice, extended headers) refuses the
// whole package, so an update can never write outside the folder it is unpacked into.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace vornik::host {

inline constexpr std::uint64_t kMaxUpdateMemberBytes = 512ull << 20;  // one program, unpacked

// Unpacks `archive` into the existing folder `into` as "vornik" and "vornik-rdp"
// (mode 0755, synced). On failure nothing it wrote is left behind.
Result<Unit> unpack_update_archive(const std::filesystem::path& archive, const std::filesystem::path& into,
                                   std::uint64_t max_member_bytes = kMaxUpdateMemberBytes);

}  // namespace vornik::host
