"""Runs the ``zetrel-server`` program: ``python -m zetrel.server ARGS...``.

``pip install`` puts the program into the scripts directory of the
environment it installs into; this module finds it there (or on ``PATH``)
and replaces the Python process with it, passing the arguments through, so
that signals, stdin, stdout and the exit status are the program's own.
"""

from __future__ import annotations

import os
import shutil
import sys
import sysconfig

PROGRAM = "zetrel-server"


def find_program() -> str | None:
    """The path of the installed ``zetrel-server``, or None.

    Looks in the scripts directory of the running interpreter first (the
    one ``pip install`` of this package wrote to), then in the user scheme's
    (``pip install --user``), then on ``PATH``.
    """
    directories = [
        sysconfig.get_path("scripts"),
        sysconfig.get_path("scripts", sysconfig.get_preferred_scheme("user")),
    ]
    for directory in directories:
        candidate = os.path.join(directory, PROGRAM)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return shutil.which(PROGRAM)


def main(argv: list[str] | None = None) -> int:
    """Replaces this process with ``zetrel-server argv...``; returns only on failure."""
    args = sys.argv[1:] if argv is None else list(argv)
    program = find_program()
    if program is None:
        print(
            f"zetrel.server: cannot find the {PROGRAM} program in "
            f"{sysconfig.get_path('scripts')} or on PATH; install the zetrel package with pip",
            file=sys.stderr,
        )
        return 127
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execv(program, [program, *args])
    except OSError as error:
        print(f"zetrel.server: cannot run {program}: {error.strerror}", file=sys.stderr)
    return 126


if __name__ == "__main__":
    sys.exit(main())
