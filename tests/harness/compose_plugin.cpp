#include "harness/compose_plugin.hpp"

#include <sys/stat.h>

#include <fstream>

#include "harness/dockerd.hpp"

namespace vornik::test {

namespace {
const char* kPlugin = R"PY(
#!/usr/bin/python3
# A Compose v2 command-line plugin made of Compose v1: the commands both know go to
# docker-compose, the JSON forms only v2 has are printed from the containers' labels
# and from v1's config.
import json, os, re, subprocess, sys

def meta():
    print(json.dumps({"SchemaVersion": "0.1.0", "Vendor": "Vornik tests", "Version": "v2.0.0-standin",
                      "ShortDescription": "Docker Compose (v1 behind the v2 plugin form)"}))

def docker(*args):
    return subprocess.run(["docker", *args], capture_output=True, text=True)

def labels_of(c):
    out = {}
    for piece in c.get("Labels", "").split(","):
        k, _, v = piece.partition("=")
        if k.strip():
            out[k.strip()] = v.strip()
    return out

def containers(project=None):
    flt = "label=com.docker.compose.project" + ("=" + project if project else "")
    r = docker("ps", "-a", "--filter", flt, "--format", "{{json .}}")
    if r.returncode != 0:
        sys.stderr.write(r.stderr)
        sys.exit(r.returncode)
    return [json.loads(l) for l in r.stdout.splitlines() if l.strip()]

def project_of(files, project):
    if project:
        return project
    d = os.path.dirname(os.path.abspath(files[0])) if files else os.getcwd()
    return re.sub(r"[^a-z0-9_-]", "", os.path.basename(d).lower())

def main(argv):
    if argv and argv[0] == "docker-cli-plugin-metadata":
        meta(); return 0
    if argv and argv[0] == "compose":
        argv = argv[1:]
    files, project, i = [], None, 0
    while i < len(argv) and argv[i].startswith("-"):
        a = argv[i]
        if a in ("-f", "--file"):
            files.append(argv[i + 1]); i += 2
        elif a in ("-p", "--project-name"):
            project = argv[i + 1]; i += 2
        elif a == "--ansi":
            i += 2
        else:
            i += 1
    cmd, rest = (argv[i], argv[i + 1:]) if i < len(argv) else ("", [])
    conf = os.environ.get("DOCKER_CONFIG", "")
    if cmd == "ls":
        if os.path.exists(os.path.join(conf, "compose-ls-fails")):
            sys.stderr.write("unknown command: ls\n"); return 1
        groups = {}
        for c in containers():
            l = labels_of(c)
            g = groups.setdefault(l["com.docker.compose.project"], {"files": l.get("com.docker.compose.project.config_files", ""), "states": {}})
            g["states"][c.get("State", "")] = g["states"].get(c.get("State", ""), 0) + 1
        out = [{"Name": n, "Status": ", ".join("%s(%d)" % kv for kv in sorted(g["states"].items())), "ConfigFiles": g["files"]}
               for n, g in sorted(groups.items())]
        print(json.dumps(out)); return 0
    if cmd == "ps":
        name = project_of(files, project)
        out = []
        for c in containers(name):
            l = labels_of(c)
            out.append({"ID": c.get("ID", ""), "Name": c.get("Names", ""), "Image": c.get("Image", ""), "Project": name,
                        "Service": l.get("com.docker.compose.service", ""), "State": c.get("State", ""),
                        "Status": c.get("Status", ""), "Ports": c.get("Ports", "")})
        print(json.dumps(out)); return 0
    if cmd == "config":
        import yaml
        args = ["docker-compose"] + sum((["-f", f] for f in files), []) + (["-p", project] if project else []) + ["config"]
        r = subprocess.run(args, capture_output=True, text=True)
        if r.returncode != 0:
            sys.stderr.write(r.stderr); return r.returncode
        data = yaml.safe_load(r.stdout) or {}
        with open(files[0]) as fh:
            top = yaml.safe_load(fh) or {}
        data["name"] = top.get("name") or project_of(files, project)
        print(json.dumps(data)); return 0
    args = ["docker-compose", "--ansi", "never"] + sum((["-f", f] for f in files), []) + (["-p", project] if project else [])
    os.execvp("docker-compose", args + [cmd] + rest)

sys.exit(main(sys.argv[1:]))
)PY";
}  // namespace

void install_compose_plugin(const Dockerd& engine) {
    auto dir = engine.config_dir() / "cli-plugins";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    auto path = dir / "docker-compose";
    // The script's first line must be the interpreter line.
    std::string text = kPlugin;
    if (!text.empty() && text.front() == '\n') text.erase(0, 1);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

std::filesystem::path compose_ls_switch(const Dockerd& engine) { return engine.config_dir() / "compose-ls-fails"; }

}  // namespace vornik::test
