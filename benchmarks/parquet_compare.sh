#!/usr/bin/env bash
# tarnwick parquet against DuckDB (its Node package, the release the Parquet
# checks pin, installed into a temporary directory): index vs
# approx_count_distinct over a ~1 GB string column, probe vs
# parquet_bloom_probe over 1,000 files.  Usage:
#   benchmarks/parquet_compare.sh BUILD_DIR [ROWS] [ROUNDS]
# The files (about 2 GB) are written under $TMPDIR and removed at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
npm install --prefix "$work" --no-audit --no-fund --silent "@duckdb/node-api@1.5.6-r.1"
node "$here/parquet_compare.cjs" "$work" "$1/tarnwick" "$work/files" "${2:-50000000}" "${3:-5}"
