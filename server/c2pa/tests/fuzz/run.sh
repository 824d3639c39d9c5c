#!/usr/bin/env bash
# Builds the C2PA fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs it for a bounded time, seeded with the validator's test files.
#   run.sh [seconds, default 60]
# A crash leaves its input in the build folder (crash-*); keep it under tests/data/fuzz/.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../.." && pwd)
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
fuzzer=$(FUZZ_BUILD_DIR="$build" "$top/scripts/build-fuzzer" QUELLIX_C2PA_FUZZ quellix-c2pa-fuzz)

# New inputs go to a scratch folder; the committed seeds are only read.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
seeds=("$here/seeds")
for d in "$here/../data"/*/; do seeds+=("$d"); done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1048576 \
    -dict="$here/c2pa.dict" -print_final_stats=1 -artifact_prefix="$build/" "$corpus" "${seeds[@]}"
