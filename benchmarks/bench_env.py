"""The environment the benchmark scripts run in, shared by run.py, shapes.py and arrow_bench.py.

Each script has a virtual environment of its own under build/ (NAME-venv:
build/bench-venv for run.py, build/shapes-venv for shapes.py,
build/arrow-bench-venv for arrow_bench.py), made on first
use. `enter` installs into it the pinned pip of tests/requirements-pip.txt,
the lines of benchmarks/requirements.txt the script needs, and vorel built
from a source tree (in a build folder of its own under build/, so nothing is
written into that tree), then runs the script again inside it with
--current-python added. There the script calls `build_floor`, which builds
the floor extension (benchmarks/floor) for that interpreter into
build/NAME-floor and makes it importable.

Paths shown in reports go through `shown_path`, so no machine's folders end
up in docs/.
"""

from __future__ import annotations

import hashlib
import importlib
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build")
REQUIREMENTS = os.path.join(HERE, "requirements.txt")
PIP_REQUIREMENTS = os.path.join(ROOT, "tests", "requirements-pip.txt")
# Written into the venv by `enter`: the commit vorel was built from.
SOURCE_RECORD = "vorel-source.json"


def venv_dir(name: str) -> str:
    return os.path.join(BUILD, f"{name}-venv")


def venv_python(name: str) -> str:
    return os.path.join(venv_dir(name), "bin", "python")


def floor_dir(name: str) -> str:
    return os.path.join(BUILD, f"{name}-floor")


def run(cmd: list[str], **kw) -> None:
    print("+", " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True, **kw)


def requirement_lines(packages: tuple[str, ...] | None = None) -> list[str]:
    """The requirement lines of requirements.txt: all, or those of `packages`."""
    out = []
    with open(REQUIREMENTS) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name = line
            for sep in "<>=!~[ ;":
                name = name.split(sep, 1)[0]
            if packages is None or name.lower() in packages:
                out.append(line)
    return out


def rerun_inside(name: str, script: str, argv: list[str]) -> None:
    """Runs `script` again in the venv's interpreter, with --current-python."""
    py = venv_python(name)
    os.execv(py, [py, os.path.abspath(script), *argv, "--current-python"])


def enter(name: str, script: str, argv: list[str], packages: tuple[str, ...] | None = None,
          source: str | None = ROOT) -> None:
    """Makes or updates the venv NAME, then runs `script` inside it.

    `packages`: the packages of requirements.txt to install (None: all of
    them). `source`: the source tree vorel is built from, or None to keep the
    vorel already in the venv."""
    py = venv_python(name)
    if not os.path.exists(py):
        run([sys.executable, "-m", "venv", venv_dir(name)])
    run([py, "-m", "pip", "install", "-q", "-r", PIP_REQUIREMENTS])
    run([py, "-m", "pip", "install", "-q", *requirement_lines(packages)])
    if source is not None:
        source = os.path.abspath(source)
        if not os.path.exists(os.path.join(source, "pyproject.toml")):
            sys.exit(f"{source}: no pyproject.toml there, not a vorel source tree")
        # A build folder per source tree: two checkouts never share a CMake cache.
        tag = hashlib.sha1(source.encode()).hexdigest()[:10]
        build_dir = os.path.join(BUILD, f"{name}-vorel-build", tag)
        run([py, "-m", "pip", "install", "-q", "--no-deps", "--force-reinstall",
             "-C", f"build-dir={build_dir}", source])
        with open(os.path.join(venv_dir(name), SOURCE_RECORD), "w") as f:
            json.dump(source_info(source), f)
    rerun_inside(name, script, argv)


def source_info(source: str) -> dict:
    """The commit of a source tree and whether what goes into the extension
    differs from it (benchmark edits do not change vorel); {} without git."""
    info: dict = {}
    try:
        info["commit"] = subprocess.run(["git", "-C", source, "rev-parse", "HEAD"], capture_output=True,
                                        text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", source, "status", "--porcelain", "--untracked-files=no", "--",
                                "src", "CMakeLists.txt", "pyproject.toml"],
                               capture_output=True, text=True, check=True).stdout.strip()
        info["dirty"] = bool(dirty)
    except (OSError, subprocess.CalledProcessError):
        pass
    return info


def installed_source(name: str) -> dict:
    """What `enter` recorded about the vorel in the venv NAME, when this is
    that venv's interpreter; {} otherwise."""
    path = os.path.join(venv_dir(name), SOURCE_RECORD)
    if os.path.exists(path) and os.path.realpath(sys.prefix) == os.path.realpath(venv_dir(name)):
        with open(path) as f:
            return json.load(f)
    return {}


def build_floor(name: str) -> None:
    """Builds the floor extension for this interpreter and makes it importable."""
    dest = floor_dir(name)
    run([sys.executable, os.path.join(HERE, "floor", "setup.py"), "-q", "build_ext",
         "--build-lib", dest, "--build-temp", os.path.join(dest, "tmp")],
        cwd=os.path.join(HERE, "floor"))
    if dest not in sys.path:
        sys.path.insert(0, dest)
    # The folder may not have existed when it went on sys.path: forget that.
    sys.path_importer_cache.pop(dest, None)
    importlib.invalidate_caches()


def shown_path(path: str) -> str:
    """A path as reports show it: relative to the checkout when inside it,
    else its last part alone (never a machine's folders)."""
    full = os.path.abspath(path)
    if full == ROOT or full.startswith(ROOT + os.sep):
        return os.path.relpath(full, ROOT)
    return os.path.basename(full.rstrip(os.sep)) or full


def shown_command(words: list[str]) -> str:
    """A command line as reports show it: without --current-python and
    --source (reports name vorel's commit instead), paths by `shown_path`."""
    out = []
    skip = False
    for word in words:
        if skip:
            skip = False
        elif word == "--source":
            skip = True
        elif word != "--current-python" and not word.startswith("--source="):
            is_path = word.startswith(os.sep) or (os.sep in word and os.path.exists(word))
            out.append(shown_path(word) if is_path else word)
    return " ".join(out)


def shown_vorel(source: dict, version: str | None = None) -> str:
    """Which vorel a run measured, by the commit `enter` recorded."""
    name = f"vorel {version}" if version else "vorel"
    if not source.get("commit"):
        return f"{name} (commit not recorded)"
    dirty = " (with uncommitted changes to the extension)" if source.get("dirty") else ""
    return f"{name} at commit {source['commit'][:12]}{dirty}"
