"""The installed wheel carries type stubs that a type checker really uses.

The binary module cannot be read by a type checker, so without the stub-only
package `vorel-stubs` every use of vorel would be typed as Any and no mistake
would be found. These tests run mypy against the installed distribution (never
the source tree): the correct usage must pass with `str` inferred for flush(),
and every line marked `# expect-error` in the wrong usage must be reported,
and nothing else.
"""

import os
import re
import shutil
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

CASES = Path(__file__).parent / "typing_cases"
ERROR_LINE = re.compile(r"^[^:\n]+\.py:(\d+): error:", re.MULTILINE)


def test_wheel_ships_stub_package():
    files = {str(f).replace("\\", "/") for f in metadata.files("vorel") or ()}
    assert "vorel-stubs/__init__.pyi" in files, sorted(files)


def run_mypy(tmp_path, case, *options):
    """Runs mypy on a copy of the case in an empty folder, so that only the
    installed packages (and no file of the source tree) can supply `vorel`."""
    try:
        import mypy  # noqa: F401
    except ImportError:
        # A developer's machine may lack mypy; CI installs it, so there a
        # missing mypy means the stubs went unchecked: a failure.
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail("mypy is not installed for this Python, and CI=true")
        pytest.skip("mypy is not installed for this Python")
    shutil.copy(CASES / case, tmp_path / case)
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n")
    command = [
        sys.executable, "-m", "mypy",
        "--config-file", str(config),
        "--cache-dir", str(tmp_path / ".mypy_cache"),
        "--python-executable", sys.executable,
        "--no-error-summary", "--show-traceback",
        *options, case,
    ]
    return subprocess.run(command, cwd=str(tmp_path), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True)


def test_correct_usage_passes_strict(tmp_path):
    result = run_mypy(tmp_path, "correct_usage.py", "--strict")
    assert result.returncode == 0, result.stdout
    # "str", not "Any": the stubs were found and used.
    assert re.search(r'Revealed type is "(builtins\.)?str"', result.stdout), result.stdout


def test_wrong_usage_is_reported_line_by_line(tmp_path):
    source = (CASES / "wrong_usage.py").read_text(encoding="utf-8").splitlines()
    expected = {n for n, line in enumerate(source, start=1) if line.endswith("# expect-error")}
    assert expected, "the case marks no line"
    result = run_mypy(tmp_path, "wrong_usage.py")
    assert result.returncode == 1, result.stdout
    reported = {int(n) for n in ERROR_LINE.findall(result.stdout)}
    assert reported == expected, result.stdout


def test_vorel_profile_package_passes_mypy(tmp_path):
    """The command's package is typed, and its hints agree with its code,
    checked against the Python running the suite."""
    try:
        import mypy  # noqa: F401
    except ImportError:
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail("mypy is not installed for this Python, and CI=true")
        pytest.skip("mypy is not installed for this Python")
    import vorel_profile
    package = tmp_path / "vorel_profile"
    shutil.copytree(str(Path(vorel_profile.__file__).parent), str(package),
                    ignore=shutil.ignore_patterns("__pycache__"))
    config = tmp_path / "mypy.ini"
    # pyarrow ships no type hints: its names are Any here.
    config.write_text("[mypy]\ncheck_untyped_defs = True\n\n[mypy-pyarrow.*]\nignore_missing_imports = True\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config),
         "--cache-dir", str(tmp_path / ".mypy_cache"), "--python-executable", sys.executable,
         "--no-error-summary", "-p", "vorel_profile"],
        cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert result.returncode == 0, result.stdout
