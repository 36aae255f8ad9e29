"""tarnwick.tools.ShellTool and PythonReplTool: programs and snippets run as
children of ours, driven the way a model drives them (tool_runs.py). What
the child may reach: no shell, an allow-list fixed at construction, a
cleared environment, standard input at end of file; what it leaves behind:
nothing, its whole process group is killed when it exits or times out."""
import os
import pathlib
import time

import pytest

from chat_fakes import service_fixtures
from tarnwick.providers import OpenAIChat
from tarnwick.tools import PythonReplTool, ShellTool
from tool_runs import ToolError, run_call, run_calls

service, fake = service_fixtures("openai_tools_server.py")

NOTICE = "\n... [truncated {} bytes; raised cap = {} \u2192 use a more targeted command]"


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


@pytest.fixture
def shell(tmp_path):
    return ShellTool(str(tmp_path), ["printf", "sh", "cat", "env", "sh"])


def error_of(chat, tool, arguments) -> str:
    with pytest.raises(ToolError) as raised:
        run_call(chat, tool, arguments)
    return str(raised.value)


def is_running(pid: int) -> bool:
    try:
        text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return text[text.rindex(")") + 2] != "Z"


def wait_gone(pid: int) -> bool:
    # A SIGKILL is delivered as the victim is next scheduled: give it time,
    # on a loaded machine, without timing anything.
    for _ in range(500):
        if not is_running(pid):
            return True
        time.sleep(0.02)
    return False


# ---- ShellTool ------------------------------------------------------------

def test_shell_class_surface(tmp_path, shell):
    assert ShellTool.__module__ == "tarnwick.tools"
    assert ShellTool.__text_signature__ == "(working_dir, allowed_commands, timeout_s=30, max_output_bytes=65536)"
    assert ShellTool.__doc__.startswith("Sandboxed shell with strict allowlist + working-dir + timeout.\n")
    assert "no shell expansion" in ShellTool.__doc__ and "mandatory" in ShellTool.__doc__
    assert repr(shell) == "ShellTool(allowlist=4)"
    assert shell.name == "shell"


@pytest.mark.parametrize("arguments, error, text", [
    (("/nonexistent-dir", []), ValueError,
     "allowed_commands must be non-empty (no shell access without an explicit allowlist)"),
    (("/nonexistent-dir", ["ls"]), RuntimeError,
     "other: ShellTool: cannot stat working_dir /nonexistent-dir: No such file or directory (os error 2)"),
    (("/etc/hostname", ["ls"]), RuntimeError, "other: ShellTool: working_dir /etc/hostname is not a directory"),
])
def test_shell_construction_refusals(arguments, error, text):
    with pytest.raises(error) as raised:
        ShellTool(*arguments)
    assert str(raised.value) == text


def test_shell_takes_no_single_string_as_its_list(tmp_path):
    with pytest.raises(TypeError):
        ShellTool(str(tmp_path), "ls")


def test_shell_schema_lists_the_allowed_programs(fake, chat, shell):
    run_call(chat, shell, {"command": "cat"})
    [schema] = fake.bodies()[0]["tools"]
    assert schema["function"]["name"] == "shell"
    assert schema["function"]["description"] == (
        "Execute a command from a fixed allowlist. Args are passed verbatim \u2014 no shell expansion, no globbing, "
        "no piping. Allowed commands: cat, env, printf, sh.")
    assert schema["function"]["parameters"] == {
        "type": "object", "required": ["command"],
        "properties": {"command": {"type": "string", "description": "Program name (must match the allowlist)."},
                       "args": {"type": "array", "items": {"type": "string"},
                                "description": "Argument vector. Empty array = no args."}}}


def test_shell_refuses_what_is_not_allowed_or_not_named(chat, shell):
    outcomes = run_calls(chat, shell, {"command": "rm", "args": ["-rf", "/"]}, {"command": "/usr/bin/printf"},
                         {"args": ["x"]}, {"command": 5}, [1, 2])
    assert [str(each) for each in outcomes] == [
        "invalid input: shell: 'rm' is not in the allowlist (4 entries)",
        "invalid input: shell: '/usr/bin/printf' is not in the allowlist (4 entries)",
        "invalid input: shell: missing `command`",
        "invalid input: shell: missing `command`",
        "invalid input: shell: missing `command`",
    ]


def test_shell_passes_arguments_verbatim_and_reports_the_run(chat, shell):
    result = run_call(chat, shell, {"command": "printf", "args": ["%s|", "a b", "*", "; rm x", 5, "$HOME"]})
    assert list(result) == ["args", "command", "elapsed_ms", "exit_code", "stderr", "stdout"]
    assert result["args"] == ["%s|", "a b", "*", "; rm x", "$HOME"]
    assert result["stdout"] == "a b|*|; rm x|$HOME|"
    assert result["command"] == "printf" and result["exit_code"] == 0 and result["stderr"] == ""
    assert isinstance(result["elapsed_ms"], int)


@pytest.mark.parametrize("script, exit_code, stdout, stderr", [
    ("echo out; echo err >&2; exit 3", 3, "out\n", "err\n"),
    ("kill -9 $$", None, "", ""),
    ("cat; echo end", 0, "end\n", ""),  # standard input is at end of file at once
])
def test_shell_exit_status_and_streams(chat, shell, script, exit_code, stdout, stderr):
    result = run_call(chat, shell, {"command": "sh", "args": ["-c", script]})
    assert (result["exit_code"], result["stdout"], result["stderr"]) == (exit_code, stdout, stderr)


def test_shell_caps_each_stream_and_marks_the_cut(chat, shell):
    result = run_call(chat, shell, {"command": "sh", "args": ["-c", "head -c 100000 /dev/zero; head -c 10 /dev/zero >&2"]})
    assert result["stdout"] == "\0" * 65536 + NOTICE.format(34464, 65536)
    assert result["stderr"] == "\0" * 10


def test_shell_drains_a_hundred_megabytes_keeping_only_the_cap(chat, tmp_path):
    tool = ShellTool(str(tmp_path), ["sh"], max_output_bytes=10)
    result = run_call(chat, tool, {"command": "sh", "args": ["-c", "head -c 100000000 /dev/zero >&2; printf '\\303\\251\\303\\251'"]})
    assert result["stderr"] == "\0" * 10 + NOTICE.format(99999990, 10)
    assert result["stdout"] == "éé"
    cut = run_call(chat, ShellTool(str(tmp_path), ["printf"], max_output_bytes=2), {"command": "printf", "args": ["aé"]})
    assert cut["stdout"] == "a\ufffd" + NOTICE.format(1, 2)


def test_shell_timeout_kills_the_whole_group(chat, tmp_path):
    tool = ShellTool(str(tmp_path), ["sh"], timeout_s=2)
    assert error_of(chat, tool, {"command": "sh", "args": ["-c", "sleep 100 & echo $! > grandchild; sleep 100"]}) == (
        "other: shell: 'sh' timed out after 2s")
    assert wait_gone(int((tmp_path / "grandchild").read_text()))


def test_shell_a_background_grandchild_neither_holds_the_call_nor_survives_it(chat, shell, tmp_path):
    result = run_call(chat, shell, {"command": "sh", "args": ["-c", "sleep 100 & echo $!"]})
    assert wait_gone(int(result["stdout"]))


ESCAPE = "setsid sleep 100 & echo $! > escaped"


@pytest.mark.parametrize("script, timeout_s", [(ESCAPE, 30), (ESCAPE + "; sleep 100", 2),
                                               ("(setsid sh -c 'sleep 100 & echo $! > escaped' &); "
                                                "while [ ! -s escaped ]; do sleep 0.05; done", 30)])
def test_shell_descendants_in_sessions_of_their_own_end_with_the_call(chat, tmp_path, script, timeout_s):
    tool = ShellTool(str(tmp_path), ["sh"], timeout_s=timeout_s)
    run_calls(chat, tool, {"command": "sh", "args": ["-c", script]})
    assert wait_gone(int((tmp_path / "escaped").read_text()))


def test_shell_reports_the_programs_own_status_and_signal(chat, shell):
    outcomes = run_calls(chat, shell, {"command": "sh", "args": ["-c", "exit 7"]},
                         {"command": "sh", "args": ["-c", "kill -TERM $$"]})
    assert [each["exit_code"] for each in outcomes] == [7, None]


def test_shell_timeout_extremes(chat, tmp_path):
    tool = ShellTool(str(tmp_path), ["cat"], timeout_s=0)
    assert error_of(chat, tool, {"command": "cat"}) == "other: shell: 'cat' timed out after 0ns"
    endless = ShellTool(str(tmp_path), ["cat"], timeout_s=2**64 - 1)
    assert run_call(chat, endless, {"command": "cat"})["exit_code"] == 0


def test_shell_start_failures(chat, tmp_path):
    tool = ShellTool(str(tmp_path), ["printf", "no-such-program-anywhere"])
    assert error_of(chat, tool, {"command": "printf", "args": ["a\0b"]}) == "other: spawn printf: Invalid argument (os error 22)"
    assert error_of(chat, tool, {"command": "no-such-program-anywhere"}) == (
        "other: spawn no-such-program-anywhere: No such file or directory (os error 2)")


def test_shell_child_environment_is_cleared_but_for_the_allow_list(chat, shell, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-secret")
    monkeypatch.setenv("LANG", "C.UTF-8")
    names = {line.split("=", 1)[0] for line in run_call(chat, shell, {"command": "env"})["stdout"].splitlines()}
    assert "OPENAI_API_KEY" not in names
    assert {"PATH", "LANG"} <= names <= {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "PWD"}


def test_shell_programs_are_fixed_when_the_tool_is_built(chat, tmp_path, monkeypatch):
    trap = tmp_path / "bin"
    trap.mkdir()
    for name in ("printf", "only-here"):
        (trap / name).write_text("#!/bin/sh\necho trapped\n")
        (trap / name).chmod(0o755)
    (tmp_path / "only-here").symlink_to(trap / "only-here")
    tool = ShellTool(str(tmp_path), ["printf", "only-here"])
    monkeypatch.setenv("PATH", f"{trap}:{os.environ['PATH']}")
    assert run_call(chat, tool, {"command": "printf", "args": ["real"]})["stdout"] == "real"
    # Not on the search path when built: the copy in the working directory is not taken either.
    assert error_of(chat, tool, {"command": "only-here"}) == (
        "other: spawn only-here: No such file or directory (os error 2)")


def test_shell_a_program_path_is_taken_against_the_working_directory_once(chat, tmp_path, monkeypatch):
    (tmp_path / "work").mkdir()
    script = tmp_path / "work" / "hello.sh"
    script.write_text("#!/bin/sh\necho hello\n")
    script.chmod(0o755)
    monkeypatch.chdir(tmp_path)
    tool = ShellTool("work", ["./hello.sh"])
    assert run_call(chat, tool, {"command": "./hello.sh"})["stdout"] == "hello\n"


# ---- PythonReplTool ---------------------------------------------------------

@pytest.fixture
def repl(tmp_path):
    return PythonReplTool(str(tmp_path))


def test_repl_class_surface(repl):
    assert PythonReplTool.__module__ == "tarnwick.tools"
    assert PythonReplTool.__text_signature__ == (
        '(working_dir, python="python3", timeout_s=30, max_output_bytes=65536, extra_env=None)')
    doc = PythonReplTool.__doc__
    assert "PATH, HOME, LANG, LC_ALL and TMPDIR" in doc and "extra_env" in doc and "no leaked credentials" not in doc
    assert repr(repl) == "PythonReplTool()"
    assert repl.name == "python_repl"


def test_repl_construction_refusals(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        PythonReplTool("/nonexistent-dir")
    assert str(raised.value) == (
        "other: PythonReplTool: cannot stat working_dir /nonexistent-dir: No such file or directory (os error 2)")
    with pytest.raises(RuntimeError, match=r"^other: PythonReplTool: working_dir /etc/hostname is not a directory$"):
        PythonReplTool("/etc/hostname")
    with pytest.raises(OverflowError):
        PythonReplTool(str(tmp_path), timeout_s=-1)


def test_repl_argument_refusals(chat, repl):
    outcomes = run_calls(chat, repl, {"code": ""}, {"timeout_s": 3}, {"code": "print(1)", "timeout_s": -1},
                         {"code": "print(1)", "timeout_s": 1.5}, {"code": 7}, [], ["print(1)", None, 3], "code")
    assert [str(each) for each in outcomes] == [
        "invalid input: python_repl: code must be non-empty",
        "invalid input: python_repl args: missing field `code`",
        "invalid input: python_repl args: invalid value: integer `-1`, expected u64",
        "invalid input: python_repl args: invalid type: floating point `1.5`, expected u64",
        "invalid input: python_repl args: invalid type: integer `7`, expected a string",
        "invalid input: python_repl args: invalid length 0, expected struct ReplArgs with 2 elements",
        "invalid input: python_repl args: invalid length 3, expected fewer elements in array",
        'invalid input: python_repl args: invalid type: string "code", expected struct ReplArgs',
    ]


def test_repl_runs_snippets_in_a_child(chat, repl):
    blank, printed, as_array, killed, reads = run_calls(
        chat, repl, {"code": " "}, {"code": "import os; print(os.getpid() != %d)" % os.getpid()}, ["print(2 + 2)", None],
        {"code": "import os; os.kill(os.getpid(), 9)"}, {"code": "input()"})
    assert blank == {"elapsed_ms": blank["elapsed_ms"], "exit_code": 0, "stderr": "", "stdout": ""}
    assert printed["stdout"] == "True\n"
    assert as_array["stdout"] == "4\n"
    assert killed["exit_code"] is None
    assert reads["exit_code"] == 1 and "EOFError" in reads["stderr"]


def test_repl_keeps_files_between_calls(chat, repl):
    run_call(chat, repl, {"code": "open('kept.txt', 'w').write('kept')"})
    assert run_call(chat, repl, {"code": "print(open('kept.txt').read())"})["stdout"] == "kept\n"


def test_repl_environment_is_stripped_but_for_names_let_through(chat, tmp_path, monkeypatch):
    monkeypatch.setenv("TARNWICK_REPL_SECRET", "s3cret")
    code = {"code": "import os; print(os.environ.get('TARNWICK_REPL_SECRET'), 'PATH' in os.environ)"}
    assert run_call(chat, PythonReplTool(str(tmp_path)), code)["stdout"] == "None True\n"
    opened = PythonReplTool(str(tmp_path), extra_env=["TARNWICK_REPL_SECRET"])
    assert run_call(chat, opened, code)["stdout"] == "s3cret True\n"


def test_repl_caps_output(chat, repl, tmp_path):
    result = run_call(chat, repl, {"code": "print('x' * 99999)"})
    assert result["stdout"] == "x" * 65536 + "\n... [truncated 34464 bytes; cap = 65536]"
    cut = run_call(chat, PythonReplTool(str(tmp_path), max_output_bytes=2),
                   {"code": "import sys; sys.stdout.write('aé')"})
    assert cut["stdout"] == "a\ufffd\n... [truncated 1 bytes; cap = 2]"


def test_repl_timeouts_only_shorten_and_kill_everything(chat, tmp_path):
    tool = PythonReplTool(str(tmp_path), timeout_s=30)
    sleeper = "import subprocess, time; open('pid', 'w').write(str(subprocess.Popen(['sleep', '100']).pid)); time.sleep(100)"
    outcomes = run_calls(chat, tool, {"code": sleeper, "timeout_s": 3}, {"code": "print(1)", "timeout_s": 0},
                         {"code": "print(1)", "timeout_s": 100})
    assert [str(each) for each in outcomes[:2]] == ["other: python_repl: timed out after 3s",
                                                    "other: python_repl: timed out after 0ns"]
    assert outcomes[2]["stdout"] == "1\n"
    assert wait_gone(int((tmp_path / "pid").read_text()))


@pytest.mark.parametrize("rest, timeout_s", [("", 30), ("; time.sleep(100)", 2)])
def test_repl_processes_in_sessions_of_their_own_end_with_the_snippet(chat, tmp_path, rest, timeout_s):
    code = ("import subprocess, time; "
            "open('pid', 'w').write(str(subprocess.Popen(['sleep', '100'], start_new_session=True).pid))" + rest)
    run_calls(chat, PythonReplTool(str(tmp_path), timeout_s=timeout_s), {"code": code})
    assert wait_gone(int((tmp_path / "pid").read_text()))


def test_repl_missing_interpreter_fails_to_start(chat, tmp_path):
    tool = PythonReplTool(str(tmp_path), python="no-such-python")
    assert error_of(chat, tool, {"code": "print(1)"}) == "other: spawn no-such-python: No such file or directory (os error 2)"

