#!/usr/bin/env bash
# Builds the JPEG forensics fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time, seeded with the small JPEGs in
# seeds/ (see seeds/README).
#   run.sh [seconds, default 60]   WORKERS=n runs n fuzzing processes (default 1)
# A crash leaves its input in the build folder (crash-*, timeout-*); minimise it
# (-minimize_crash=1) and keep it under server/tests/data/fuzz/.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
fuzzer=$(FUZZ_BUILD_DIR="$build" "$top/scripts/build-fuzzer" QUELLIX_FORENSICS_FUZZ quellix-forensics-fuzz)
workers=${WORKERS:-1}

# New inputs go to a scratch folder (or $FUZZ_CORPUS); the committed seeds are only read.
corpus=${FUZZ_CORPUS:-}
if [ -z "$corpus" ]; then
    corpus=$(mktemp -d)
    trap 'rm -rf "$corpus"' EXIT
fi
mkdir -p "$corpus"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
parallel=()
if [ "$workers" -gt 1 ]; then parallel=(-jobs="$workers" -workers="$workers"); fi
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -dict="$here/jpeg.dict" -print_final_stats=1 -artifact_prefix="$build/" "${parallel[@]}" \
    "$corpus" "$here/seeds"
