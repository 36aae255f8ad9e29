"""One SQLite file used through Python's sqlite3 and through the module in one
process. POSIX locks belong to the process, so two SQLite libraries in it do
not see each other's: the module must go through the library Python's
sqlite3 uses, whichever of the two is imported first. Each order runs in a
fresh interpreter, as the import order is the point."""
import os
import subprocess
import sys

import pytest

SCRIPT = r"""
import os, sys
order, path = sys.argv[1:]
if order == "sqlite3 first":
    import sqlite3
from tarnwick.memory import SqliteChatHistory

history = SqliteChatHistory.open(path, "s")
history.append({"role": "user", "content": "one"})
import sqlite3

# Python's connection is not the file's last one: closing it must leave the
# write-ahead log the module's connection goes on writing to.
connection = sqlite3.connect(path)
assert connection.execute("SELECT count(*) FROM messages").fetchone() == (1,)
connection.close()
history.append({"role": "user", "content": "two"})
connection = sqlite3.connect(path)
print(connection.execute("SELECT count(*) FROM messages").fetchone()[0],
      connection.execute("PRAGMA integrity_check").fetchone()[0],
      [message["content"] for message in history.messages()])
connection.close()
"""


@pytest.mark.parametrize("order", ["sqlite3 first", "module first"])
def test_python_sqlite3_and_the_module_share_one_file(tmp_path, order):
    path = str(tmp_path / "shared.db")
    child = subprocess.run([sys.executable, "-c", SCRIPT, order, path], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split(maxsplit=2) == ["2", "ok", "['one', 'two']\n"]


def test_without_pythons_sqlite3_the_module_uses_its_own():
    # An interpreter whose import system finds no _sqlite3: the module keeps
    # the SQLite it was built with.
    script = r"""
import os, sys, tempfile
sys.path[:] = [entry for entry in sys.path if not os.path.isdir(entry) or
               not any(name.startswith("_sqlite3.") for name in os.listdir(entry))]
from tarnwick.memory import SqliteChatHistory
path = os.path.join(tempfile.mkdtemp(), "own.db")
SqliteChatHistory.open(path, "s").append({"role": "user", "content": "one"})
print([message["content"] for message in SqliteChatHistory.open(path, "s").messages()], "_sqlite3" in sys.modules)
"""
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert child.returncode == 0, child.stderr
    assert child.stdout == "['one'] False\n"
