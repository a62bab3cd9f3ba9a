#!/usr/bin/env bash
# Checks `tarnwick parquet` (info, probe, index, extract) against an outside
# Parquet engine, DuckDB's Node package, installed into a temporary directory
# outside the source tree.  Usage: parquet_tool_check.sh BUILD_DIR
# Exits 0 when they agree, or when the package cannot be installed here or the
# tool was built without its Parquet reader (printing why the check was
# skipped); 1 when they disagree.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="$1/tarnwick"
helper="$1/tests/sbbf_parquet_helper"
[ -x "$tool" ] && [ -x "$helper" ] || { echo "parquet tool check: $tool or $helper not built"; exit 1; }
if ! "$tool" parquet --help >/dev/null 2>&1; then
  echo "parquet tool check: skipped: $tool was built without the Parquet reader"
  exit 0
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "parquet tool check: skipped: node and npm are not installed"
  exit 0
fi
# The release the split-block check pins, so that both install one engine.
package="@duckdb/node-api@1.5.6-r.1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! timeout 600 npm install --prefix "$work" --no-audit --no-fund --silent "$package" >"$work/npm.log" 2>&1; then
  echo "parquet tool check: skipped: npm could not install $package:"
  tail -n 3 "$work/npm.log" | sed 's/^/  /'
  exit 0
fi
node "$here/parquet_tool_check.cjs" "$work" "$tool" "$helper" "$work/run"
