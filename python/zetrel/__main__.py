"""``python -m zetrel``: the ``zetrel`` command line (see ``zetrel.cli``)."""

import sys

try:
    from zetrel.cli import main
except KeyboardInterrupt:  # Ctrl-C while the package loads: as quiet as later on
    sys.exit(130)

sys.exit(main())
