#!/bin/sh
# Builds the root file system of a systemd host from this machine's installed Debian
# packages, without the network: the files of systemd, dbus, polkitd, sudo, OpenSSH and
# the tools the monitoring scripts call, with everything they depend on, plus what the
# packages' install scripts would have made (accounts, PAM stack, alternatives, /bin/sh).
# The result is a tar for `docker import`.
#
# usage: systemd_root.sh OUT.tar STAGING_DIR
# STAGING_DIR already holds the host's own files (accounts, sshd_config, units, keys);
# they are laid over the packages' files.
set -eu
out=$1
staging=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

roots="systemd systemd-sysv dbus polkitd sudo openssh-server libpam-systemd libpam-modules libpam-runtime
base-files base-passwd bash dash coreutils util-linux mount login passwd procps iproute2 mawk grep sed
findutils debianutils diffutils gzip tar hostname ncurses-base libnss-systemd"

# The dependency closure over what is installed, from one dump of the package database:
# of alternatives the first installed one, a virtual package by its installed provider.
dpkg-query -W -f='${db:Status-Abbrev}\t${Package}\t${Provides}\t${Pre-Depends}, ${Depends}\n' >"$work/db"
awk -F '\t' -v roots="$roots" '
function bare(s) { sub(/\(.*\)/, "", s); sub(/:any/, "", s); gsub(/^ +| +$/, "", s); return s }
$1 ~ /^ii/ {
    inst[$2] = 1; deps[$2] = $4
    n = split($3, pv, ","); for (i = 1; i <= n; i++) { v = bare(pv[i]); if (v != "" && !(v in prov)) prov[v] = $2 }
}
END {
    n = split(roots, r, /[ \n]+/); top = 0
    for (i = 1; i <= n; i++) if (r[i] in inst) stack[++top] = r[i]
    while (top > 0) {
        p = stack[top--]; if (p in seen) continue
        seen[p] = 1; print p
        m = split(deps[p], alts, ",")
        for (j = 1; j <= m; j++) {
            k = split(alts[j], one, "|")
            for (q = 1; q <= k; q++) {
                name = bare(one[q]); if (name == "") continue
                if (name in inst) { stack[++top] = name; break }
                if (name in prov) { stack[++top] = prov[name]; break }
            }
        }
    }
}' "$work/db" >"$work/seen"

# The packages' files, seen through the merged /usr: /bin/x is /usr/bin/x here. One
# dpkg for all of them: each start reads the whole package database (a second a
# package on a busy machine); it puts a blank line between packages.
xargs dpkg -L <"$work/seen" 2>/dev/null | grep '^/' |
    sed 's#^/bin/#/usr/bin/#; s#^/sbin/#/usr/sbin/#; s#^/lib/#/usr/lib/#; s#^/lib64/#/usr/lib64/#; s#^/lib32/#/usr/lib32/#' |
    grep -v '^/\.$' | sort -u >"$work/files"
# What install scripts make: the alternatives' links, dash as /bin/sh, the PAM stack.
find /usr/bin /usr/sbin -maxdepth 1 -lname '/etc/alternatives/*' >>"$work/files"
find /etc/alternatives -maxdepth 1 -mindepth 1 >>"$work/files"
for f in /usr/bin/sh /etc/pam.d/common-auth /etc/pam.d/common-account /etc/pam.d/common-password \
    /etc/pam.d/common-session /etc/pam.d/common-session-noninteractive /etc/nsswitch.conf /etc/shells \
    /etc/ld.so.cache /etc/localtime /etc/mtab; do
    if [ -e "$f" ] || [ -L "$f" ]; then echo "$f" >>"$work/files"; fi
done
sed 's#^/##' "$work/files" | while IFS= read -r f; do
    if [ -L "/$f" ] || [ -f "/$f" ]; then echo "$f"; elif [ -d "/$f" ]; then echo "$f"; fi
done >"$work/list"

# The merged-/usr links at the top, once each: a name listed twice would be stored as a
# hard link to itself.
for l in bin sbin lib lib32 lib64; do [ -L "/$l" ] && echo "$l"; done >>"$work/list"
sort -u -o "$work/list" "$work/list"
mkdir "$work/root"
tar -C / --no-recursion -cf - -T "$work/list" 2>/dev/null | tar -C "$work/root" -xpf -
# Folders no package owns, with their modes.
cd "$work/root"
mkdir -p tmp var/tmp root home proc sys dev run var/log/journal var/lib/dbus
chmod 1777 tmp var/tmp
chmod 0700 root
cp -a "$staging"/. "$work/root"/
tar -C "$work/root" -cf "$out" .
