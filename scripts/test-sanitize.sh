#!/usr/bin/env bash
# Builds an AddressSanitizer + UndefinedBehaviorSanitizer copy of the add-on in
# build-sanitize/ and runs the whole test suite against it (or the test files
# given as arguments), with leak checking.
# Needs no plain build: every node process of the run loads the sanitized copy,
# and loading any other zavolt.node fails (test/sanitizers/require-sanitized-addon.js).
set -euo pipefail
cd "$(dirname "$0")/.."

# Every node process of the run reads the files below, also the children the
# tests run as user nobody, and the checkout may be closed to other users (a
# clone under a mode-700 directory): they are copied to a directory everyone
# can read, as the package and add-on are for those children
# (test/helpers/unprivileged.js).
sanitizers="$(mktemp -d -t zavolt-sanitizers-XXXXXX)"
trap 'rm -rf "$sanitizers"' EXIT
cp test/sanitizers/require-sanitized-addon.js test/sanitizers/lsan.supp "$sanitizers/"

npx cmake-js compile --out build-sanitize --CDZAVOLT_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j4

export ZAVOLT_ADDON_PATH="$PWD/build-sanitize/Release/zavolt.node"
export NODE_OPTIONS="${NODE_OPTIONS:+$NODE_OPTIONS }--require $sanitizers/require-sanitized-addon.js"
# Node is not instrumented, so the runtimes are preloaded; every child inherits
# them, system tools included. Leak checking is switched on per program: node
# processes read <node's file name>.asan-options (%b), the tools the tests
# start are not ours and are left alone.
node_name="$(basename "$(node -p process.execPath)")"
echo detect_leaks=1 >"$sanitizers/$node_name.asan-options"
chmod -R a+rX "$sanitizers"
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:include_if_exists=$sanitizers/%b.asan-options:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Arguments, when given, name the test files to run instead of all of test/js/.
node --test --test-concurrency=4 "${@:-test/js/}"
