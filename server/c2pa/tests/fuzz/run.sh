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
jobs=${JOBS:-4}
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" \
    -DQUELLIX_C2PA_FUZZ=ON -DQUELLIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quellix-c2pa-fuzz
fuzzer=$(find "$build" -name quellix-c2pa-fuzz -type f -perm -u+x | head -n 1)

# New inputs go to a scratch folder; the committed seeds are only read.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
seeds=("$here/seeds")
for d in "$here/../data"/*/; do seeds+=("$d"); done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1048576 \
    -dict="$here/c2pa.dict" -print_final_stats=1 -artifact_prefix="$build/" "$corpus" "${seeds[@]}"
