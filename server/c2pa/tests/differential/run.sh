#!/usr/bin/env bash
# Broken copies of the signed fixtures for a seed, read by the reference reader and by the
# validator, and compared. Needs node and npm (for the reference reader) and a build.
#   run.sh SEED [OUT_DIR]     (BUILD defaults to build/ at the top of the repository)
# With KEEP=1 the copies and the reference's lines stay in OUT_DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(git -C "$here" rev-parse --show-toplevel)
shared=${SHARED:-$top/../shared}
[ -d "$shared/tools/c2pa-reference" ] || shared=/work/shared
tool=${BUILD:-$top/build}/server/c2pa/tests/c2pa-differential
[ -x "$tool" ] || { echo "run.sh: build c2pa-differential first (cmake --build --preset default --target c2pa-differential)" >&2; exit 2; }
seed=${1:?usage: run.sh SEED [OUT_DIR]}
out=${2:-$(mktemp -d)}
made=$here/../data/made
anchors=$here/../data/certs/test_cert_root_bundle.pem
"$tool" make --seed "$seed" --out "$out" $(cat "$here/sources.txt" | sed "s|^|$made/|")
cd "$out"
files=$(ls | grep -v '\.jsonl$' | LC_ALL=C sort)
"$shared/tools/c2pa-reference/read" $files > expected-untrusted.jsonl
"$shared/tools/c2pa-reference/read" --anchors "$anchors" $files > expected-test-anchors.jsonl
status=0
"$tool" compare --anchors "$anchors" "$out" || status=$?
[ "${KEEP:-0}" = 1 ] || [ -n "${2:-}" ] || rm -rf "$out"
exit $status
