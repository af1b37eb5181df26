"""`python -m pelqo`: the pelqo command."""

import sys

from pelqo.cli import main

sys.exit(main())
