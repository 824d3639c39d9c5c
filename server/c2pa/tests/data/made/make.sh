#!/usr/bin/env bash
# Remakes the signed fixtures in this folder and the reference reader's lines for them.
# Needs node and npm; the signer is installed into a scratch folder, never into the project.
#   make.sh            (SHARED defaults to the shared folder beside the repository)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(git -C "$here" rev-parse --show-toplevel)
shared=${SHARED:-$top/../shared}
[ -d "$shared/c2pa/certs" ] || shared=/work/shared
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && npm init -y >/dev/null && npm install --no-audit --no-fund @contentauth/c2pa-wasm@0.13.3 >/dev/null)
out=$scratch/out
C2PA_CERTS=$shared/c2pa/certs node "$here/make.mjs" "$scratch/node_modules" "$out"
find "$here" -maxdepth 1 -type f \( -name '*.jpg' -o -name '*.png' -o -name '*.webp' \) -delete
cp "$out"/* "$here"/
cd "$here"
files=$(ls *.jpg *.png *.webp | LC_ALL=C sort)
"$shared/tools/c2pa-reference/read" $files > expected-untrusted.jsonl
"$shared/tools/c2pa-reference/read" --anchors "$shared/c2pa/certs/test_cert_root_bundle.pem" $files > expected-test-anchors.jsonl
# the fuzz target's raw seeds come from one of them
node "$here/../../fuzz/seeds.mjs" generated-es256.jpg "$here/../../fuzz/seeds"
# and a store of two manifests, the second taking the first in as its ingredient
node "$here/../../fuzz/seeds.mjs" capture-reedited-ed25519.jpg "$here/../../fuzz/seeds" ingredient-
