#!/usr/bin/env bash
# Sets up and runs every check of KORVAX:
#   1. deps       install the missing build dependencies
#   2. build      configure and build build/ (RelWithDebInfo, tests and benchmarks)
#   3. tests      ctest in build/
#   4. release    build the programs alone in build-release/ (Release: the optimiser's warnings)
#   5. san-build  build build-san/ with AddressSanitizer and UndefinedBehaviorSanitizer (gcc)
#   6. san-tests  ctest in build-san/
#   7. fuzz-build build the libFuzzer targets into build-fuzz/ (clang)
#   8. fuzz-smoke a short run of each fuzz target, seeded from fuzz/corpus/NAME/ when present,
#                 as many at once as there are cores
# The benchmarks are built in step 2 and not run. Stops at the first failure and prints a
# summary either way.
#
# Options:
#   --quick   steps 1-3 only
# Environment:
#   KORVAX_BUILD_ROOT    where the build directories go (default: the repository)
#   KORVAX_FUZZ_RUNS     inputs per fuzz target in the smoke run (default 500000)
#   KORVAX_FUZZ_SECONDS  time limit per fuzz target in seconds (default 12)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${KORVAX_BUILD_ROOT:-$repo}
fuzz_runs=${KORVAX_FUZZ_RUNS:-500000}
fuzz_seconds=${KORVAX_FUZZ_SECONDS:-12}
jobs=$(nproc 2>/dev/null || echo 2)

quick=false
for arg in "$@"; do
    case $arg in
        --quick) quick=true ;;
        -h|--help)
            sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed -e '$d' -e 's/^# \{0,1\}//'
            exit 0 ;;
        *) echo "test.sh: unknown option '$arg' (try --help)" >&2; exit 2 ;;
    esac
done

build=$build_root/build
build_san=$build_root/build-san
build_release=$build_root/build-release
build_fuzz=$build_root/build-fuzz

# Each stage runs in a subshell with errexit on; its summary notes go to $notes/<stage>.
notes=$(mktemp -d "${TMPDIR:-/tmp}/korvax-test.XXXXXX")
trap 'rm -rf "$notes"' EXIT
summary=()
started=$SECONDS

elapsed() {
    local s=$1
    printf '%dm%02ds' $((s / 60)) $((s % 60))
}

print_summary() {
    local result=$1
    echo
    echo "================================ test.sh summary ================================"
    local line
    for line in "${summary[@]}"; do echo "$line"; done
    echo "---------------------------------------------------------------------------------"
    echo "$result after $(elapsed $((SECONDS - started)))"
}

stage() {
    local name=$1 title=$2
    shift 2
    echo
    echo "==== [$name] $title"
    local t0=$SECONDS rc=0
    set +e
    (set -e; "$@")
    rc=$?
    set -e
    local took
    took=$(elapsed $((SECONDS - t0)))
    local note=""
    [[ -s $notes/$name ]] && note=$(<"$notes/$name")
    if [[ $rc -eq 0 ]]; then
        summary+=("$(printf 'PASS  %-11s %8s  %s' "$name" "$took" "$title")")
    else
        summary+=("$(printf 'FAIL  %-11s %8s  %s (exit %d)' "$name" "$took" "$title" "$rc")")
    fi
    if [[ -n $note ]]; then
        local line
        while IFS= read -r line; do
            summary+=("                            $line")
        done <<<"$note"
    fi
    if [[ $rc -ne 0 ]]; then
        print_summary "FAILED in stage $name"
        exit 1
    fi
    return 0
}

configure() {
    local dir=$1
    shift
    cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# What a user building with -DCMAKE_BUILD_TYPE=Release gets: the stronger optimisation brings
# warnings of its own, fatal like all others. Only the programs, so it stays cheap.
build_release() {
    configure "$build_release" -DCMAKE_BUILD_TYPE=Release -DKORVAX_TESTS=OFF -DKORVAX_BENCH=OFF \
        -DKORVAX_SANITIZE=OFF -DKORVAX_FUZZ=OFF
    cmake --build "$build_release"
}

# Runs ctest in a build directory; the closing line of ctest goes into the stage's notes, the
# names of failed tests too.
run_ctest() {
    local name=$1 dir=$2 log
    log=$notes/$name.ctest
    local rc=0
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" 2>&1 | tee "$log" || rc=$?
    grep -E 'tests passed|No tests were found' "$log" | tail -n 1 >"$notes/$name" || true
    if [[ $rc -ne 0 ]]; then
        sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' \
            | sed -e 's/^[[:space:]]*/failed: /' >>"$notes/$name" || true
    fi
    return "$rc"
}

deps() { bash "$repo/scripts/install-deps.sh"; }

build_normal() {
    configure "$build" -DKORVAX_TESTS=ON -DKORVAX_BENCH=ON -DKORVAX_SANITIZE=OFF -DKORVAX_FUZZ=OFF
    cmake --build "$build"
    local benches=()
    if [[ -d $build/bench ]]; then
        mapfile -t benches < <(find "$build/bench" -maxdepth 1 -type f -executable -name '*_bench' \
            -printf '%f\n' | sort)
    fi
    if [[ ${#benches[@]} -gt 0 ]]; then
        echo "benchmarks built in $build/bench: ${benches[*]}" | tee "$notes/build"
    else
        echo "no benchmarks in bench/ yet" | tee "$notes/build"
    fi
}

tests_normal() { run_ctest tests "$build"; }

sanitizer_env() {
    export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
}

# The test programs run at build time too (test discovery), so the sanitizer options apply
# to the build as well.
build_sanitize() {
    sanitizer_env
    configure "$build_san" -DKORVAX_SANITIZE=ON -DKORVAX_BENCH=OFF -DKORVAX_TESTS=ON \
        -DKORVAX_FUZZ=OFF
    cmake --build "$build_san"
}

tests_sanitize() {
    sanitizer_env
    run_ctest san-tests "$build_san"
}

build_fuzzers() {
    configure "$build_fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DKORVAX_FUZZ=ON -DKORVAX_SANITIZE=OFF
    # Only the fuzz targets: the programs themselves are built and tested in the other stages.
    local source name targets=() lost=()
    for source in "$repo"/fuzz/*/*_fuzz.cpp; do
        [[ -e $source ]] && targets+=("$(basename "$source" .cpp)")
    done
    if [[ ${#targets[@]} -gt 0 ]]; then
        cmake --build "$build_fuzz" --target "${targets[@]}"
    fi
    # Every fuzz/SUBJECT/NAME_fuzz.cpp must have given build-fuzz/fuzz/NAME_fuzz.
    for name in "${targets[@]}"; do
        [[ -x $build_fuzz/fuzz/$name ]] || lost+=("$name")
    done
    if [[ ${#lost[@]} -gt 0 ]]; then
        echo "fuzz targets not built: ${lost[*]}" | tee "$notes/fuzz-build" >&2
        return 1
    fi
}

# A short run of one fuzz target. The corpus is a temporary copy of the seeds, so nothing in
# the repository is written; a crashing input is kept in build-fuzz/artifacts/NAME/.
smoke_one() {
    local target=$1 name corpus artifacts log rc=0
    name=$(basename "$target")
    corpus=$(mktemp -d "${TMPDIR:-/tmp}/korvax-corpus-$name.XXXXXX")
    artifacts=$build_fuzz/artifacts/$name
    log=$build_fuzz/logs/$name.log
    mkdir -p "$artifacts" "$(dirname "$log")"
    if [[ -d $repo/fuzz/corpus/$name ]]; then
        cp -R "$repo/fuzz/corpus/$name/." "$corpus/"
    fi
    local extra=()
    [[ -f $repo/fuzz/$name.dict ]] && extra+=("-dict=$repo/fuzz/$name.dict")
    echo "-- $name: up to $fuzz_runs inputs or ${fuzz_seconds}s (log: $log)"
    (cd "$build_fuzz" && "$target" -runs="$fuzz_runs" -max_total_time="$fuzz_seconds" -timeout=25 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" \
        "$corpus") >"$log" 2>&1 || rc=$?
    rm -rf "$corpus"
    if [[ $rc -ne 0 ]]; then
        echo "$name FAILED (exit $rc); last lines of $log:"
        tail -n 60 "$log"
        echo "$name: FAILED (exit $rc), inputs in $artifacts/" >>"$notes/fuzz-smoke"
        return "$rc"
    fi
    local done_line
    done_line=$(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1 || true)
    echo "   ${done_line:-finished}"
    echo "$name: ${done_line:-finished}" >>"$notes/fuzz-smoke"
}

smoke_fuzzers() {
    export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    local targets=()
    mapfile -t targets < <(find "$build_fuzz/fuzz" -maxdepth 1 -type f -executable -name '*_fuzz' \
        | sort)
    if [[ ${#targets[@]} -eq 0 ]]; then
        echo "no fuzz targets in fuzz/ yet" | tee "$notes/fuzz-smoke"
        return 0
    fi
    # The targets run side by side, one per core. Each one's lines are printed whole, in name
    # order, once all have ended; a target that failed, or left no result, fails the stage.
    local target name running=0 failed=0
    for target in "${targets[@]}"; do
        if [[ $running -ge $jobs ]]; then
            wait -n || true
            running=$((running - 1))
        fi
        name=$(basename "$target")
        (
            rc=0
            smoke_one "$target" || rc=$?
            echo "$rc" >"$notes/smoke-$name.rc"
        ) >"$notes/smoke-$name.out" 2>&1 &
        running=$((running + 1))
    done
    wait || true
    for target in "${targets[@]}"; do
        name=$(basename "$target")
        cat "$notes/smoke-$name.out"
        if [[ $(cat "$notes/smoke-$name.rc" 2>/dev/null) != 0 ]]; then
            failed=1
            grep -q "^$name:" "$notes/fuzz-smoke" 2>/dev/null \
                || echo "$name: FAILED without a result" >>"$notes/fuzz-smoke"
        fi
    done
    sort -o "$notes/fuzz-smoke" "$notes/fuzz-smoke"
    return "$failed"
}

cd "$repo"
echo "test.sh: repository $repo, build directories in $build_root, $jobs parallel jobs"
stage deps       "install missing build dependencies"       deps
stage build      "build build/ (RelWithDebInfo)"              build_normal
stage tests      "ctest in build/"                            tests_normal
if [[ $quick == false ]]; then
    stage release    "build build-release/ (Release, programs only)" build_release
    stage san-build  "build build-san/ (ASan + UBSan)"        build_sanitize
    stage san-tests  "ctest in build-san/ (ASan + UBSan)"     tests_sanitize
    stage fuzz-build "build build-fuzz/ (clang, libFuzzer)"   build_fuzzers
    stage fuzz-smoke "fuzz smoke runs"                        smoke_fuzzers
fi
print_summary "ALL PASSED$([[ $quick == true ]] && echo ' (--quick: normal build and tests only)')"
