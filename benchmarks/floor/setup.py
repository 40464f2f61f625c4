"""Builds the benchmark-only floor extension (never shipped with the package).

    python benchmarks/floor/setup.py build_ext --build-lib build/bench-floor \
        --build-temp build/bench-floor/tmp

benchmarks/run.py does this by itself.
"""
import os

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))

setup(
    name="vorel-floor",
    version="0",
    ext_modules=[
        Extension(
            "vorel_floor",
            sources=[os.path.join(HERE, "vorel_floor.c")],
            define_macros=[("Py_LIMITED_API", "0x03080000")],
            py_limited_api=True,
            extra_compile_args=["-O3"],
        )
    ],
)
