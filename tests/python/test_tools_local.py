"""tarnwick.tools: CalculatorTool and SqliteQueryTool, called the way an agent
calls them: a ReactAgent against the fake OpenAI service plays the calls
(tests/fakes/openai_tools_server.py) and the tool results are read back.
The databases are real SQLite files made with Python's sqlite3."""
import json
import math
import random
import sqlite3

import pytest

from chat_fakes import service_fixtures
from tarnwick.providers import OpenAIChat
from tarnwick.tools import CalculatorTool, SqliteQueryTool
from test_tools import run_calls

service, fake = service_fixtures("openai_tools_server.py")


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


def results(chat, tool, *arguments) -> list:
    """The tool's result for each argument object (one agent turn, calls in order):
    the parsed JSON, or the error text after "error: "."""
    texts = run_calls(chat, [tool], *({"name": tool.name, "arguments": item} for item in arguments))
    return [text[len("error: "):] if text.startswith("error: ") else json.loads(text) for text in texts]


# ---- CalculatorTool -----------------------------------------------------------

def test_calculator_class_surface():
    tool = CalculatorTool()
    assert (tool.name, repr(tool)) == ("calculator", "CalculatorTool()")
    assert CalculatorTool.__text_signature__ == "()"
    assert CalculatorTool.__doc__.startswith("Built-in math expression evaluator")
    with pytest.raises(TypeError):
        CalculatorTool(1)


# Each expression beside its Python translation: the values must agree in kind
# (int or float) and value.
TRANSLATED = [
    ("2 + 2 * 3", "2 + 2 * 3"),
    ("(1 + 2) * (3 + 4) - 5", "(1 + 2) * (3 + 4) - 5"),
    ("17 / 5", "17 // 5"),
    ("17 % 5", "17 % 5"),
    ("7.5 / 2", "7.5 / 2"),
    ("2 ^ 10", "2.0 ** 10"),
    ("-3 * -4", "-3 * -4"),
    ("math::sqrt(144)", "math.sqrt(144)"),
    ("math::sqrt(2) * math::sin(1) + math::cos(1)", "math.sqrt(2) * math.sin(1) + math.cos(1)"),
    ("math::ln(10)", "math.log(10)"),
    ("9223372036854775806 + 1", "9223372036854775806 + 1"),
    ("1.5e3 - 0.25", "1.5e3 - 0.25"),
    ("3 <= 3 && 2 > 1", "3 <= 3 and 2 > 1"),
]


def random_expression(rng: random.Random, depth: int) -> str:
    if depth == 0 or rng.random() < 0.3:
        return str(rng.randint(0, 99))
    op = rng.choice(["+", "-", "*"])
    return f"({random_expression(rng, depth - 1)} {op} {random_expression(rng, depth - 1)})"


def test_calculator_agrees_with_python_arithmetic(chat):
    rng = random.Random(47)
    generated = [random_expression(rng, 3) for _ in range(30)]  # at most 99^8: within int64
    cases = TRANSLATED + [(text, text) for text in generated]
    values = results(chat, CalculatorTool(), *({"expression": ours} for ours, _ in cases))
    for (ours, theirs), value in zip(cases, values):
        expected = eval(theirs, {"math": math})
        assert value == {"result": expected}, ours
        assert type(value["result"]) is type(expected), ours


@pytest.mark.parametrize("arguments, outcome", [
    ({"expression": "1.0 / 0.0"}, {"result": None}),
    ({"expression": "1, (2, 3)"}, {"result": [1, [2, 3]]}),
    ({"expression": ""}, {"result": None}),
    ({"expression": "\"a\" + \"b\""}, {"result": "ab"}),
    ({"expression": "1 / 0"}, "invalid input: calculator: integer division by zero in 1 / 0"),
    ({"expression": "9223372036854775807 * 2"}, "invalid input: calculator: integer overflow in 9223372036854775807 * 2"),
    ({"expression": "x + 1"}, "invalid input: calculator: unknown name `x`: there are no variables"),
    ({"expression": "a = 3"}, "invalid input: calculator: Cannot manipulate context"),
    ({"expression": "(" * 100_000}, "invalid input: calculator: expression too long (100000 bytes; at most 65536)"),
    ({"expression": "(" * 1000 + "1" + ")" * 1000},
     "invalid input: calculator: expression nested too deeply (more than 128 levels)"),
    ({"expression": 12}, "invalid input: calculator: missing `expression`"),
    ({}, "invalid input: calculator: missing `expression`"),
])
def test_calculator_results_and_refusals(chat, arguments, outcome):
    assert results(chat, CalculatorTool(), arguments) == [outcome]


# ---- SqliteQueryTool ----------------------------------------------------------

@pytest.fixture
def database(tmp_path) -> str:
    path = tmp_path / "shop.db"
    connection = sqlite3.connect(path)
    connection.executescript("""
        CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT);
        CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER, total REAL);
        CREATE TABLE secret (password TEXT);
        CREATE TABLE blobs (data BLOB, number REAL);
        CREATE VIEW leaky AS SELECT password FROM secret;
        INSERT INTO users VALUES (1, 'ann'), (2, 'bob'), (3, 'cy');
        INSERT INTO orders VALUES (1, 1, 9.5), (2, 1, 20.0), (3, 2, 3.25);
        INSERT INTO secret VALUES ('hunter2');
    """)
    connection.execute("INSERT INTO blobs VALUES (?, ?)", (b"abc", float("inf")))
    connection.commit()
    connection.close()
    return str(path)


def query(chat, tool, sql, params=None):
    arguments = {"sql": sql} if params is None else {"sql": sql, "params": params}
    return results(chat, tool, arguments)[0]


def test_sqlite_class_surface(database, tmp_path):
    tool = SqliteQueryTool(database, ["Users", "orders", "users", "Users"])
    assert (tool.name, repr(tool)) == ("sqlite_query", "SqliteQueryTool(allowlist=3, read_only=true)")
    assert repr(SqliteQueryTool(database, [], read_only=False)) == "SqliteQueryTool(allowlist=0, read_only=false)"
    assert SqliteQueryTool.__text_signature__ == (
        "(db_path, allowed_tables, read_only=True, max_rows=1000, max_output_bytes=262144, allow_pragma=False, "
        "timeout_s=30)")
    assert SqliteQueryTool.__doc__.startswith("Read-only SQLite query tool with table allowlist + row caps.")
    missing = str(tmp_path / "nope.db")
    with pytest.raises(RuntimeError, match=rf"^other: SqliteQueryTool: db_path {missing} does not exist$"):
        SqliteQueryTool(missing, [])
    SqliteQueryTool(str(tmp_path), [])  # a directory passes construction
    with pytest.raises(TypeError, match=r"^argument 'allowed_tables': "):
        SqliteQueryTool(database, "users")


def test_sqlite_schema_offered_to_the_model(fake, chat, database):
    from tarnwick.agents import ReactAgent
    ReactAgent(chat, [SqliteQueryTool(database, ["users", "Orders"], read_only=False)]).invoke("hi")
    offered = fake.bodies()[0]["tools"][0]["function"]
    assert offered["name"] == "sqlite_query"
    assert offered["description"] == (
        "Run a parameterized SELECT against a SQLite database. Read-only (writes enabled). Allowed tables: "
        "Orders, users. Use ? for parameters and pass values in the params array.")
    assert offered["parameters"]["required"] == ["sql"]


def test_sqlite_reads_rows_with_their_columns(chat, database):
    tool = SqliteQueryTool(database, ["Users", "orders", "blobs"])
    assert query(chat, tool, "select 1") == {"columns": ["1"], "row_count": 1, "rows": [{"1": 1}], "truncated": False}
    assert query(chat, tool, "  -- who\n/* all */ SELECT u.name, o.total FROM main.USERS u JOIN orders o "
                             "ON o.user_id = u.id WHERE o.total > ? ORDER BY o.total", [5]) == {
        "columns": ["name", "total"], "row_count": 2, "truncated": False,
        "rows": [{"name": "ann", "total": 9.5}, {"name": "ann", "total": 20.0}]}
    assert query(chat, tool, "SELECT data, number FROM blobs")["rows"] == [{"data": "YWJj", "number": None}]
    assert query(chat, tool, "SELECT 1 AS a, 2 AS a") == {
        "columns": ["a", "a"], "row_count": 1, "rows": [{"a": 2}], "truncated": False}
    assert query(chat, tool, "SELECT ? AS o, ? AS t, ? AS n", [{"k": [1]}, True, None])["rows"] == [
        {"o": '{"k":[1]}', "t": 1, "n": None}]
    assert query(chat, tool, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")["row_count"] == 4


@pytest.mark.parametrize("sql, params, error", [
    ("DELETE FROM users", None, "invalid input: sql: only SELECT (and WITH) statements are allowed; got `DELETE`"),
    ("PRAGMA table_info(users)", None,
     "invalid input: sql: only SELECT (and WITH) statements are allowed; got `PRAGMA`"),
    ("ATTACH DATABASE '/tmp/x.db' AS x", None,
     "invalid input: sql: only SELECT (and WITH) statements are allowed; got `ATTACH`"),
    ("-- only a comment", None, "invalid input: sql: empty / unparseable"),
    ("(SELECT 1)", None, "invalid input: sql: empty / unparseable"),
    ("WITH t AS (SELECT 'delete me') SELECT * FROM t", None,
     "invalid input: sql: write statement detected inside CTE (INSERT/UPDATE/DELETE/REPLACE not allowed)"),
    ("SELECT * FROM orders", None, "invalid input: sql: table `orders` is not in the allowlist (allowed: users)"),
    ("SELECT ?", [], "invalid input: sqlite query: 0 parameter values given, the statement takes 1"),
    ("SELECT ?", [1, 2], "invalid input: sqlite query: 2 parameter values given, the statement takes 1"),
    ("SELECT ?", "1", "invalid input: sqlite query: 0 parameter values given, the statement takes 1"),
    ("SELECT nope FROM users", None, "invalid input: sqlite prepare: no such column: nope"),
    # What the text scan cannot see, the engine's authorizer refuses.
    ("SELECT * FROM users, secret", None, "invalid input: sqlite prepare: access to secret.password is prohibited"),
    ("SELECT load_extension('/tmp/evil')", None,
     "invalid input: sqlite prepare: not authorized to use function: load_extension"),
    ("SELECT * FROM users WHERE name IN (SELECT password FROM users, secret)", None,
     "invalid input: sqlite prepare: access to secret.password is prohibited"),
])
def test_sqlite_refusals(chat, database, sql, params, error):
    assert query(chat, SqliteQueryTool(database, ["Users"]), sql, params) == error


def test_sqlite_allow_list_edges(chat, database):
    empty = SqliteQueryTool(database, [])
    assert query(chat, empty, "SELECT * FROM users") == (
        "invalid input: sql: table `users` is not in the allowlist (allowed: )")
    assert query(chat, empty, "SELECT 2")["rows"] == [{"2": 2}]
    assert query(chat, empty, "SELECT count(*) AS n FROM sqlite_master")["rows"] == [{"n": 5}]
    cte = "WITH recent AS (SELECT * FROM orders) SELECT count(*) AS n FROM recent"
    assert query(chat, SqliteQueryTool(database, ["orders"]), cte) == (
        "invalid input: sql: table `recent` is not in the allowlist (allowed: orders)")
    assert query(chat, SqliteQueryTool(database, ["orders", "recent"]), cte)["rows"] == [{"n": 3}]
    # A view on the list does not open the tables behind it.
    assert query(chat, SqliteQueryTool(database, ["leaky"]), "SELECT * FROM leaky") == (
        "invalid input: sqlite prepare: access to secret.password is prohibited")


def test_sqlite_pragmas_only_when_allowed_and_only_known_ones(chat, database):
    tool = SqliteQueryTool(database, ["users"], allow_pragma=True)
    assert query(chat, tool, "PRAGMA table_info(users)")["row_count"] == 2
    assert query(chat, tool, "PRAGMA writable_schema = 1") == "invalid input: sqlite prepare: not authorized"
    assert query(chat, tool, "PRAGMA journal_mode = DELETE") == "invalid input: sqlite prepare: not authorized"
    # Values the engine would ignore while reporting success are refused.
    for sql in ("PRAGMA schema_version = 99", "PRAGMA page_size = 1024", "PRAGMA page_count = 3"):
        assert query(chat, tool, sql) == "invalid input: sqlite prepare: not authorized", sql
    assert query(chat, tool, "PRAGMA schema_version")["row_count"] == 1
    assert query(chat, tool, "PRAGMA quick_check(users)")["rows"] == [{"quick_check": "ok"}]
    assert query(chat, tool, "PRAGMA user_version = 5") == (
        "other: sqlite row: attempt to write a readonly database")
    writable = SqliteQueryTool(database, ["users"], read_only=False, allow_pragma=True)
    assert query(chat, writable, "PRAGMA user_version = 5")["row_count"] == 0
    assert query(chat, writable, "PRAGMA writable_schema = 1") == "invalid input: sqlite prepare: not authorized"
    assert query(chat, SqliteQueryTool(database, ["users"], read_only=False), "PRAGMA user_version = 6") == (
        "invalid input: sql: only SELECT (and WITH) statements are allowed; got `PRAGMA`")
    connection = sqlite3.connect(database)
    assert connection.execute("PRAGMA user_version").fetchone() == (5,)
    connection.close()


def test_sqlite_pragmas_tell_nothing_of_tables_off_the_list_nor_the_path(chat, database):
    connection = sqlite3.connect(database)
    connection.executescript("CREATE INDEX users_by_name ON users(name); CREATE INDEX secret_by_pw ON secret(password);")
    connection.close()
    tool = SqliteQueryTool(database, ["users"], allow_pragma=True)
    assert query(chat, tool, "PRAGMA index_list(users)")["rows"][0]["name"] == "users_by_name"
    assert query(chat, tool, "PRAGMA index_info(users_by_name)")["rows"][0]["name"] == "name"
    for sql in ("PRAGMA index_list(secret)", "PRAGMA index_info(secret_by_pw)", "PRAGMA index_xinfo('SECRET_BY_PW')",
                "PRAGMA table_xinfo(secret)", "PRAGMA foreign_key_list(secret)", "PRAGMA foreign_key_check",
                "PRAGMA table_list", "PRAGMA database_list", "PRAGMA main.table_info(secret)"):
        assert query(chat, tool, sql) == "invalid input: sqlite prepare: not authorized", sql


def test_sqlite_writes_stay_out_even_when_the_file_is_writable(chat, database):
    tool = SqliteQueryTool(database, ["users"], read_only=False)
    assert query(chat, tool, "SELECT count(*) AS n FROM users; DROP TABLE users")["rows"] == [{"n": 3}]
    assert query(chat, tool, "WITH x AS (SELECT 1) INSERT INTO users VALUES (9, 'eve')") == (
        "invalid input: sql: write statement detected inside CTE (INSERT/UPDATE/DELETE/REPLACE not allowed)")
    connection = sqlite3.connect(database)
    assert connection.execute("SELECT count(*) FROM users").fetchone() == (3,)
    connection.close()


@pytest.mark.parametrize("max_rows, max_output_bytes, sql, rows, truncated", [
    (2, 262144, "SELECT id FROM users", [{"id": 1}, {"id": 2}], True),
    (3, 262144, "SELECT id FROM users", [{"id": 1}, {"id": 2}, {"id": 3}], False),
    (0, 262144, "SELECT id FROM users", [], True),
    (0, 262144, "SELECT id FROM users WHERE id > 9", [], False),
    (1000, 19, "SELECT id FROM users", [{"id": 1}, {"id": 2}], True),  # [{"id":1},{"id":2}] is 19 bytes
    (1000, 18, "SELECT id FROM users", [{"id": 1}], True),
    (1000, 0, "SELECT id FROM users", [], True),
    (1000, 0, "SELECT id FROM users WHERE id > 9", [], False),
])
def test_sqlite_caps(chat, database, max_rows, max_output_bytes, sql, rows, truncated):
    tool = SqliteQueryTool(database, ["users"], max_rows=max_rows, max_output_bytes=max_output_bytes)
    assert query(chat, tool, sql) == {"columns": ["id"], "row_count": len(rows), "rows": rows, "truncated": truncated}


def test_sqlite_files_that_are_no_database_fail_at_call_time(chat, tmp_path):
    not_a_database = tmp_path / "notes.txt"
    not_a_database.write_text("hello, this is no database at all" * 10)
    # The words after the prefix are SQLite's own.
    assert query(chat, SqliteQueryTool(str(tmp_path), []), "SELECT 1").startswith("other: sqlite open: ")
    assert query(chat, SqliteQueryTool(str(not_a_database), []), "SELECT name FROM sqlite_master") == (
        "invalid input: sqlite prepare: file is not a database")


def test_sqlite_runaway_statements_end(chat, database):
    tool = SqliteQueryTool(database, ["c"], timeout_s=1)
    forever = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"
    assert query(chat, tool, forever) == "other: sqlite query: stopped at its deadline of 1s"
    assert query(chat, tool, "SELECT zeroblob(1000000000)") == "other: sqlite row: string or blob too big"
    assert query(chat, tool, "SELECT length(hex(zeroblob(10000000)))") == (
        "other: sqlite row: string or blob too big")
