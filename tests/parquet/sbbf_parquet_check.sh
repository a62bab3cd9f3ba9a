#!/usr/bin/env bash
# Compares tarnwick's split-block filter with the filters an outside Parquet
# writer stores (DuckDB's Node package, installed into a temporary directory
# outside the source tree).  Usage: sbbf_parquet_check.sh BUILD_DIR
# Exits 0 when they agree, or when the package cannot be installed here
# (printing why the check was skipped); 1 when they disagree.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
helper="$1/tests/sbbf_parquet_helper"
[ -x "$helper" ] || { echo "parquet check: $helper not built"; exit 1; }
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "parquet check: skipped: node and npm are not installed"
  exit 0
fi
# One fixed release, so that a new one (2.0 is in pre-release) can neither
# change nor break the check unseen; raise it by hand after running the check.
package="@duckdb/node-api@1.5.6-r.1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! timeout 600 npm install --prefix "$work" --no-audit --no-fund --silent "$package" >"$work/npm.log" 2>&1; then
  echo "parquet check: skipped: npm could not install $package:"
  tail -n 3 "$work/npm.log" | sed 's/^/  /'
  exit 0
fi
node "$here/sbbf_parquet_check.cjs" "$work" "$helper" "$work/run"
