// The shell listing of one folder: a command that prints every entry so that each byte
// of each name arrives as it is, in the best form the server's tools offer, and the
// parser of what it prints.
//
// The forms, tried in this order by the command itself:
// - "find": GNU find's -printf, every field ended by a NUL (no name can hold one);
// - "stat-c" (BusyBox, GNU without -printf) and "stat-f" (BSD, macOS): find hands the
//   entries to stat, one "{mode}/{size}/./{name}" line each. A name cannot hold a "/", so
//   the fields are found exactly, and the line feed that ends a name is the last one
//   before the next "/". Link texts follow after a NUL as "./{name}\0{readlink}\0";
// - "ls": `LC_ALL=C ls -lanq`, where nothing but the folder's own tools exist. The name
//   is the rest of the line after the eighth field and one blank; a name in which ls put
//   a "?" (for a character it would not print, or a "?" of its own), and a link whose
//   line holds " -> " more than once, cannot be read exactly.
// An entry whose name cannot be read exactly (that one, or a name that is no UTF-8) is
// listed marked unreadable, never under a near name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "remotefs/listing.hpp"

namespace vornik::remotefs {

// The command listing `folder` (an absolute path as the server resolved it).
std::string shell_listing_command(const std::string& folder);

// The entries of that command's output, in the order printed; ".", "..", devices, pipes
// and sockets left out, and so is a record the output cap cut short. Bytes in, entries
// out: no state, any input.
std::vector<RemoteEntry> parse_shell_listing(std::string_view out);

// Whether a name of an upload could be the unreadable entry `e` (an "ls" name matches
// every name of its length whose other bytes are the same): a conflict check that must
// not miss a file it cannot read.
bool might_be(const RemoteEntry& e, std::string_view name);

}  // namespace vornik::remotefs
