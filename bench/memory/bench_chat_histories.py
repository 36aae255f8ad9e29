"""The chat histories against the plain Python client of the same database,
in the same run:

- SQLite (a WAL file): 1,000 appends of one message, then messages() of those
  1,000, beside stdlib sqlite3 running the same statements with json.dumps
  and json.loads (goals: at most 1.0 times its time, each);
- PostgreSQL over its Unix socket: 300 appends, then their messages(),
  beside psycopg sending the same statements (goals: at most 1.1 and 1.0
  times its time). Our append also takes the session's advisory lock in the
  same round trip, which keeps concurrent writers dense;
- the same appends through PgBouncer in transaction mode, where our
  statements go unnamed (parsed each time), beside psycopg's unprepared
  ones through the same pooler; and, to show what preparing saves the server
  on these statements, psycopg's unprepared appends beside its prepared ones
  over the Unix socket."""
import json
import pathlib
import sqlite3
import sys
import tempfile

from harness import Result, paired_best_per_call_with_cpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))

MESSAGE = {"role": "user", "content": "What is the weather in Paris tomorrow? " * 4}

SQLITE_APPEND = ("INSERT INTO messages (session_id, seq, message_json, ts_ms) VALUES (?1, COALESCE((SELECT MAX(seq)+1 "
                 "FROM messages WHERE session_id=?1), 0), ?2, ?3)")
SQLITE_PIN = "SELECT message_json FROM system_pins WHERE session_id = ?1"
SQLITE_ROWS = "SELECT message_json FROM messages WHERE session_id = ?1 ORDER BY seq ASC"
PG_APPEND = ("INSERT INTO tarnwick_messages (session_id, seq, message_json, ts_ms) VALUES (%s, COALESCE((SELECT "
             "MAX(seq)+1 FROM tarnwick_messages WHERE session_id=%s), 0), %s, %s)")
PG_PIN = "SELECT message_json FROM tarnwick_system_pins WHERE session_id = %s"
PG_ROWS = "SELECT message_json FROM tarnwick_messages WHERE session_id = %s ORDER BY seq"


def stored_form(message):
    return json.dumps({"role": message["role"], "content": [{"type": "text", "text": message["content"]}]},
                      separators=(",", ":"), ensure_ascii=False)


def as_dict(text):
    message = json.loads(text)
    return {"role": message["role"],
            "content": "".join(part["text"] for part in message["content"] if part["type"] == "text")}


def now_ms():
    import time
    return time.time_ns() // 1_000_000


def append_runs(ours, their_append):
    """Runs of `calls` appends through our history and through
    `their_append(session)`, each run on a fresh session."""
    sessions = iter(range(1_000_000))

    def our_appends(calls):
        history = ours.session(f"o{next(sessions)}")
        for _ in range(calls):
            history.append(MESSAGE)

    def their_appends(calls):
        session = f"t{next(sessions)}"
        for _ in range(calls):
            their_append(session)

    return our_appends, their_appends


def compare(ours, their_append, their_read, pin_statement, rows_statement, appends, reads):
    """Times our appends against `their_append` (each side on fresh
    sessions), then messages() of `appends` stored messages against the
    same pin and row reads through `their_read`; both sides must read back
    the same messages. Returns (append, base_append, read, base_read)."""
    our_appends, their_appends = append_runs(ours, their_append)

    def their_messages(session):
        pin = their_read(pin_statement, session).fetchone()
        result = [as_dict(pin[0])] if pin else []
        result.extend(as_dict(row[0]) for row in their_read(rows_statement, session))
        return result

    append, base_append = paired_best_per_call_with_cpu(our_appends, their_appends, appends)
    ours.session("read").append_all([MESSAGE] * appends)
    assert ours.session("read").messages() == their_messages("read") == [MESSAGE] * appends
    read, base_read = paired_best_per_call_with_cpu(
        lambda calls: [ours.session("read").messages() for _ in range(calls)],
        lambda calls: [their_messages("read") for _ in range(calls)], reads)
    return append, base_append, read, base_read


def sqlite_results(directory):
    from tarnwick.memory import SqliteChatHistory

    path = str(pathlib.Path(directory) / "chats.db")
    ours = SqliteChatHistory.open(path, "ours")
    baseline = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    baseline.execute("PRAGMA synchronous = NORMAL")

    def their_append(session):
        baseline.execute(SQLITE_APPEND, (session, stored_form(MESSAGE), now_ms()))

    def their_read(statement, session):
        return baseline.execute(statement, (session,))

    append, base_append, read, base_read = compare(ours, their_append, their_read, SQLITE_PIN, SQLITE_ROWS, 1000, 20)
    return [
        Result("SqliteChatHistory append (WAL file)", "us/call", append[0] / 1e3, "stdlib sqlite3 + json.dumps",
               base_append[0] / 1e3, append[1] / 1e3, base_append[1] / 1e3),
        Result("SqliteChatHistory messages() of 1,000", "us/call", read[0] / 1e3, "stdlib sqlite3 + json.loads",
               base_read[0] / 1e3, read[1] / 1e3, base_read[1] / 1e3),
    ]


def postgres_results():
    import psycopg
    from store_servers import pgbouncer, postgres_server

    with postgres_server() as dsn:
        # Commits that wait for the disk take milliseconds, and their noise
        # would hide what the clients cost: both sides commit without waiting.
        with psycopg.connect(dsn, autocommit=True) as admin:
            admin.execute("ALTER DATABASE postgres SET synchronous_commit = off")
        with psycopg.connect(dsn, autocommit=True) as baseline:
            results = measure_postgres(dsn, baseline)
            results.append(measure_preparing(baseline))
        with pgbouncer(dsn) as pooler, psycopg.connect(pooler.dsn, autocommit=True,
                                                       prepare_threshold=None) as baseline:
            results.append(measure_pooled(pooler.dsn, baseline))
        return results


def measure_preparing(baseline):
    """psycopg's append unprepared beside prepared, the same connection."""
    sessions = iter(range(1_000_000))

    def appends(prepare):
        def run(calls):
            session = f"p{next(sessions)}"
            for _ in range(calls):
                baseline.execute(PG_APPEND, (session, session, stored_form(MESSAGE), now_ms()), prepare=prepare)
        return run

    unnamed, prepared = paired_best_per_call_with_cpu(appends(False), appends(True), 300)
    return Result("psycopg append, unnamed statement (Unix socket)", "us/call", unnamed[0] / 1e3,
                  "psycopg, prepared", prepared[0] / 1e3, unnamed[1] / 1e3, prepared[1] / 1e3)


def measure_pooled(dsn, baseline):
    """Our append through PgBouncer in transaction mode beside psycopg's."""
    from tarnwick.memory import PostgresChatHistory

    ours = PostgresChatHistory.connect(dsn, "pooled")
    our_appends, their_appends = append_runs(
        ours, lambda session: baseline.execute(PG_APPEND, (session, session, stored_form(MESSAGE), now_ms())))
    append, base_append = paired_best_per_call_with_cpu(our_appends, their_appends, 300)
    return Result("PostgresChatHistory append (PgBouncer, transaction mode)", "us/call", append[0] / 1e3,
                  "psycopg unprepared, same pooler", base_append[0] / 1e3, append[1] / 1e3, base_append[1] / 1e3)


def measure_postgres(dsn, baseline):
    from tarnwick.memory import PostgresChatHistory

    ours = PostgresChatHistory.connect(dsn, "ours")

    def their_append(session):
        baseline.execute(PG_APPEND, (session, session, stored_form(MESSAGE), now_ms()), prepare=True)

    def their_read(statement, session):
        return baseline.execute(statement, (session,), prepare=True)

    append, base_append, read, base_read = compare(ours, their_append, their_read, PG_PIN, PG_ROWS, 300, 50)
    return [
        Result("PostgresChatHistory append (Unix socket)", "us/call", append[0] / 1e3, "psycopg, same INSERT",
               base_append[0] / 1e3, append[1] / 1e3, base_append[1] / 1e3),
        Result("PostgresChatHistory messages() of 300", "us/call", read[0] / 1e3, "psycopg + json.loads",
               base_read[0] / 1e3, read[1] / 1e3, base_read[1] / 1e3),
    ]


def run() -> list[Result]:
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-history-") as directory:
        results = sqlite_results(directory)
    return results + postgres_results()
