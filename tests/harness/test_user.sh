#!/bin/sh
# The tests' login account, made by root: a /bin/sh shell (root's own shell start-up here
# costs seconds a command) and a known password (sshd without PAM checks the shadow file
# itself, and refuses an account useradd left locked even a key login). Every test that
# logs in calls this, the native harness, the browser tests and the scripts alike, and
# side by side: useradd and chpasswd run under one lock, as two useradds of one name at
# once can leave an account whose home belongs to an earlier uid.
# Prints the account's home.
set -eu
name=vornikpw
exec 9>>/run/lock/vornik-test-user.lock
flock 9
getent passwd "$name" >/dev/null || useradd -m -s /bin/sh "$name"
echo "$name:vornik-test-pw" | chpasswd
home="$(getent passwd "$name" | cut -d: -f6)"
uid="$(id -u "$name")"
# A home left by an account of that name made earlier (another uid) is made the
# account's own again, or every test that writes there is refused.
[ -d "$home" ] || mkdir -p "$home"
[ "$(stat -c %u "$home")" = "$uid" ] || chown -R "$name:$(id -g "$name")" "$home"
echo "$home"
