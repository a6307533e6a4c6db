# What the benchmark scripts share; each `run` sources it first:
#   . "$(dirname "$0")/../lib.sh"
#
#   bench_build [DIR]          $root is the checkout, the working directory from then on; $build
#                              the build tree: DIR, else $BUILD, else build (of the default
#                              preset), relative to the checkout; $bench_self the script's own
#                              path, to run it again from there
#   bench_targets TARGET...    builds benchmark targets in $build
#   bench_need PROGRAM...      ends the script, saying how to build, unless each one is there
#   bench_queue_lock ARG...    runs the script again with ARG... under the machine-wide lock of
#                              the queue tests (it waits while one runs), unless it holds it
#                              already: for scripts whose programs make or remove queues
#   bench_tool COMMAND PACKAGE installs Debian's PACKAGE when COMMAND is missing and we are root;
#                              otherwise ends the script, saying how to install it
#   bench_may_install COMMAND PACKAGE   the same, but returns 1 instead of ending
#   median                     the median of the numbers on standard input, one a line
#   bench_row NAME OURS REFERENCE RATIO [GOAL]
#                              one comparison for the table of bench/run-all (which sets
#                              BENCH_ROWS to its file); nothing when the script runs alone
#   bench_side_by_side [NAME_PART;REFERENCE_PART;GOAL]...
#                              passes a side-by-side program's output through, and makes a row
#                              of each "<what> ours <x> ns   <reference> <y> ns   ratio <r>" line;
#                              a row whose name and reference hold the parts of a rule has its
#                              goal (the first rule that fits)
# GOAL reads "<= 1.1" or "0.95-1.05"; the ratio is always ours over the reference.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
bench_script=${bench_self#"$root"/}

bench_fail() {
    echo "$bench_script: $*" >&2
    exit 1
}

bench_build() {
    cd "$root"
    build=${1:-${BUILD:-build}}
    [[ $build = /* ]] || build=$root/$build
    [ -d "$build" ] || bench_fail "no build tree at $build; build first: cmake --preset default && cmake --build --preset default"
}

bench_targets() {
    cmake --build "$build" --target "$@" >/dev/null ||
        bench_fail "cannot build $* in $build"
}

bench_need() {
    local program
    for program in "$@"; do
        [ -x "$program" ] || bench_fail "$program is missing; build first: cmake --build $build"
    done
}

bench_queue_lock() {
    [ -z "${BENCH_QUEUE_LOCK:-}" ] || return 0
    bench_targets with_queue_lock
    BENCH_QUEUE_LOCK=held exec "$build/bench/with_queue_lock" "$bench_self" "$@"
}

bench_may_install() {
    local command=$1 package=$2
    command -v "$command" >/dev/null && return 0
    [ "$(id -u)" = 0 ] || return 1
    local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -y -q)
    "${apt[@]}" install --no-install-recommends "$package" >/dev/null 2>&1 ||
        { "${apt[@]}" update >/dev/null 2>&1 &&
            "${apt[@]}" install --no-install-recommends "$package" >/dev/null 2>&1; } || true
    command -v "$command" >/dev/null
}

bench_tool() {
    bench_may_install "$1" "$2" ||
        bench_fail "$1 is missing; install it as root: apt-get install $2"
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_row() {
    [ -n "${BENCH_ROWS:-}" ] || return 0
    printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "${5:-}" >>"$BENCH_ROWS"
}

bench_side_by_side() {
    local line rows
    rows=$(mktemp)
    while IFS= read -r line; do
        printf '%s\n' "$line"
        printf '%s\n' "$line" | sed -nE \
            's/^ *(.*[^ ]) +ours +([0-9.]+) ns +(.*[^ ]) +([0-9.]+) ns +ratio +([0-9.]+)$/\1\t\2 ns\t\4 ns (\3)\t\5/p' \
            >>"$rows"
    done
    local name ours reference ratio rule goal name_part reference_part rule_goal
    while IFS=$'\t' read -r name ours reference ratio; do
        goal=
        for rule in "$@"; do
            IFS=';' read -r name_part reference_part rule_goal <<<"$rule"
            if [[ $name = *"$name_part"* && $reference = *"$reference_part"* ]]; then
                goal=$rule_goal
                break
            fi
        done
        bench_row "$(printf '%s' "$name" | tr -s ' ')" "$ours" "$reference" "$ratio" "$goal"
    done <"$rows"
    rm -f "$rows"
}
