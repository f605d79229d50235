#!/bin/sh
# A stand-in for getent and useradd, put first on PATH under both names by
# the tests of the service's user, so that no test makes a user on this
# computer. It records every call (its name and words, one line) in
# $FAKE_ACCOUNT_DIR/accounts and keeps each user it made as a file
# "user-<name>" holding its passwd line (uid and gid $FAKE_ACCOUNT_ID,
# 998 by default). A file "fail-useradd" makes useradd fail with the file's
# text on standard error.
set -u
dir=${FAKE_ACCOUNT_DIR:?}
me=$(basename "$0")
echo "$me $*" >> "$dir/accounts"
case "$me" in
  getent)
    [ "$1" = passwd ] || exit 1
    if [ -f "$dir/user-$2" ]; then
      cat "$dir/user-$2"
      exit 0
    fi
    exit 2 ;;
  useradd)
    if [ -f "$dir/fail-useradd" ]; then
      cat "$dir/fail-useradd" >&2
      exit 1
    fi
    name=""
    for w in "$@"; do name=$w; done
    id=${FAKE_ACCOUNT_ID:-998}
    echo "$name:x:$id:$id:Tarnwey Print service:/nonexistent:/usr/sbin/nologin" > "$dir/user-$name" ;;
  *)
    echo "fake-account.sh: called as $me" >&2
    exit 1 ;;
esac
exit 0
