"""Builds the extension modules of `pip install .` with the project's CMake
build: configure with only the libraries and the modules, build each module's
target, put the results where setuptools packs them."""

import json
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
    """One CMake build for every module: configured once, before the modules
    are built, so that tarnwick._parquet is built where CMake found the
    Parquet reader's codec libraries and left out where it did not (then
    `import tarnwick.parquet` fails and `import tarnwick` still works)."""

    def run(self):
        self.cmake_build = pathlib.Path(self.build_temp).resolve() / "cmake"
        targets = self.configure()
        self.extensions = [e for e in self.extensions if e.name.split(".")[-1] in targets]
        super().run()

    def configure(self):
        build = self.cmake_build
        options = [
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTARNWICK_BUILD_PYTHON=ON",
        ]
        for part in ("DRIVER", "CLI", "TESTS", "BENCHMARKS", "EXAMPLES", "TOOLS"):
            options.append(f"-DTARNWICK_BUILD_{part}=OFF")
        options.append("-DTARNWICK_INSTALL=OFF")
        # CMake's file API names the targets this configuration defines.
        query = build / ".cmake" / "api" / "v1" / "query" / "codemodel-v2"
        query.parent.mkdir(parents=True, exist_ok=True)
        query.touch()
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *options], check=True)
        reply = build / ".cmake" / "api" / "v1" / "reply"
        index = json.loads(max(reply.glob("index-*.json")).read_text(encoding="utf-8"))
        codemodel = index["reply"]["codemodel-v2"]["jsonFile"]
        model = json.loads((reply / codemodel).read_text(encoding="utf-8"))
        return {t["name"] for c in model["configurations"] for t in c["targets"]}

    def build_extension(self, ext):
        name = ext.name.split(".")[-1]
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = self.cmake_build
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        subprocess.run(["cmake", "--build", str(build), "--target", name, "-j", jobs],
                       check=True)
        built = next((build / "python" / "tarnwick").glob(name + "*" + target.suffix))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


setup(
    version=version(),
    # Off the CMake build directories (build*/ is ignored by git), so that
    # pip's in-tree build never mixes with build/ of the README's lines.
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
    ext_modules=[Extension("tarnwick._tarnwick", sources=[]),
                 Extension("tarnwick._parquet", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
