#!/usr/bin/env bash
# The naming check (.clang-tidy: clang-tidy's identifier naming) over the
# sources of the program, its tests and its benchmarks, with the compile
# commands of a build tree that has been built (scripts/test.sh runs it
# after the build). Fails on any name that breaks the rules.
#
# A whole run takes a long while on two cores, so by default it checks what
# changed: the sources changed since this branch left main (on main itself:
# since the previous commit), and for each changed header one source that
# includes it (clang-tidy checks a header's names through any source that
# includes it). The whole tree is checked when there is no main to compare
# with, when .clang-tidy changed, or with TP_NAMING_ALL=1;
# TP_NAMING_BASE=<commit> compares with that commit instead.
#   bash scripts/check-naming.sh [build dir, default build-ci] [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-ci}
jobs=${2:-$(nproc)}
log="$build/clang-tidy.log"

base=""
if [ "${TP_NAMING_ALL:-0}" != 1 ]; then
  if [ -n "${TP_NAMING_BASE:-}" ]; then
    base=$(git rev-parse --verify "$TP_NAMING_BASE^{commit}")
  else
    for ref in origin/main main; do
      if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
        base=$(git merge-base HEAD "$ref" || true)
        break
      fi
    done
    # On main itself: what the newest commit changed.
    if [ -n "$base" ] && [ "$base" = "$(git rev-parse HEAD)" ]; then
      base=$(git rev-parse -q --verify HEAD~1 || true)
    fi
  fi
  if [ -n "$base" ] && git diff --name-only "$base" -- .clang-tidy | grep -q .; then
    base=""
  fi
fi

if [ -z "$base" ]; then
  echo "naming: every source of src, tests and bench"
  files=("^$root/(src|tests|bench)/")
else
  # Changed files (committed or not), without deleted ones.
  changed=$( (git diff --name-only --diff-filter=d "$base" -- src tests bench; git ls-files --others --exclude-standard -- src tests bench) | sort -u)
  mapfile -t files < <(printf '%s\n' "$changed" | python3 -c '
import json, os, re, subprocess, sys
root, build = sys.argv[1], sys.argv[2]
changed = [l.strip() for l in sys.stdin if l.strip()]
units = {}  # object file (relative to the build dir) -> source, for every source in the build
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    src = os.path.relpath(os.path.join(e["directory"], e["file"]), root)
    out = e.get("output") or re.search(r"-o (\S+)", e["command"]).group(1)
    units[out] = src
sources = {s for s in units.values()}
picked = [s for s in changed if s in sources]
headers = {s for s in changed if s.endswith(".h")}
if headers:
    deps = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True, check=True).stdout
    unit = None
    for line in deps.splitlines():
        if not line.startswith(" "):
            unit = units.get(line.split(":")[0])
            continue
        if unit is None:
            continue
        h = os.path.relpath(os.path.normpath(os.path.join(build, line.strip())), root)
        if h in headers:
            headers.discard(h)
            picked.append(unit)
for s in sorted(set(picked)):
    print("^" + re.escape(os.path.join(root, s)) + "$")
' "$root" "$build")
  echo "naming: ${#files[@]} sources changed since $(git rev-parse --short "$base") (or including a changed header)"
  if [ "${#files[@]}" -eq 0 ]; then
    exit 0
  fi
fi

if ! run-clang-tidy-14 -p "$build" -quiet -j "$jobs" -extra-arg=-Wno-unknown-warning-option "${files[@]}" >"$log" 2>&1; then
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E -A3 'error:' || tail -n 40 "$log"
  echo "clang-tidy found names that break the naming rules (whole log: $log; rules: .clang-tidy)"
  exit 1
fi
echo "naming: no errors"
