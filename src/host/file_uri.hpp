// "file://" URIs for local paths, as a file drag to the desktop offers them in its
// "text/uri-list": every byte but the unreserved ones and "/" written as %XX, so
// spaces, "#", "%" and non-ASCII names reach the receiving program unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornik::host {

std::string file_uri(std::string_view absolute_path);
// The URIs each followed by CR LF, as the list format asks.
std::string file_uri_list(const std::vector<std::string>& absolute_paths);

}  // namespace vornik::host
