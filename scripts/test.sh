#!/usr/bin/env bash
# The whole test suite, as CI runs it: installs what is missing, builds the
# program, its tests and its benchmarks with AddressSanitizer and
# UndefinedBehaviorSanitizer (the benchmarks are only compiled, so that they
# keep building; about a minute of CPU time), checks the names of what
# changed (scripts/check-naming.sh), runs every test, builds and
# checks the Debian package (scripts/package.sh), then builds the fuzz
# targets with clang and runs each one briefly on its corpus.
#   bash scripts/test.sh            everything
#   TP_SKIP_FUZZ=1 bash scripts/test.sh   without the fuzz runs
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
bash scripts/install-node-deps.sh

jobs=$(nproc)
echo "== build (sanitizers)"
# Line tables only (-g1): the sanitizers' reports keep file and line, and
# the build takes about a sixth less disk (4.5 GB instead of 5.4: 42 test
# programs each link most of the server).
cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DTP_SANITIZE=ON -DTP_BENCH=ON >/dev/null
ninja -C build-ci -j "$jobs"

echo "== naming (clang-tidy, .clang-tidy)"
# The sources changed since the branch left main (TP_NAMING_ALL=1: all of
# them), with the compile commands of the build above.
bash scripts/check-naming.sh build-ci "$jobs"

echo "== tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-ci --output-on-failure -j "$jobs" --timeout 600

# The Debian package: a Release build of the program, its contents,
# lintian, and (CI=true only) an install and removal with apt-get.
bash scripts/package.sh build-pkg

if [ "${TP_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz (clang, libFuzzer)"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 \
    -DCMAKE_CXX_COMPILER=clang++-14 -DTP_FUZZ=ON -DTP_TESTS=OFF >/dev/null
  ninja -C build-fuzz -j "$jobs"
  bash scripts/fuzz.sh "$root/build-fuzz" "${TP_FUZZ_SECONDS:-20}"
fi
echo "== all tests passed"
