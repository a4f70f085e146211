#!/usr/bin/env python3
"""The authorisation codes of the test authority: `orva_authority.py code` with the same
arguments (see there)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orva_authority  # noqa: E402

sys.argv.insert(1, "code")
orva_authority.main()
