#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for a bounded time each.
# Usage: scripts/run-fuzzers.sh [seconds-per-target] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build-fuzz}

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzzer' -perm -u+x 2>/dev/null | sort)
if [ ${#targets[@]} -eq 0 ]; then
    # A run that finds nothing to run must not pass for a clean one.
    echo "run-fuzzers: no fuzz target found in $build/fuzz; build them first (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
    name=$(basename "$target")
    corpus="$work/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    echo "run-fuzzers: $name for ${seconds}s"
    # New inputs go to the throw-away corpus; the committed seeds are only read.
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$work/$name-" "$corpus" "${seeds[@]}" 2>"$work/$name.log" || {
        tail -n 60 "$work/$name.log"
        mkdir -p "$build/fuzz-artifacts"
        cp "$work/$name"-* "$build/fuzz-artifacts/" 2>/dev/null || true
        echo "run-fuzzers: $name FAILED (artifacts in $build/fuzz-artifacts)"
        exit 1
    }
    grep -E '^stat::number_of_executed_units' "$work/$name.log" || true
done
echo "run-fuzzers: all targets clean"
