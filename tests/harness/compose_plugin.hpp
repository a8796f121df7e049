// A Compose v2 command-line plugin for the test engine. Debian 12 has only Compose v1
// (docker-compose 1.29); this plugin, installed as $DOCKER_CONFIG/cli-plugins/
// docker-compose, makes `docker compose ...` work: up, down, start, stop, restart and
// logs go to v1, and the JSON forms only v2 prints (ls, ps and config with
// --format json) are made from the containers' Compose labels and v1's config.
#pragma once

#include <filesystem>

namespace vornik::test {

class Dockerd;

// Writes the plugin into the engine's config folder. A file "compose-ls-fails" in that
// folder makes `docker compose ls` fail, as a Compose without `ls` would.
void install_compose_plugin(const Dockerd& engine);
// The switch file above.
std::filesystem::path compose_ls_switch(const Dockerd& engine);

}  // namespace vornik::test
