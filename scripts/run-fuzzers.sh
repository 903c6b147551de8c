#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for a bounded time each, several at once (each target is one
# process on one core). The report is printed in target order whatever order they end in.
# Usage: scripts/run-fuzzers.sh [seconds-per-target] [build-dir]
# KIVANTO_FUZZ_JOBS sets how many run at once (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build-fuzz}
jobs=${KIVANTO_FUZZ_JOBS:-$(nproc)}

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzzer' -perm -u+x 2>/dev/null | sort)
if [ ${#targets[@]} -eq 0 ]; then
    # A run that finds nothing to run must not pass for a clean one.
    echo "run-fuzzers: no fuzz target found in $build/fuzz; build them first (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Leaves $work/<name>.failed behind when the target finds a fault or cannot run.
run_one() {
    local target=$1 name corpus
    name=$(basename "$target")
    corpus="$work/$name"
    mkdir -p "$corpus"
    local seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    # New inputs go to the throw-away corpus; the committed seeds are only read.
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$work/$name-" "$corpus" "${seeds[@]}" 2>"$work/$name.log" || touch "$work/$name.failed"
}

echo "run-fuzzers: ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    run_one "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
    name=$(basename "$target")
    if [ -e "$work/$name.failed" ]; then
        tail -n 60 "$work/$name.log"
        mkdir -p "$build/fuzz-artifacts"
        cp "$work/$name"-* "$build/fuzz-artifacts/" 2>/dev/null || true
        echo "run-fuzzers: $name FAILED (artifacts in $build/fuzz-artifacts)"
        failed=1
        continue
    fi
    echo "run-fuzzers: $name clean: $(grep -E '^stat::number_of_executed_units' "$work/$name.log" || echo 'no stats')"
done
if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "run-fuzzers: all targets clean"
