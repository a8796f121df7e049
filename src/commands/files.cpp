// The local panel of the file manager. These run inside the call: they touch only the
// local disk and answer at once.
#include "commands/register.hpp"
#include "files/local_path.hpp"
#include "files/localfs.hpp"

namespace vornik::commands {

using namespace vornik::app;
namespace p = vornik::app::param;

void register_files_commands(CommandTable& t) {
    t.sync("localfs_home", params(), []() -> Result<Json> { return Json(files::localfs_home()); });
    t.sync("localfs_parent", params(p::Text{"path"}),
           [](std::string path) -> Result<Json> { return Json(files::local_parent(path)); });
    t.sync("localfs_list", params(p::Text{"path"}), [](std::string path) { return files::localfs_list(path); });
    t.blocking("localfs_copy_into", params(p::Texts{"paths"}, p::Text{"destDir"}),
           [](std::vector<std::string> paths, std::string dest_dir) -> Result<Json> {
               auto copied = files::localfs_copy_into(paths, dest_dir);
               if (!copied) return std::unexpected(std::move(copied).error());
               return Json(*copied);
           });
}

}  // namespace vornik::commands
