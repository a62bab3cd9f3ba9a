#!/bin/sh
# Whole-process time and peak memory of `tarnwick build` + `tarnwick query`
# against awk, grep -F -x -f and wc -l on the same files: docs/cli.md's speed
# table.  Generates, in a temporary directory, a set of 1,000,000 distinct
# lines of about 43 bytes (path-like) and a query stream of 10,000,000 lines,
# half of them drawn from the set, then runs every command once per round,
# the commands interleaved in each round, and prints per command the median
# wall time and peak RSS over the rounds and their ratios to awk's.  Outputs go
# to files in the temporary directory, as a shell user's redirection would.  It also
# checks that tarnwick selected every line awk selected, and counts the lines
# it selected beyond those (its false positives).  tarnwick runs on both
# layouts: the blocked one (--layout blocked) and the split-block one, the
# default (given as --layout sbbf all the same).
#
# usage: benchmarks/cli_compare.sh [TARNWICK [ROUNDS]]
#   TARNWICK  the program, default build/tarnwick
#   ROUNDS    default 5
# Needs /usr/bin/time (Debian package `time`), awk, grep, sort.
set -eu
tarnwick=$(realpath "${1:-build/tarnwick}")
rounds=${2:-5}
[ -x /usr/bin/time ] || { echo "cli_compare: needs /usr/bin/time (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

echo "generating the set (1,000,000 lines) and the query stream (10,000,000 lines) in $work" >&2
# Lines as a package archive's file lists look: a directory, a package name
# and a file; distinct by the numbers.  Absent query lines have the same
# shape and length under another directory name.
awk 'BEGIN {
  for (i = 0; i < 1000000; i++)
    printf "/usr/share/doc/lib%06d/changelog.%04d.gz\n", i * 7 % 1000003, i % 9973
}' >set.txt
awk 'BEGIN {
  srand(13)
  for (q = 0; q < 10000000; q++) {
    i = int(rand() * 1000000)
    if (rand() < 0.5) printf "/usr/share/doc/lib%06d/changelog.%04d.gz\n", i * 7 % 1000003, i % 9973
    else printf "/usr/share/doc/lix%06d/changelog.%04d.gz\n", i * 7 % 1000003, i % 9973
  }
}' >query.txt
echo "set: $(wc -c <set.txt) bytes, query: $(wc -c <query.txt) bytes" >&2

# run NAME COMMAND...: one timed run, appending "seconds kilobytes" to NAME.t
run() {
  name=$1
  shift
  /usr/bin/time -f '%e %M' -o time.out "$@" >"$name.out"
  cat time.out >>"$name.t"
}

r=0
while [ "$r" -lt "$rounds" ]; do
  r=$((r + 1))
  echo "round $r of $rounds" >&2
  run awk awk 'NR==FNR{s[$0];next} $0 in s' set.txt query.txt
  run grep grep -F -x -f set.txt query.txt
  run build "$tarnwick" build -q --layout blocked set.tw set.txt
  run query "$tarnwick" query -q set.tw query.txt
  run count "$tarnwick" query -q -c set.tw query.txt
  run sbuild "$tarnwick" build -q --layout sbbf set.sbbf.tw set.txt
  run squery "$tarnwick" query -q set.sbbf.tw query.txt
  run scount "$tarnwick" query -q -c set.sbbf.tw query.txt
  run wc wc -l query.txt
done

# The answers: awk's is exact; tarnwick's must contain it, and the rest are
# false positives among the absent half.
[ "$(wc -l <awk.out)" -eq "$(wc -l <grep.out)" ] || echo "cli_compare: grep and awk disagree" >&2
missing=$(sort awk.out | uniq >awk.sorted && sort query.out | uniq >query.sorted &&
  comm -23 awk.sorted query.sorted | wc -l)
extra=$(($(wc -l <query.out) - $(wc -l <awk.out)))
smissing=$(sort squery.out | uniq >squery.sorted && comm -23 awk.sorted squery.sorted | wc -l)
sextra=$(($(wc -l <squery.out) - $(wc -l <awk.out)))
absent=$((10000000 - $(wc -l <awk.out)))

median() {  # column of NAME.t
  cut -d' ' -f"$2" "$1.t" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
awk_s=$(median awk 1)
awk_kb=$(median awk 2)
build_s=$(median build 1)
query_s=$(median query 1)
wc_s=$(median wc 1)
row() {  # LABEL SECONDS KILOBYTES
  awk -v l="$1" -v s="$2" -v k="$3" -v as="$awk_s" -v ak="$awk_kb" \
    'BEGIN {printf "| %-36s | %8.2f | %8.1f | %8.3f | %10.3f |\n", l, s, k / 1024, s / as, k / ak}'
}
echo
echo "medians of $rounds interleaved rounds; ratios to awk"
echo "| command                              |   wall s |  peak MB | time/awk | memory/awk |"
echo "|--------------------------------------|---------:|---------:|---------:|-----------:|"
row "awk 'NR==FNR{s[\$0];next} \$0 in s'" "$awk_s" "$awk_kb"
row "grep -F -x -f set.txt" "$(median grep 1)" "$(median grep 2)"
build_kb=$(median build 2)
query_kb=$(median query 2)
peak_kb=$build_kb
[ "$query_kb" -gt "$peak_kb" ] && peak_kb=$query_kb
row "tarnwick build" "$build_s" "$build_kb"
row "tarnwick query" "$query_s" "$query_kb"
row "tarnwick build + query" "$(echo "$build_s $query_s" | awk '{print $1 + $2}')" "$peak_kb"
row "tarnwick query -c (nothing written)" "$(median count 1)" "$(median count 2)"
sbuild_s=$(median sbuild 1)
squery_s=$(median squery 1)
sbuild_kb=$(median sbuild 2)
squery_kb=$(median squery 2)
speak_kb=$sbuild_kb
[ "$squery_kb" -gt "$speak_kb" ] && speak_kb=$squery_kb
row "tarnwick build --layout sbbf" "$sbuild_s" "$sbuild_kb"
row "tarnwick query (split-block)" "$squery_s" "$squery_kb"
row "tarnwick build + query (split-block)" "$(echo "$sbuild_s $squery_s" | awk '{print $1 + $2}')" "$speak_kb"
row "tarnwick query -c (split-block)" "$(median scount 1)" "$(median scount 2)"
row "wc -l" "$wc_s" "$(median wc 2)"
echo
echo "tarnwick query / wc -l: $(echo "$query_s $wc_s" | awk '{printf "%.1f", $1 / $2}') times;" \
  "query -c / wc -l: $(echo "$(median count 1) $wc_s" | awk '{printf "%.1f", $1 / $2}') times"
echo "split-block: query / wc -l: $(echo "$squery_s $wc_s" | awk '{printf "%.1f", $1 / $2}') times;" \
  "query -c / wc -l: $(echo "$(median scount 1) $wc_s" | awk '{printf "%.1f", $1 / $2}') times"
echo "selected by awk but not by tarnwick: $missing blocked, $smissing split-block (must be 0)"
echo "false positives: $extra of $absent absent lines ($(echo "$extra $absent" | awk '{printf "%.5f", $1 / $2}')) blocked," \
  "$sextra ($(echo "$sextra $absent" | awk '{printf "%.5f", $1 / $2}')) split-block"
