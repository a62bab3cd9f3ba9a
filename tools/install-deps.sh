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
set -eu

build="cmake make g++ libxxhash-dev libcli11-dev python3-dev python3-pybind11 pybind11-dev
  libsnappy-dev zlib1g-dev libzstd-dev liblz4-dev libbrotli-dev"
test="$build libgtest-dev libbenchmark-dev python3-numpy python3-pytest python3-hypothesis
  python3-dask python3-distributed"
ci="$test python3-flor python3-venv python3-pip python3-setuptools python3-wheel ninja-build clang
  libclang-rt-14-dev clang-tidy valgrind pkg-config go-md2man qemu-user"

case "${1:-}" in
  build) wanted=$build ;;
  test) wanted=$test ;;
  ci) wanted=$ci ;;
  *)
    echo "usage: $0 build|test|ci" >&2
    exit 2
    ;;
esac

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
