"""Builds the extension module of `pip install .` with the project's CMake
build: configure with only the library and the module, build the module's
target, put the result where setuptools packs it."""

import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(tarnwick\s+VERSION\s+([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        options = [
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTARNWICK_BUILD_PYTHON=ON",
        ]
        for part in ("DRIVER", "CLI", "TESTS", "BENCHMARKS", "EXAMPLES", "TOOLS"):
            options.append(f"-DTARNWICK_BUILD_{part}=OFF")
        options.append("-DTARNWICK_INSTALL=OFF")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *options], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        subprocess.run(["cmake", "--build", str(build), "--target", "_tarnwick", "-j", jobs],
                       check=True)
        built = next((build / "python" / "tarnwick").glob("_tarnwick*" + target.suffix))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


setup(
    version=version(),
    # Off the CMake build directories (build*/ is ignored by git), so that
    # pip's in-tree build never mixes with build/ of the README's lines.
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
    ext_modules=[Extension("tarnwick._tarnwick", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
