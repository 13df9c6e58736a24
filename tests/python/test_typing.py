"""The package's type hints hold: the package itself and the examples pass
mypy in strict mode (the examples use the package as a user would)."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_package_and_examples_pass_strict_type_checking(tmp_path):
    targets = [str(ROOT / "python" / "zetrel"), *sorted(str(p) for p in (ROOT / "examples").glob("*.py"))]
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *targets],
        capture_output=True, text=True, cwd=ROOT, timeout=600,
        env={**os.environ, "MYPYPATH": str(ROOT / "bench")},  # the examples use the workload generator
    )
    assert done.returncode == 0, done.stdout + done.stderr
