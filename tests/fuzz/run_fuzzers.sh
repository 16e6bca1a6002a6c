#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a set time each:
#   run_fuzzers.sh BUILD_DIR SECONDS [TARGET...]
# Each target starts from the seeds it builds by code and from its seed corpus
# and saved crashes in the source tree; what it learns stays in
# BUILD_DIR/fuzz/corpus/TARGET, what breaks it lands in BUILD_DIR/fuzz/crashes/TARGET.
set -uo pipefail

build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/tests/fuzz

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for f in "$bin"/fuzz_*; do
        name=${f##*/fuzz_}
        [[ $name == replay_* || ! -x $f ]] || targets+=("$name")
    done
fi

failed=()
for t in "${targets[@]}"; do
    corpus=$build/fuzz/corpus/$t
    crashes=$build/fuzz/crashes/$t
    mkdir -p "$corpus" "$crashes"
    "$bin/fuzz_replay_$t" --write-seeds "$corpus" > /dev/null
    extra=()
    for dir in "$here/corpus/$t" "$here/crashes/$t"; do
        [[ -d $dir ]] && extra+=("$dir")
    done
    echo "fuzz: $t for ${seconds}s"
    # Engine output (standard output) is dropped; libFuzzer reports on standard error.
    if ! ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -close_fd_mask=1 \
        -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "${extra[@]}" 2> "$build/fuzz/$t.log"; then
        failed+=("$t")
        echo "fuzz: $t FAILED, see $build/fuzz/$t.log and $crashes/"
    fi
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)" "$build/fuzz/$t.log" | sed "s/^/fuzz: $t: /"
done

if [[ ${#failed[@]} -gt 0 ]]; then
    echo "fuzz: broken targets: ${failed[*]}"
    exit 1
fi
echo "fuzz: ${#targets[@]} targets ran without a fault"
