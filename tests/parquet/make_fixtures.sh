#!/usr/bin/env bash
# Regenerates the Parquet fixtures under tests/data/parquet/ with DuckDB's
# Node package (the pinned release the Parquet checks use), installed into a
# temporary directory outside the source tree.  Usage: make_fixtures.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
package="@duckdb/node-api@1.5.6-r.1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
npm install --prefix "$work" --no-audit --no-fund --silent "$package"
rm -f "$here/../data/parquet/"*.parquet "$here/../data/parquet/"*.values "$here/../data/parquet/"*.chunks \
  "$here/../data/parquet/"*.kv
node "$here/make_fixtures.cjs" "$work" "$here/../data/parquet"
