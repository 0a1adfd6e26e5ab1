#!/bin/sh
# Runs a test program against a Secret Service of its own: a private session bus and an unlocked
# gnome-keyring whose control folder and keyring files are private too. With the shared defaults
# a second test's daemon replaces the first one's (and the developer's own keyring) mid-run.
# The program starts only once the daemon owns the Secret Service name: before that, a store
# would reach no service (or one that the bus starts locked).
set -e
private="$(mktemp -d)"
trap 'rm -rf "$private"' EXIT
export XDG_RUNTIME_DIR="$private/run" XDG_DATA_HOME="$private/data"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
status=0
dbus-run-session -- sh -c '
  export $(printf pw | gnome-keyring-daemon --unlock --replace --components=secrets)
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 200 ]; then echo "private_keyring: the Secret Service never appeared" >&2; exit 1; fi
    sleep 0.05
  done
  exec "$@"' keyring "$@" || status=$?
exit "$status"
