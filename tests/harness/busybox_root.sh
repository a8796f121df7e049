#!/bin/sh
# Builds the root file system of a BusyBox host: the static busybox with a link per
# applet, OpenRC from its Debian packages (unpacked, not installed), this machine's
# sshd, and the shared libraries these programs load. The result is a tar for
# `docker import`.
#
# usage: busybox_root.sh OUT.tar DEBS_DIR STAGING_DIR
# DEBS_DIR holds openrc, librc1 and libeinfo1 .deb files; STAGING_DIR the host's own
# files (accounts, sshd_config, init scripts, keys), laid over the rest.
set -eu
out=$1
debs=$2
staging=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/lib64" "$root/lib/x86_64-linux-gnu"

busybox=${BUSYBOX:-/bin/busybox}
cp "$busybox" "$root/bin/busybox"
# One process for the few hundred links (perl-base is always installed), not an ln each.
"$busybox" --list-full | ROOT="$root" perl -ne 'chomp; my $p = "$ENV{ROOT}/$_"; -e $p or symlink("/bin/busybox", $p) or die "$p: $!\n"'
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
rm -rf "$root/usr/share/doc" "$root/usr/share/man"
mkdir -p "$root/usr/sbin"
rm -f "$root/usr/sbin/sshd"
cp /usr/sbin/sshd "$root/usr/sbin/sshd"

# Every library these programs load, at the path the loader looks in. Most of OpenRC's
# helpers are copies of a few programs: one ldd over one file of each content, since
# each ldd costs about a second on a busy machine.
for prog in "$root/usr/sbin/sshd" "$root/sbin/openrc" "$root/sbin/openrc-init" "$root/sbin/openrc-run" \
    "$root/sbin/rc-service" "$root/bin/rc-status" "$root/sbin/supervise-daemon" "$root"/lib/rc/bin/* "$root"/lib/rc/sbin/*; do
    [ -f "$prog" ] && echo "$prog"
done | xargs md5sum | awk '!seen[$1]++ { print $2 }' >"$work/progs"
# ldd names each file in a line of its own before its libraries; those are under $root.
xargs env LD_LIBRARY_PATH="$root/lib/x86_64-linux-gnu" ldd <"$work/progs" 2>/dev/null |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' | sort -u | while read -r lib; do
    case "$lib" in "$root"/*) continue;; esac
    real=$(readlink -f "$lib")
    dest="$root$(echo "$lib" | sed 's#^/usr/lib/#/lib/#')"
    mkdir -p "$(dirname "$dest")"
    [ -e "$dest" ] || cp "$real" "$dest"
done

cd "$root"
mkdir -p tmp var/tmp root proc sys dev run etc/runlevels/sysinit etc/runlevels/boot etc/runlevels/default \
    etc/runlevels/shutdown var/log var/run
chmod 1777 tmp var/tmp
chmod 0700 root
cp -a "$staging"/. "$root"/
tar -C "$root" -cf "$out" .
