"""tarnwick.parsers.fix_with_llm and parse_json_with_retry against the fake
OpenAI service: the repair requests on the wire, the number of model calls,
what each call is shown, and the errors of every failure."""
import http.client
import json
import threading
import time

import pytest

from tarnwick.parsers import fix_with_llm, parse_json_with_retry
from tarnwick.providers import OpenAIChat

from chat_fakes import completion, fake, service  # noqa: F401 (fixtures)

SYSTEM = ("You are a strict output formatter. Given a previous output and the parse error it produced, return ONLY "
          "a corrected version. Do not explain, do not apologize, do not wrap in markdown.")


@pytest.fixture
def model(fake):
    return OpenAIChat(api_key="sk-test", model="gpt-test", base_url=fake.url + "/v1")


def user_text(body):
    assert [message["role"] for message in body["messages"]] == ["system", "user"]
    assert body["messages"][0]["content"] == SYSTEM
    return body["messages"][1]["content"]


def test_signatures():
    assert fix_with_llm.__text_signature__ == "(raw, error, instructions, model)"
    assert parse_json_with_retry.__text_signature__ == '(raw, model, schema_hint="", max_retries=1)'


def test_fix_with_llm_sends_one_request_and_returns_the_answer_as_written(fake, model):
    fake.script(completion("```json\n{\"a\": 1}\n```\n"))
    assert fix_with_llm("{a: 1}", "bad key", "", model) == "```json\n{\"a\": 1}\n```\n"
    [body] = fake.bodies()
    # Default options: nothing but the model and the messages.
    assert set(body) <= {"model", "messages", "stream"}
    assert user_text(body) == (
        "The previous output failed to parse:\n\n<error>\nbad key\n</error>\n\nThe previous output was:\n\n"
        "<previous_output>\n{a: 1}\n</previous_output>\n\n"
        "Return ONLY the corrected output. No explanation, no prose, no markdown code fences.")


def test_fix_with_llm_format_block_and_placeholders(fake, model):
    fake.script(completion("ok"))
    fix_with_llm(raw="raw {error}", error="err {raw}", instructions="one line", model=model)
    text = user_text(fake.bodies()[0])
    assert "<error>\nerr raw {error}\n</error>" in text
    assert "<previous_output>\nraw {error}\n</previous_output>\n" in text
    assert text.endswith("</previous_output>\n\nThe correct format is:\n\n<format>\none line\n</format>\n\n"
                         "Return ONLY the corrected output. No explanation, no prose, no markdown code fences.")


def test_fix_with_llm_failures(fake, model):
    fake.script({"status": 503, "body": "busy"})
    with pytest.raises(RuntimeError, match="^provider error: 503 Service Unavailable: busy$"):
        fix_with_llm("x", "y", "z", model)
    with pytest.raises(ValueError, match="^model must be "):
        fix_with_llm("x", "y", "z", object())
    with pytest.raises(TypeError, match="^argument 'error': "):
        fix_with_llm("x", 1, "z", model)
    with pytest.raises(TypeError, match="^argument 'instructions': "):
        fix_with_llm("x", "y", None, object())
    assert len(fake.requests()) == 1


def test_valid_json_never_reaches_the_model(fake, model):
    value = parse_json_with_retry(' \n{"b": 1, "a": [true, null, 2.5]}\t', model)
    assert value == {"a": [True, None, 2.5], "b": 1}
    assert list(value) == ["a", "b"]
    assert parse_json_with_retry('"text"', model) == "text"
    assert fake.requests() == []


def test_no_retries_parses_once_and_still_checks_the_model(fake, model):
    with pytest.raises(ValueError, match="^serialization error: trailing characters at line 1 column 10$"):
        parse_json_with_retry('{"a": 1} x', model, max_retries=0)
    with pytest.raises(ValueError, match="^model must be "):
        parse_json_with_retry("{}", "not a model", max_retries=0)
    assert fake.requests() == []


def test_one_repair_by_default(fake, model):
    fake.script(completion("```json\n{\"a\": 1}\n```"))
    with pytest.raises(ValueError, match="^serialization error: expected value at line 1 column 1$"):
        parse_json_with_retry("{a: 1}", model)
    [body] = fake.bodies()
    text = user_text(body)
    assert "<error>\nserialization error: key must be a string at line 1 column 2\n</error>" in text
    assert "<format>\nvalid JSON (object, array, or scalar)\n</format>" in text


def test_each_repair_sees_the_previous_answer(fake, model):
    fake.script(completion("still bad"), completion("[1,"), completion("nope"))
    with pytest.raises(ValueError) as raised:
        parse_json_with_retry("{oops", model, schema_hint='{"type": "array"}', max_retries=3)
    assert str(raised.value) == "serialization error: expected ident at line 1 column 2"
    bodies = fake.bodies()
    assert len(bodies) == 3
    shown = [("{oops", "key must be a string at line 1 column 2"), ("still bad", "expected value at line 1 column 1"),
             ("[1,", "EOF while parsing a value at line 1 column 3")]
    for body, (previous, error) in zip(bodies, shown):
        text = user_text(body)
        assert f"<previous_output>\n{previous}\n</previous_output>" in text
        assert f"<error>\nserialization error: {error}\n</error>" in text
        assert '<format>\nvalid JSON matching this schema: {"type": "array"}\n</format>' in text


def test_repaired_answer_is_returned(fake, model):
    fake.script(completion(' {"z": 1, "a": {"y": 2, "b": 3}} '))
    value = parse_json_with_retry("z=1", model, max_retries=5)
    assert value == {"a": {"b": 3, "y": 2}, "z": 1}
    assert list(value) == ["a", "z"] and list(value["a"]) == ["b", "y"]
    assert len(fake.requests()) == 1


def test_a_failed_repair_call_ends_the_attempts(fake, model):
    fake.script({"status": 401, "body": "bad key"})
    with pytest.raises(ValueError, match="^provider error: 401 Unauthorized: bad key$"):
        parse_json_with_retry("nope", model, max_retries=4)
    assert len(fake.requests()) == 1


def test_argument_errors(model):
    with pytest.raises(TypeError, match="^argument 'raw': "):
        parse_json_with_retry(b"{}", model)
    with pytest.raises(TypeError, match="^argument 'schema_hint': "):
        parse_json_with_retry("{}", model, schema_hint=None)
    with pytest.raises(TypeError):
        parse_json_with_retry("{}", model, max_retries="1")
    with pytest.raises(OverflowError):
        parse_json_with_retry("{}", model, max_retries=-1)
    with pytest.raises(OverflowError):
        parse_json_with_retry("{}", model, max_retries=2 ** 64)
    assert parse_json_with_retry("{}", model, max_retries=2 ** 64 - 1) == {}


def test_other_threads_run_while_the_model_works(fake, model):
    # The fake answers only once two requests are in flight together: the
    # second comes from another Python thread, which can send it only while
    # the repair call waits with the interpreter lock released.
    together = {"gather": {"name": "both", "count": 2}}
    fake.script({**completion('{"ok": true}'), **together}, {**completion('{"ok": true}'), **together})
    statuses = []

    def other_request():
        # Sent only once the repair request has reached the fake.
        for _ in range(3000):
            if fake.requests():
                break
            time.sleep(0.01)
        connection = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=30)
        connection.request("POST", "/v1/chat/completions", body=json.dumps({"model": "x", "messages": []}))
        statuses.append(connection.getresponse().status)
        connection.close()

    other = threading.Thread(target=other_request)
    other.start()
    try:
        assert parse_json_with_retry("nope", model) == {"ok": True}
    finally:
        other.join()
    assert statuses == [200]
