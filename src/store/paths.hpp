// Home and key paths: turning the paths users and other systems write into server
// profiles into paths of this machine. On Linux "/" stays the separator. Paths
// recorded on Windows (profiles restored from a backup) are still understood: a
// "~\" or "%USERPROFILE%\" prefix counts as home, and the ".ssh" part and the last
// component are found across either separator.
#pragma once

#include <string>
#include <string_view>

namespace vornik::store {

// Trims the path and replaces a leading "~", "~/", "~\", "$HOME/", "${HOME}/",
// "%USERPROFILE%/" or "%USERPROFILE%\" by the home folder ($HOME). After a
// Windows-form prefix ("~\", "%USERPROFILE%") the rest's backslashes become "/".
// Nothing else is normalised. Without a home folder the trimmed path is returned.
std::string expand_home_path(std::string_view path);

// The local file for a recorded `privateKeyPath`: the expanded path when it exists,
// else ~/.ssh/<the part after the recorded ".ssh" folder>, else ~/.ssh/<last
// component>, the first of them that exists; the expanded path when none does.
std::string resolve_key_path(std::string_view recorded);

}  // namespace vornik::store
