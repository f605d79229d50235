#!/bin/sh
# A stand-in for systemctl, put first on PATH by the set-up tests under the
# name "systemctl". It records every call (its words, one line) in
# $FAKE_SYSTEMCTL_DIR/calls and keeps the service's state as marker files
# in that folder: "enabled" (installed) and "active" (running). A file
# "fail-<verb>" makes that verb fail with the file's text on standard error.
set -u
dir=${FAKE_SYSTEMCTL_DIR:?}
echo "$*" >> "$dir/calls"
verb=""
for w in "$@"; do
  case "$w" in
    -*) ;;
    *) verb=$w; break ;;
  esac
done
if [ -f "$dir/fail-$verb" ]; then
  cat "$dir/fail-$verb" >&2
  exit 1
fi
unit=tarnwey-print.service
case "$verb" in
  daemon-reload) ;;
  enable) touch "$dir/enabled" ;;
  disable)
    if [ ! -f "$dir/enabled" ]; then
      echo "Failed to disable unit: Unit file $unit does not exist." >&2
      exit 1
    fi
    rm -f "$dir/enabled" ;;
  start|restart)
    if [ ! -f "$dir/enabled" ]; then
      echo "Failed to $verb $unit: Unit $unit not found." >&2
      exit 5
    fi
    touch "$dir/active" ;;
  stop)
    if [ ! -f "$dir/enabled" ]; then
      echo "Failed to stop $unit: Unit $unit not loaded." >&2
      exit 5
    fi
    rm -f "$dir/active" ;;
  show)
    if [ -f "$dir/enabled" ]; then echo "LoadState=loaded"; else echo "LoadState=not-found"; fi
    if [ -f "$dir/active" ]; then echo "ActiveState=active"; else echo "ActiveState=inactive"; fi ;;
  *)
    echo "Unknown command verb $verb." >&2
    exit 1 ;;
esac
exit 0
