#!/usr/bin/env bash
# Runs every fuzz target in a build folder for a few seconds on its corpus.
#   bash scripts/fuzz.sh <build folder> [seconds per target]
# New inputs go to a scratch folder; the corpus in the repository is only
# read (merge finds by hand with -merge=1 when a longer run found some).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build folder}
secs=${2:-20}
status=0
for exe in "$build"/fuzz/fuzz-*; do
  [ -x "$exe" ] || continue
  name=${exe##*/fuzz-}
  corpus=fuzz/corpus/$name
  # In memory when the machine has a tmpfs at /dev/shm: the targets that
  # run a whole site keep their spool under TMPDIR (fuzz/scratch.h), and
  # whatever a run leaves there (a crash included) goes with the folder.
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=$(mktemp -d -p /dev/shm); else scratch=$(mktemp -d); fi
  mkdir "$scratch/new" "$scratch/tmp"
  echo "fuzz $name: ${secs}s"
  args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -print_final_stats=0)
  [ -f "fuzz/$name.dict" ] && args+=(-dict="fuzz/$name.dict")
  if ! TMPDIR="$scratch/tmp" "$exe" "${args[@]}" -artifact_prefix="$scratch/" "$scratch/new" "$corpus" > "$scratch/log" 2>&1; then
    echo "fuzz $name FAILED:"; tail -50 "$scratch/log"; status=1
    ls "$scratch" | grep -E '^(crash|leak|timeout|oom)-' | sed 's/^/  artifact: /'
  fi
  rm -rf "$scratch"
done
exit $status
