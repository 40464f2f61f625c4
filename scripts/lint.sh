#!/usr/bin/env bash
# Checks the project's own code: every C and C++ file against .clang-format
# (clang-format --dry-run --Werror) and the Python against the ruff settings
# in pyproject.toml, with the exact versions of tests/requirements-tools.txt
# (another clang-format release lays some code out differently).
#
#   bash scripts/lint.sh          check; fails on an unformatted file or a finding
#   bash scripts/lint.sh --fix    format the C and C++ files in place, apply
#                                 ruff's safe fixes, then check what is left
#
# The tools come from PATH when they are the pinned versions (scripts/test.sh
# puts its tools venv first), else from build/lint-venv, made on first use.
# The files are those git knows (tracked, or new and not ignored); outside a
# git checkout, those under the project's source folders.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
fix=no
case "${1:-}" in
  "") ;;
  --fix) fix=yes ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

# The version pinned for a tool in tests/requirements-tools.txt.
pinned() {
  local version
  version=$(sed -n "s/^$1==\([^ ;#]*\).*/\1/p" tests/requirements-tools.txt | head -n 1)
  [ -n "$version" ] || { echo "error: no exact pin for $1 in tests/requirements-tools.txt" >&2; exit 2; }
  echo "$version"
}
# Whether `TOOL --version` names exactly VERSION.
is_version() {  # tool, version
  command -v "$1" >/dev/null 2>&1 && "$1" --version 2>/dev/null | tr ' ' '\n' | grep -qxF "$2"
}
format_version=$(pinned clang-format)
ruff_version=$(pinned ruff)
if ! is_version clang-format "$format_version" || ! is_version ruff "$ruff_version"; then
  venv="$root/build/lint-venv"
  if ! is_version "$venv/bin/clang-format" "$format_version" || ! is_version "$venv/bin/ruff" "$ruff_version"; then
    echo "installing clang-format $format_version and ruff $ruff_version into $venv"
    [ -x "$venv/bin/python" ] || "${VOREL_HOST_PYTHON:-python3}" -m venv "$venv"
    "$venv/bin/python" -m pip install -q "clang-format==$format_version" "ruff==$ruff_version"
  fi
  export PATH="$venv/bin:$PATH"
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  listed=$(git ls-files --cached --others --exclude-standard -- \
    '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
else
  listed=$(find src tests benchmarks fuzz examples -type f \
    \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) 2>/dev/null)
fi
sources=()
while IFS= read -r file; do
  [ -f "$file" ] && sources+=("$file")  # a deleted file git still lists is skipped
done <<<"$listed"

status=0
if [ "$fix" = yes ]; then
  clang-format -i "${sources[@]}"
  ruff check --no-cache --fix --quiet . || true
fi
echo "clang-format $format_version: ${#sources[@]} C and C++ files"
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "FAILED: files above are not formatted; run: bash scripts/lint.sh --fix"
  status=1
fi
echo "ruff $ruff_version"
if ! ruff check --no-cache .; then
  echo "FAILED: ruff findings above (bash scripts/lint.sh --fix applies the safe fixes)"
  status=1
fi
exit "$status"
