#!/bin/sh
# Installs the Debian packages a tarnwick build needs and this machine lacks,
# and does nothing when all are present.  Used by the README's Quick start and
# by .ci/run.
#     tools/install-deps.sh build   compiler, CMake, the header-only libraries,
#                                   Python's development files and pybind11,
#                                   the Parquet reader's codec libraries
#     tools/install-deps.sh test    build + GoogleTest, Google Benchmark, and
#                                   NumPy, pytest, Hypothesis and Dask for the
#                                   Python module's tests
#     tools/install-deps.sh ci      test + clang, sanitizer runtimes, valgrind,
#                                   clang-tidy, pkg-config, go-md2man, ninja,
#                                   qemu-user (a processor without AVX2),
#                                   Flor (the Python benchmark's rival) and
#                                   python3-venv, pip, setuptools and wheel
#                                   (the pip install check)
#     tools/install-deps.sh duckdb  Node and npm (Debian's, when there is no npm),
#                                   then the npm packages of duckdb/package.json
#                                   (DuckDB's C API headers and its engine, at
#                                   exact versions) into TARNWICK_DUCKDB_DEPS,
#                                   by default ~/.cache/tarnwick/duckdb, where
#                                   CMake looks for the headers; test and ci
#                                   do this too, and go on without it when npm
#                                   cannot install them (no network)
set -eu

build="cmake make g++ libxxhash-dev libcli11-dev python3-dev python3-pybind11 pybind11-dev
  libsnappy-dev zlib1g-dev libzstd-dev liblz4-dev libbrotli-dev"
test="$build libgtest-dev libbenchmark-dev python3-numpy python3-pytest python3-hypothesis
  python3-dask python3-distributed"
ci="$test python3-flor python3-venv python3-pip python3-setuptools python3-wheel ninja-build clang
  libclang-rt-14-dev libtsan2 clang-tidy valgrind pkg-config go-md2man qemu-user"

# The DuckDB packages go to a cache directory outside the source tree, kept
# between builds; a copy of duckdb/package.json there records what was
# installed, so a change of the pins installs afresh.
duckdb_packages() {
  deps="${TARNWICK_DUCKDB_DEPS:-${TARNWICK_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick}/duckdb}"
  pins="$(cd "$(dirname "$0")/.." && pwd)/duckdb/package.json"
  if cmp -s "$pins" "$deps/package.json" && [ -d "$deps/node_modules/@duckdb/node-api" ]; then
    return 0
  fi
  # Debian's own Node and npm where there is none yet (a Node from elsewhere
  # usually brings its npm, and Debian's npm package would conflict with it).
  if ! command -v npm >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "install-deps: installing nodejs npm"
    if $sudo apt-get update -qq; then
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        nodejs npm || echo "install-deps: apt-get could not install nodejs npm" >&2
    fi
  fi
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: npm not found: the DuckDB extension and its check are left out" >&2
    return 1
  fi
  mkdir -p "$deps"
  cp "$pins" "$deps/package.json"
  # --ignore-scripts: the headers' package would try to compile its Node
  # module, which nothing here uses; the engine's package ships libduckdb.so.
  if ! timeout 900 npm install --prefix "$deps" --no-audit --no-fund --ignore-scripts --silent \
    >"$deps/npm.log" 2>&1; then
    rm -f "$deps/package.json"
    echo "install-deps: npm could not install the DuckDB packages (see $deps/npm.log):" \
      "the DuckDB extension and its check are left out" >&2
    return 1
  fi
  echo "install-deps: DuckDB packages in $deps"
}

case "${1:-}" in
  build) wanted=$build ;;
  test) wanted=$test ;;
  ci) wanted=$ci ;;
  duckdb)
    duckdb_packages
    exit $?
    ;;
  *)
    echo "usage: $0 build|test|ci|duckdb" >&2
    exit 2
    ;;
esac
if [ "$1" != build ]; then
  duckdb_packages || true
fi

missing=""
for pkg in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $pkg"
  fi
done
[ -z "$missing" ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: not a Debian system; install the equivalents of:$missing" >&2
  exit 1
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "install-deps: installing$missing"
$sudo apt-get update -qq
# shellcheck disable=SC2086 # the package list is meant to split
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
