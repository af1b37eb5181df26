#!/usr/bin/env bash
# mypy --strict over the package itself, the examples and
# tests/typing_usage.py, which uses every call of the API the way typed code
# does. Installs mypy when missing.
# The rest of tests/ is left out on purpose: it passes wrong types to prove
# that they are refused.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}

"$python" -m mypy --version >/dev/null 2>&1 || "$python" -m pip install -q mypy

config=$(mktemp)
trap 'rm -f "$config"' EXIT
cat >"$config" <<'INI'
[mypy]
strict = True
python_version = 3.11

# The simulator's own code is not held to --strict; its API is, where the
# files below use it.
[mypy-pelqo.testing.*]
ignore_errors = True
INI

# MYPYPATH puts this tree's pelqo (and its _core.pyi) before an installed one.
MYPYPATH=. "$python" -m mypy --config-file "$config" \
  pelqo examples/quickstart.py examples/parallel_bars.py examples/chart.py tests/typing_usage.py
