#!/usr/bin/env bash
# Builds an AddressSanitizer + UndefinedBehaviorSanitizer copy of the add-on in
# build-sanitize/ and runs the whole test suite against it, with the
# sanitizer runtimes preloaded into node.
set -euo pipefail
cd "$(dirname "$0")/.."

npx cmake-js compile --out build-sanitize --CDZAVOLT_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j4

export ZAVOLT_ADDON_PATH="$PWD/build-sanitize/Release/zavolt.node"
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
# Node itself is not instrumented and keeps its heap until exit: no leak report.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
node --test --test-concurrency=4 test/js/
