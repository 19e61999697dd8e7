#!/usr/bin/env bash
# Whole-program benchmark: converts generated ABK files with the built
# zorvane and compares it with a plain user-space copy of the same file
# (dd, 64 KiB blocks; cp, which may copy inside the kernel, is shown beside
# it). Runs alternate, so that the page cache and the machine's other load
# treat every contender alike; medians are printed.
#
#   bench/run.sh                 after `cmake --workflow --preset build`
#   RUNS=9 WORK=/mnt/disk bench/run.sh
#
# Environment: BUILD (the build folder, default build/), WORK (where the
# files go, default a new folder under /tmp), RUNS (paired runs, default 7),
# SIZES_MIB (default "256 1024"), KEEP=1 keeps the files.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
zorvane=$build/zorvane
generate=$build/bench/zorvane-generate-abk
runs=${RUNS:-7}
sizes=${SIZES_MIB:-256 1024}
for tool in "$zorvane" "$generate"; do
  [[ -x $tool ]] || { echo "missing $tool: build first" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian: time)" >&2; exit 2; }

work=${WORK:-$(mktemp -d /tmp/zorvane-bench.XXXXXX)}
mkdir -p "$work"
cleanup() { [[ ${KEEP:-0} == 1 ]] || rm -f "$work"/*.abk "$work"/*.KTN "$work"/copy.*; }
trap cleanup EXIT

# Seconds, with nanoseconds, that a command takes.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.6f\n", e - s}'
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

peak_kib() {
  /usr/bin/time -f %M -o "$work/time.out" "$@" >/dev/null 2>&1
  tail -n 1 "$work/time.out"
}

echo "machine: $(nproc) cores, $(uname -sr)"
echo "files in $work"
declare -A zorvane_median dd_median
for mib in $sizes; do
  file=$work/bench-$mib.abk
  "$generate" "$file" "$mib" 1
  # One run of each first, so every file is in the page cache.
  "$zorvane" "$file" >/dev/null; dd if="$file" of="$work/copy.dd" bs=64k 2>/dev/null
  : >"$work/z.txt"; : >"$work/dd.txt"; : >"$work/cp.txt"
  for ((i = 0; i < runs; i++)); do
    seconds "$zorvane" "$file" >>"$work/z.txt"
    seconds dd if="$file" of="$work/copy.dd" bs=64k >>"$work/dd.txt"
    seconds cp "$file" "$work/copy.cp" >>"$work/cp.txt"
  done
  z=$(median <"$work/z.txt"); d=$(median <"$work/dd.txt"); c=$(median <"$work/cp.txt")
  zorvane_median[$mib]=$z; dd_median[$mib]=$d
  printf '%5s MiB: zorvane %.3f s   dd %.3f s   cp %.3f s   zorvane/dd %.2f   (median of %d)\n' \
    "$mib" "$z" "$d" "$c" "$(awk -v a="$z" -v b="$d" 'BEGIN {print a / b}')" "$runs"
  printf '           peak memory: %s KiB\n' "$(peak_kib "$zorvane" "$file")"
done

small=$work/bench-1.abk
"$generate" "$small" 1 1
printf '    1 MiB: peak memory: %s KiB\n' "$(peak_kib "$zorvane" "$small")"

set -- $sizes
if (($# >= 2)); then
  printf 'linear cost: %s MiB takes %.2f times as long as %s MiB\n' "$2" \
    "$(awk -v a="${zorvane_median[$2]}" -v b="${zorvane_median[$1]}" 'BEGIN {print a / b}')" "$1"
fi

if command -v strace >/dev/null; then
  file=$work/bench-$1.abk
  strace -f -c -o "$work/strace.txt" "$zorvane" "$file" >/dev/null
  calls=$(awk '/^100.00/ {print $4}' "$work/strace.txt")
  reads=$(awk '$NF == "read" {print $4}' "$work/strace.txt")
  writes=$(awk '$NF == "write" {print $4}' "$work/strace.txt")
  printf 'system calls for %s MiB: %s in all (%s read, %s write); one 256 KiB buffer is %d reads\n' \
    "$1" "$calls" "$reads" "$writes" $(($1 * 4))
fi

# The inspector: text and JSON listings of the 256 MiB ABK file and of its
# KESTRIN output, each timed in alternation with the converter on the same
# file and given as a ratio to the converter's time.
dump_rows() {
  local dump=$build/zorvane-dump mib=${DUMP_MIB:-256}
  [[ -x $dump ]] || { echo "no $dump: inspector rows left out"; return 0; }
  local abk=$work/bench-$mib.abk
  [[ -f $abk ]] || "$generate" "$abk" "$mib" 1
  local ktn=$work/bench-$mib.KTN
  "$zorvane" "$abk" >/dev/null
  local kinds="conv abk abk-json ktn ktn-json" kind
  for kind in $kinds; do : >"$work/dump-$kind.txt"; done
  for ((i = 0; i < runs; i++)); do
    seconds "$zorvane" "$abk" >>"$work/dump-conv.txt"
    seconds "$dump" "$abk" >>"$work/dump-abk.txt"
    seconds "$dump" --json "$abk" >>"$work/dump-abk-json.txt"
    seconds "$dump" "$ktn" >>"$work/dump-ktn.txt"
    seconds "$dump" --json "$ktn" >>"$work/dump-ktn-json.txt"
  done
  local conv
  conv=$(median <"$work/dump-conv.txt")
  printf 'inspector, %s MiB (median of %d; converter %.3f s):\n' "$mib" "$runs" "$conv"
  for kind in abk abk-json ktn ktn-json; do
    local t file=$abk option=
    t=$(median <"$work/dump-$kind.txt")
    [[ $kind == ktn* ]] && file=$ktn
    [[ $kind == *-json ]] && option=--json
    printf '  %-9s %.3f s   / converter %.2f   peak memory %s KiB\n' "$kind" "$t" \
      "$(awk -v a="$t" -v b="$conv" 'BEGIN {print a / b}')" \
      "$(peak_kib "$dump" $option "$file")"
  done
}
dump_rows
