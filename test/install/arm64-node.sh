#!/usr/bin/env bash
# Unpacks Debian's arm64 node and the libraries it needs into DIR/root, for
# running it under qemu-aarch64-static. Uses a private apt state in DIR: the
# machine's own apt architectures and package lists stay as they are.
set -euo pipefail
dir="$1"
[ -x "$dir/root/usr/bin/node" ] && exit 0
mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/debs" "$dir/root"
apt=(-o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o "Dir::State::Lists=$dir/lists"
  -o "Dir::Cache=$dir/cache" -o Dir::State::status=/dev/null)
apt-get "${apt[@]}" update -qq
packages=$(apt-cache "${apt[@]}" depends --recurse --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances nodejs | grep -v '^ ' | grep -v '^<' | sort -u)
# apt's download sandbox user may not write here; the download itself is checked by apt.
(cd "$dir/debs" && apt-get -qq "${apt[@]}" download $packages 2>&1 | grep -v 'unsandboxed' || true)
for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done
[ -x "$dir/root/usr/bin/node" ]
