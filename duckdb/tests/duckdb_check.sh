#!/usr/bin/env bash
# Loads build/duckdb/tarnwick.duckdb_extension into the pinned DuckDB engine
# and holds it against the Python module and the shell tool
# (duckdb_check.cjs says what is compared).  Usage: duckdb_check.sh BUILD_DIR
# The engine is the one tools/install-deps.sh installed under
# TARNWICK_DUCKDB_DEPS (the versions of duckdb/package.json); where it is
# missing and npm cannot install it, or the extension was not built for want
# of DuckDB's headers, the check is skipped with the reason (exit 0).
# Exits 1 when the extension disagrees.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
deps="${TARNWICK_DUCKDB_DEPS:-${TARNWICK_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick}/duckdb}"
if ! command -v node >/dev/null; then
  echo "duckdb check: skipped: node is not installed"
  exit 0
fi
if [ ! -d "$deps/node_modules/@duckdb/node-api" ]; then
  "$here/../../tools/install-deps.sh" duckdb || true
fi
if [ ! -d "$deps/node_modules/@duckdb/node-api" ]; then
  echo "duckdb check: skipped: the pinned DuckDB engine is not installed in $deps"
  exit 0
fi
if [ ! -f "$build/duckdb/tarnwick.duckdb_extension" ]; then
  echo "duckdb check: skipped: $build/duckdb/tarnwick.duckdb_extension was not built (no DuckDB headers at configure time)"
  exit 0
fi
for program in "$build/tarnwick" "$build/python/tarnwick/__init__.py"; do
  [ -e "$program" ] || { echo "duckdb check: $program not built"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node "$here/duckdb_check.cjs" "$deps" "$build" "$work"
