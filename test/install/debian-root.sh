#!/usr/bin/env bash
# debian-root.sh DIR ARCH SUITE PACKAGE...: unpacks Debian SUITE's PACKAGEs for
# ARCH and everything they depend on into DIR/root, to run programs against
# them (an arm64 node under qemu, or node on an older glibc). A private apt
# state in DIR: the machine's own apt sources, architectures and package
# lists stay as they are.
set -euo pipefail
dir="$(realpath -m "$1")" arch="$2" suite="$3"
shift 3
[ -f "$dir/done" ] && exit 0
rm -rf "$dir"
mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/debs" "$dir/root"
echo "deb http://deb.debian.org/debian $suite main" >"$dir/sources.list"
apt=(-o "APT::Architecture=$arch" -o "APT::Architectures::=$arch" -o "Dir::Etc::SourceList=$dir/sources.list"
  -o "Dir::Etc::SourceParts=$dir/sources.list.d" -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
  -o Dir::State::status=/dev/null)
apt-get -qq "${apt[@]}" update
packages=$(apt-cache "${apt[@]}" depends --recurse --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances "$@" | grep -v '^ ' | grep -v '^<' | sort -u)
# apt's download sandbox user may not write here; apt still checks what it fetches.
(cd "$dir/debs" && apt-get -qq "${apt[@]}" download $packages 2>&1 | grep -v 'unsandboxed' || true)
for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done
touch "$dir/done"
