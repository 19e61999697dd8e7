#!/usr/bin/env bash
# Whole-program benchmark: converts generated ABK files with the built
# zorvane and sets it beside three copies of the same file: a plain program
# that reads and writes 256 KiB blocks (bench/copy_file.cc, the yardstick),
# dd with 256 KiB blocks, and cp. Prints one Markdown table.
#
# How it measures:
# - every command runs in every round, the order rotating from round to
#   round, on all processors, on processors 0 and 1, and on processor 0;
# - before each timed run (and after it) the command's output is removed,
#   outside the timing: on ext4, truncating a file that was just written
#   makes the next run wait for the old bytes to reach the disk;
# - ratios are taken round by round, between runs made seconds apart, and
#   their median is printed, as are the medians of the times;
# - user and system time and peak memory are the system's own accounting of
#   each finished run (bench/time_command.cc);
# - just before each timed run, outside the timing, the timer touches and
#   frees memory of one and a half times the file's size: a virtual machine
#   may give its free memory back to its host, which then lends it again
#   page by page as the next output's page cache is made, at some 1.3 to
#   2 s a GiB, for whichever command happens to run then;
# - a second table, "output exists", times every command overwriting its
#   own previous output, on all processors.
#
#   bench/run.sh                 after `cmake --workflow --preset build`
#   ROUNDS=21 WORK=/mnt/disk bench/run.sh
#
# Environment: BUILD (the build folder, default build/), ZORVANE (the
# program to measure, default $BUILD/zorvane), WORK (where the files go,
# default a new folder under /tmp), ROUNDS (default 11, at least 11 for the
# project's figures), SIZES_MIB (default "256 1024"), CPUS (default
# "all 0,1 0"), WARM_MIB (the memory touched before each run, default one
# and a half times the file's size and 64 MiB, at most a quarter of the
# memory available; 0 for none), KEEP=1 keeps the files.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
zorvane=${ZORVANE:-$build/zorvane}
generate=$build/bench/zorvane-generate-abk
copy=$build/bench/zorvane-bench-copy
timer=$build/bench/zorvane-bench-time
rounds=${ROUNDS:-11}
read -r -a sizes <<<"${SIZES_MIB:-256 1024}"
read -r -a cpu_sets <<<"${CPUS:-all 0,1 0}"
for tool in "$zorvane" "$generate" "$copy" "$timer"; do
  [[ -x $tool ]] || { echo "missing $tool: build first" >&2; exit 2; }
done

work=${WORK:-$(mktemp -d /tmp/zorvane-bench.XXXXXX)}
mkdir -p "$work"
cleanup() {
  [[ ${KEEP:-0} == 1 ]] && return
  rm -f "$work"/in-*.abk "$work"/in-*.KTN "$work"/out-* "$work"/results.txt \
    "$work"/bench-*.abk "$work"/bench-*.KTN "$work"/dump-*.txt
  # A folder of its own making goes too; a given WORK stays.
  [[ -n ${WORK:-} ]] || rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT
results=$work/results.txt
: >"$results"

commands=(copy dd cp zorvane)
output_of() {  # command, size
  case $1 in
    zorvane) echo "$work/in-$2.KTN" ;;
    *) echo "$work/out-$2.$1" ;;
  esac
}
command_line() {  # command, size
  local in=$work/in-$2.abk out
  out=$(output_of "$1" "$2")
  case $1 in
    copy) echo "$copy $in $out" ;;
    dd) echo "dd if=$in of=$out bs=256k" ;;
    cp) echo "cp $in $out" ;;
    zorvane) echo "$zorvane $in" ;;
  esac
}

available_mib=$(awk '/^MemAvailable:/ {print int($2 / 1024); exit}' /proc/meminfo 2>/dev/null || echo 0)
warm_of() {  # size: the memory the timer touches before a run of that file
  if [[ -n ${WARM_MIB:-} ]]; then echo "$WARM_MIB"; return; fi
  local warm=$(($1 * 3 / 2 + 64)) most=$((${available_mib:-0} / 4))
  ((warm <= most)) || warm=$most
  echo "$warm"
}

# One timed run: table, size, processors, round, command.
run_once() {
  local table=$1 mib=$2 cpus=$3 round=$4 name=$5 out figures
  out=$(output_of "$name" "$mib")
  local pin=()
  [[ $cpus == all ]] || pin=(-c "$cpus")
  [[ $table == exists ]] || rm -f "$out"
  # shellcheck disable=SC2046
  figures=$("$timer" -w "$(warm_of "$mib")" "${pin[@]}" $(command_line "$name" "$mib"))
  [[ $table == exists ]] || rm -f "$out"
  echo "$table $mib $cpus $round $name $figures" >>"$results"
}

declare -A records
for mib in "${sizes[@]}"; do
  records[$mib]=$("$generate" "$work/in-$mib.abk" "$mib" 1)
  for name in "${commands[@]}"; do  # warm-up: every file in the page cache
    # shellcheck disable=SC2046
    "$timer" $(command_line "$name" "$mib") >/dev/null
    rm -f "$(output_of "$name" "$mib")"
  done
done

for ((round = 1; round <= rounds; round++)); do
  echo "round $round of $rounds" >&2
  for mib in "${sizes[@]}"; do
    for cpus in "${cpu_sets[@]}"; do
      for ((k = 0; k < ${#commands[@]}; k++)); do
        run_once absent "$mib" "$cpus" "$round" \
          "${commands[(k + round) % ${#commands[@]}]}"
      done
    done
  done
done
for mib in "${sizes[@]}"; do
  for name in "${commands[@]}"; do  # the outputs to be overwritten
    # shellcheck disable=SC2046
    "$timer" $(command_line "$name" "$mib") >/dev/null
  done
done
for ((round = 1; round <= rounds; round++)); do
  for mib in "${sizes[@]}"; do
    for ((k = 0; k < ${#commands[@]}; k++)); do
      run_once exists "$mib" all "$round" \
        "${commands[(k + round) % ${#commands[@]}]}"
    done
  done
done

small=$work/in-1.abk
"$generate" "$small" 1 1 >/dev/null
small_peak=$("$timer" "$zorvane" "$small" | awk '{print $4}')
rm -f "$work/in-1.KTN"

cores=$(nproc --all)
usable=$(nproc)
quota=$(cat /sys/fs/cgroup/cpu.max 2>/dev/null || echo "max")
model=$(awk -F': *' '/^model name/ {print $2; exit}' /proc/cpuinfo)
fs=$(df -T "$work" | awk 'NR == 2 {print $2}')
echo "Machine: ${model:-unknown processor}, $cores cores ($usable usable, cgroup quota ${quota% *}), $(uname -sr), files on $fs in the page cache."
echo "Medians of $rounds rounds; ratios taken round by round; \"copy\" reads and writes 256 KiB blocks."
echo
awk -v rounds="$rounds" -v small_peak="$small_peak" -v sizes="${sizes[*]}" \
    -v cpu_sets="${cpu_sets[*]}" -v usable="$usable" -v recs="$(for m in "${sizes[@]}"; do printf '%s=%s ' "$m" "${records[$m]}"; done)" '
function median(list,    n, v, i, j, t) {
  n = split(list, v, " ")
  for (i = 2; i <= n; i++) {
    t = v[i] + 0
    for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) v[j + 1] = v[j]
    v[j + 1] = t
  }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function add(key, value) { lists[key] = lists[key] " " value }
function cores_label(c) {
  if (c == "all") return "all (" usable ")"
  return "`taskset -c " c "`"
}
{
  table = $1; mib = $2; cpus = $3; round = $4; name = $5
  wall[table, mib, cpus, round, name] = $6
  cpu[table, mib, cpus, round, name] = $7 + $8
  user[table, mib, cpus, round, name] = $7
  add(table SUBSEP mib SUBSEP cpus SUBSEP name, $6)
  if (name == "zorvane" && $9 > peak[mib]) peak[mib] = $9
}
END {
  split(recs, pairs, " ")
  for (p in pairs) { split(pairs[p], kv, "="); count[kv[1]] = kv[2] }
  ns = split(sizes, size_list, " "); nc = split(cpu_sets, cpu_list, " ")
  print "| file | cores | copy | dd | cp | zorvane | zorvane ÷ copy | ÷ dd | ÷ cp | zorvane peak memory |"
  print "|---|---|---|---|---|---|---|---|---|---|"
  for (s = 1; s <= ns; s++) {
    mib = size_list[s]
    for (c = 1; c <= nc; c++) {
      cpus = cpu_list[c]
      rc = ""; rd = ""; rp = ""
      for (r = 1; r <= rounds; r++) {
        z = wall["absent", mib, cpus, r, "zorvane"]
        rc = rc " " z / wall["absent", mib, cpus, r, "copy"]
        rd = rd " " z / wall["absent", mib, cpus, r, "dd"]
        rp = rp " " z / wall["absent", mib, cpus, r, "cp"]
      }
      k = "absent" SUBSEP mib SUBSEP cpus SUBSEP
      printf "| %d MiB | %s | %.3f s | %.3f s | %.3f s | %.3f s | **%.2f×** | %.2f× | %.2f× | %.1f MiB |\n", \
        mib, cores_label(cpus), median(lists[k "copy"]), median(lists[k "dd"]), \
        median(lists[k "cp"]), median(lists[k "zorvane"]), median(rc), median(rd), \
        median(rp), peak[mib] / 1024
    }
  }
  print ""
  mib = size_list[1]
  pu = ""; pr = ""
  for (r = 1; r <= rounds; r++) {
    pu = pu " " user["absent", mib, "0", r, "zorvane"] / count[mib] * 1e9
    one = cpu["absent", mib, "0", r, "zorvane"]
    if (one > 0) pr = pr " " cpu["absent", mib, "all", r, "zorvane"] / one
  }
  print "| zorvane, " mib " MiB (" count[mib] " records) | |"
  print "|---|---|"
  if (("absent", mib, "0", 1, "zorvane") in user)
    printf "| user CPU per record, `taskset -c 0` | %.1f ns |\n", median(pu)
  if (pr != "")
    printf "| user+system CPU, all cores ÷ `taskset -c 0` | %.2f |\n", median(pr)
  printf "| peak memory, 1 MiB file, all cores | %.1f MiB |\n", small_peak / 1024
  print ""
  print "Output exists (every command overwrites its own previous output), all cores:"
  print ""
  print "| file | copy | dd | cp | zorvane | zorvane ÷ copy | ÷ dd | ÷ cp |"
  print "|---|---|---|---|---|---|---|---|"
  for (s = 1; s <= ns; s++) {
    mib = size_list[s]
    rc = ""; rd = ""; rp = ""
    for (r = 1; r <= rounds; r++) {
      z = wall["exists", mib, "all", r, "zorvane"]
      rc = rc " " z / wall["exists", mib, "all", r, "copy"]
      rd = rd " " z / wall["exists", mib, "all", r, "dd"]
      rp = rp " " z / wall["exists", mib, "all", r, "cp"]
    }
    k = "exists" SUBSEP mib SUBSEP "all" SUBSEP
    printf "| %d MiB | %.3f s | %.3f s | %.3f s | %.3f s | **%.2f×** | %.2f× | %.2f× |\n", \
      mib, median(lists[k "copy"]), median(lists[k "dd"]), median(lists[k "cp"]), \
      median(lists[k "zorvane"]), median(rc), median(rd), median(rp)
  }
}' "$results"
echo

# Helpers for the rows below: a command's wall seconds, the median of a
# column of figures, a command's peak memory in KiB.
runs=$rounds
seconds() { { "$timer" -w "$(warm_of "${DUMP_MIB:-256}")" "$@" || true; } | awk '{print $1}'; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
peak_kib() { { "$timer" "$@" || true; } | awk '{print $4}'; }

# The inspector: text and JSON listings of the 256 MiB ABK file and of its
# KESTRIN output, each timed in alternation with the converter on the same
# file and given as a ratio to the converter's time.
dump_rows() {
  local dump=$build/zorvane-dump mib=${DUMP_MIB:-256}
  [[ -x $dump ]] || { echo "no $dump: inspector rows left out"; return 0; }
  local abk=$work/bench-$mib.abk
  [[ -f $abk ]] || "$generate" "$abk" "$mib" 1 >/dev/null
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

if [[ ${KEEP:-0} == 1 ]]; then echo; echo "figures of every run: $results"; fi
