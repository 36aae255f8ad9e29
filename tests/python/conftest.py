"""Test set-up: the tests import the module built in build/dev unless an
installed one is asked for with TARNWICK_USE_INSTALLED=1."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
if os.environ.get("TARNWICK_USE_INSTALLED") != "1":
    build_python = pathlib.Path(os.environ.get("TARNWICK_BUILD_DIR", ROOT / "build" / "dev")) / "python"
    sys.path.insert(0, str(build_python))
