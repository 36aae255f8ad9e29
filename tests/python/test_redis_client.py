"""The Redis client against servers that misbehave (silent, hostile, one
reply too many) and across fork(). Each case runs in a subprocess: without
the bounds a case takes gigabytes or hangs, which must fail the case, not
the test run."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import tarnwick  # noqa: F401  (the subprocesses import it by the same path)

TESTS = os.path.dirname(os.path.abspath(__file__))


def run_child(script, *arguments, timeout=120):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([TESTS, *sys.path])
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, arguments)],
                          capture_output=True, text=True, timeout=timeout, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# A server that stays silent on the first connection and answers "no such
# key" on every later one: the interrupted or timed-out command must have
# closed the first, and the next command must open a new one.
SILENT = """
    import json, os, resource, signal, sys, threading, time
    from tarnwick.cache import RedisCache
    from redis_fakes import FakeRedis

    server = FakeRedis(lambda connection, command: None if connection == 0 else b"$-1\\r\\n")
    cache = RedisCache.connect(f"redis://127.0.0.1:{server.port}")
    report = {}
    started = time.monotonic()
    try:
        if sys.argv[1] == "ctrl-c":
            threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
            cache.with_timeout_seconds(600).get("k")
        else:
            cache.with_timeout_seconds(0.3).get("k")
        report["ended"] = "returned"
    except KeyboardInterrupt:
        report["ended"] = "KeyboardInterrupt"
    except RuntimeError as error:
        report["ended"] = str(error)
    report["seconds"] = time.monotonic() - started
    for _ in range(1000):
        if server.hung_up:
            break
        time.sleep(0.01)
    report["hung_up"] = server.hung_up
    report["next"] = cache.get("k")
    report["opened"] = server.opened
    print(json.dumps(report))
"""


@pytest.mark.parametrize("case, ended", [
    ("ctrl-c", "KeyboardInterrupt"),
    ("timeout", "other: redis cache: timed out after 300 ms"),
])
def test_a_command_to_a_silent_server_ends_and_drops_its_connection(case, ended):
    report = run_child(SILENT, case)
    assert report["ended"] == ended
    # Ten seconds only tells an end from a hang (the wait had no end at all).
    assert report["seconds"] < 10
    assert report["hung_up"] == 1
    assert report["next"] is None and report["opened"] == 2


HOSTILE = """
    import json, sys
    from tarnwick.cache import RedisCache
    from redis_fakes import FakeRedis

    MIB = 1 << 20

    def endless(head, unit):
        yield head
        while True:
            yield unit

    REPLIES = {
        "a 1 GB bulk string": lambda: endless(b"$1000000000\\r\\n", b"a" * MIB),
        "50 million elements": lambda: endless(b"*50000000\\r\\n", b":1\\r\\n" * (MIB // 4)),
        "nested elements past the count": lambda: endless(b"*2000\\r\\n", b"*1000\\r\\n" + b":1\\r\\n" * 1000),
        "a 16 MiB error line": lambda: [b"-"] + [b"E" * MIB] * 16 + [b"\\r\\n"],
        "a 16 MiB integer line": lambda: [b":"] + [b"1" * MIB] * 16 + [b"\\r\\n"],
        "arrays nested 100 deep": lambda: b"*1\\r\\n" * 100 + b":1\\r\\n",
        "an unknown reply type": lambda: b"?what\\r\\n",
        "a line without carriage return": lambda: b"+OK\\n",
        "a bulk string without its line end": lambda: b"$2\\r\\nabXY",
        "a long error reply": lambda: b"-ERR x" + "é".encode() * 30000 + b"\\r\\n",
    }
    reply = REPLIES[sys.argv[1]]

    def peak_mib():
        # This process's own peak (VmHWM starts afresh at exec); getrusage's
        # maxrss would carry over the peak of the test process that forked it.
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) // 1024
        raise RuntimeError("no VmHWM in /proc/self/status")
    answered = []

    def answer(connection, command):
        # The first command gets the hostile reply; every later one "no such key".
        answered.append(command)
        return reply() if len(answered) == 1 else b"$-1\\r\\n"

    server = FakeRedis(answer)
    cache = RedisCache.connect(f"redis://127.0.0.1:{server.port}")
    try:
        cache.get("k")
        error = None
    except RuntimeError as failure:
        error = str(failure)
    print(json.dumps({"error": error, "next": cache.get("k"), "opened": server.opened,
                      "peak_mib": peak_mib()}))
"""

PROTOCOL = "other: redis cache: protocol error: "


@pytest.mark.parametrize("case, error", [
    ("a 1 GB bulk string", PROTOCOL + "reply larger than 67108864 bytes"),
    ("50 million elements", PROTOCOL + "reply with more than 1048576 elements"),
    ("nested elements past the count", PROTOCOL + "reply with more than 1048576 elements"),
    ("a 16 MiB error line", PROTOCOL + "reply line longer than 65536 bytes"),
    ("a 16 MiB integer line", PROTOCOL + "reply line longer than 65536 bytes"),
    ("arrays nested 100 deep", PROTOCOL + "reply nested deeper than 8 arrays"),
    ("an unknown reply type", PROTOCOL + "unknown reply type"),
    ("a line without carriage return", PROTOCOL + "line without carriage return in reply"),
    ("a bulk string without its line end", PROTOCOL + "bulk string not followed by a line end"),
])
def test_a_hostile_reply_fails_within_bounds_and_drops_the_connection(case, error):
    report = run_child(HOSTILE, case)
    assert report["error"] == error
    # Without the bounds: 2.9 GB for the bulk string, 6.9 GB for the array.
    assert report["peak_mib"] < 600
    assert report["next"] is None and report["opened"] == 2


def test_a_long_error_reply_is_quoted_in_part():
    report = run_child(HOSTILE, "a long error reply")
    head = "other: redis cache: An error was signalled by the server - ResponseError: ERR "
    assert report["error"].startswith(head)
    quoted = report["error"][len(head):]
    # Cut at a character boundary, within about a kilobyte.
    assert quoted == "x" + "é" * 509 + "... (58982 more bytes)"
    # An error reply leaves the connection in step: it stays.
    assert report["opened"] == 1


EXTRA_REPLY = """
    import json
    from tarnwick.cache import RedisCache
    from redis_fakes import FakeRedis

    def answer(connection, command):
        reply = server.store(command)
        # The first GET is answered twice: the second copy answers nothing.
        if command[0] == b"GET" and not server.doubled:
            server.doubled = True
            return reply + reply
        return reply

    server = FakeRedis(answer)
    server.doubled = False
    cache = RedisCache.connect(f"redis://127.0.0.1:{server.port}")
    cache.put("a", "world")
    first = cache.get("a")
    second = cache.get("b")
    print(json.dumps({"first": first, "second": second, "opened": server.opened}))
"""


def test_a_reply_nobody_asked_for_never_answers_the_next_command():
    report = run_child(EXTRA_REPLY)
    assert report["first"] == {"text": "world", "model": ""}
    assert report["second"] is None
    assert report["opened"] == 2


@pytest.fixture
def redis_port():
    directory = tempfile.mkdtemp()
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    process = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                "--appendonly", "no", "--dir", directory, "--loglevel", "warning"],
                               stdout=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.01)
    yield port
    process.kill()
    process.wait()
    shutil.rmtree(directory, ignore_errors=True)


# Parent and child use the cache at the same time after a fork: each must
# get its own answers, which only its own connection can give.
FORK = """
    import json, os, sys
    from tarnwick.cache import RedisCache

    cache = RedisCache.connect(f"redis://127.0.0.1:{sys.argv[1]}")
    for index in range(50):
        cache.put(f"k{index}", f"value {index}")

    def check(rounds, step=1):
        # Parent and child ask for different keys: a reply meant for the
        # other process answers the wrong key.
        wrong = 0
        for round in range(rounds):
            index = (round * step) % 50
            try:
                if cache.get(f"k{index}") != {"text": f"value {index}", "model": ""}:
                    wrong += 1
            except RuntimeError:
                wrong += 1
        return wrong

    child = os.fork()
    if child == 0:
        os._exit(min(check(20000, step=7), 100))
    wrong_in_parent = check(20000)
    _, status = os.waitpid(child, 0)
    print(json.dumps({"parent": wrong_in_parent, "child": os.waitstatus_to_exitcode(status),
                      "after": check(50)}))
"""


def test_parent_and_child_of_a_fork_each_use_their_own_connection(redis_port):
    assert run_child(FORK, redis_port) == {"parent": 0, "child": 0, "after": 0}
