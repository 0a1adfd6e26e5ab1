#!/bin/sh
# Runs a test program against a Secret Service of its own: a private session bus and an unlocked
# gnome-keyring whose control folder and keyring files are private too. With the shared defaults
# a second test's daemon replaces the first one's (and the developer's own keyring) mid-run.
set -e
private="$(mktemp -d)"
trap 'rm -rf "$private"' EXIT
export XDG_RUNTIME_DIR="$private/run" XDG_DATA_HOME="$private/data"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
status=0
dbus-run-session -- sh -c 'export $(printf pw | gnome-keyring-daemon --unlock --replace --components=secrets) && exec "$@"' \
  keyring "$@" || status=$?
exit "$status"
