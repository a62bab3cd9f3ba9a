#!/bin/sh
# Runs the comparison that the README's benchmark table reports: add, check of
# present and check of absent elements, per call and in batches, on one filter
# size with 4-byte elements (the integers 0, 1, 2, ...), each repetition
# pairing the library with the plain build, repetitions in random order, and
# prints the median, mean and spread of every figure.  The default is the
# 18 MB filter of `tarnwick-test -p 10000000 10000000`.
#
# usage: benchmarks/compare.sh [BENCHMARK_BINARY [FILTER [REPETITIONS]]]
#   BENCHMARK_BINARY  default build/tarnwick_benchmark
#   FILTER            L1_16KiB, L2_448KiB, L3_18MB (default) or RAM_72MB
#   REPETITIONS       default 9
set -eu
binary=${1:-build/tarnwick_benchmark}
filter=${2:-L3_18MB}
repetitions=${3:-9}
exec "$binary" \
  --benchmark_filter="^(add|check_present|check_absent)/(call|batch)/$filter/4/" \
  --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_counters_tabular=true
