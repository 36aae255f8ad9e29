"""Test set-up: the tests import the module built in build/dev unless an
installed one is asked for with TARNWICK_USE_INSTALLED=1."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
if os.environ.get("TARNWICK_USE_INSTALLED") != "1":
    build_python = pathlib.Path(os.environ.get("TARNWICK_BUILD_DIR", ROOT / "build" / "dev")) / "python"
    sys.path.insert(0, str(build_python))

# The npm test peers run on the Node.js that scripts/install-deps links into
# the virtual environment's bin (from PyPI), not whichever the system has,
# also where pytest was started without the environment on the path.
_environment_bin = pathlib.Path(sys.executable).parent
if (_environment_bin / "node").exists() and os.environ.get("PATH", "").split(os.pathsep)[0] != str(_environment_bin):
    os.environ["PATH"] = str(_environment_bin) + os.pathsep + os.environ.get("PATH", "")

# numba compiles ranx (an oracle of the retrieval metrics tests) function by
# function: a minute of one core in a fresh environment, for inputs of a few
# ids, which its functions score as well run as plain Python.
os.environ.setdefault("NUMBA_DISABLE_JIT", "1")

# A suite started in the background of a non-interactive shell inherits
# SIGINT ignored, and Python then leaves it ignored: the Ctrl-C tests (and
# the child processes they start, which inherit the disposition) would wait
# forever. Give the suite Python's usual handler back.
import signal

if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
