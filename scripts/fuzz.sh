#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp target (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for the given number of seconds. The build also
# compiles the units with annotated locks under clang's thread-safety analysis (a finding fails
# it; see fuzz/CMakeLists.txt).
#
#   scripts/fuzz.sh 10          build, then run each target for 10 s
#   scripts/fuzz.sh build       build only
#   scripts/fuzz.sh run 10      run the targets built before
#
# The growing corpus stays in build-fuzz/corpus/<target>/ (ignored by git), with the seeds
# from fuzz/seeds/<target>/ read alongside it. A crash, a sanitizer report or a leak in any
# target makes the script exit non-zero after all targets have run; the failing input is
# saved under build-fuzz/artifacts/.
set -euo pipefail

do_build=1
do_run=1
case "${1:-}" in
    build) do_run=0; shift ;;
    run) do_build=0; shift ;;
esac
secs="${1:-}"
if [ "$do_run" -eq 1 ] && { [[ ! "$secs" =~ ^[0-9]+$ ]] || [ "$secs" -lt 1 ]; }; then
    echo "usage: scripts/fuzz.sh [build | [run] <seconds per target>]" >&2
    exit 2
fi

cd "$(dirname "$0")/.."
out=build-fuzz
jobs="${FUZZ_JOBS:-$(nproc)}"

if [ "$do_build" -eq 1 ]; then
    mkdir -p "$out"
    cmake -S fuzz -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        >/dev/null </dev/null
    cmake --build "$out" -j "$jobs" </dev/null >"$out/build.log" 2>&1 || {
        cat "$out/build.log"
        echo "fuzz: build failed" >&2
        exit 1
    }
fi
[ "$do_run" -eq 1 ] || exit 0

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

shopt -s nullglob
targets=(fuzz/*_fuzz.cpp)
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: no targets in fuzz/" >&2
    exit 1
fi

# One target: its log in $out/<name>.log, "ok" or "FAILED" in $out/<name>.status.
run_target() {
    local name="$1" corpus="$out/corpus/$1" log="$out/$1.log"
    local dirs=("$corpus")
    [ -d "fuzz/seeds/$name" ] && dirs+=("fuzz/seeds/$name")
    if "$out/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
        -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" "${dirs[@]}" \
        </dev/null >"$log" 2>&1; then
        echo ok >"$out/$name.status"
    else
        echo FAILED >"$out/$name.status"
    fi
}

# Targets run side by side, at most $jobs at a time.
mkdir -p "$out/artifacts"
names=()
for src in "${targets[@]}"; do
    name="$(basename "$src" .cpp)"
    names+=("$name")
    mkdir -p "$out/corpus/$name"
    rm -f "$out/$name.status"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_target "$name" &
done
wait

failed=()
for name in "${names[@]}"; do
    log="$out/$name.log"
    if [ "$(cat "$out/$name.status" 2>/dev/null)" = ok ]; then
        runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
        echo "fuzz: $name ok (${runs:-?} runs in ${secs}s)"
    else
        echo "fuzz: $name FAILED, log $log" >&2
        tail -n 40 "$log" >&2
        failed+=("$name")
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz: failing targets: ${failed[*]}" >&2
    exit 1
fi
