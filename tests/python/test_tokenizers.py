"""tarnwick.tokenizers: counting and trimming from Python. A model name the
tables do not know counts one token per four bytes, which makes the sums
below easy to follow."""
import sys

import pytest

import tarnwick
import tarnwick.tokenizers as tokenizers
from tarnwick.tokenizers import count_message_tokens, count_tokens, trim_messages

UNKNOWN = "some-local-model"


def _raises(call, exception, message):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception and str(caught.value) == message


def msg(role, content):
    return {"role": role, "content": content}


def test_module_surface():
    assert tokenizers.__all__ == ["count_tokens", "count_message_tokens", "trim_messages"]
    assert sys.modules["tarnwick.tokenizers"] is tokenizers and tarnwick.tokenizers is tokenizers
    assert count_tokens.__text_signature__ == "(model, text)"
    assert count_message_tokens.__text_signature__ == "(model, messages)"
    assert trim_messages.__text_signature__ == "(model, messages, max_tokens)"
    assert count_tokens.__doc__.startswith("Count tokens for `text` under `model`.")
    assert trim_messages.__doc__ == ("Drop oldest non-system messages until under `max_tokens`. Always keeps\n"
                                     "system messages + the last message. Returns the trimmed list of dicts.")


def test_byte_estimate_for_unknown_models():
    assert [count_tokens(UNKNOWN, text) for text in ("", "abcd", "abcde", "é")] == [0, 1, 2, 1]
    assert count_message_tokens(UNKNOWN, []) == 2
    assert count_message_tokens(model=UNKNOWN, messages=[msg("user", "abcd")]) == 7


def test_known_encodings():
    assert count_tokens("gpt-4o", "hello world") == 2
    assert count_tokens("gpt-4", "<|endoftext|>") == 1  # a special token written in the text


CONVERSATION = [msg("system", "abcd"), msg("user", "abcdefgh"), msg("assistant", "abcd"), msg("user", "wxyz")]


@pytest.mark.parametrize("budget, kept", [
    (23, [0, 1, 2, 3]), (100, [0, 1, 2, 3]), (17, [0, 2, 3]), (5, [0, 3]),
])
def test_trim(budget, kept):
    assert count_message_tokens(UNKNOWN, CONVERSATION) == 23
    result = trim_messages(UNKNOWN, CONVERSATION, budget)
    assert result == [CONVERSATION[index] for index in kept]
    assert all(out is not CONVERSATION[index] for out, index in zip(result, kept))


def test_trim_moves_system_messages_first_and_drops_extra_keys():
    conversation = [{"role": "user", "content": "a", "name": "n", "tool_call_id": "c"}, msg("system", "b")]
    assert trim_messages(UNKNOWN, conversation, 12) == [msg("user", "a"), msg("system", "b")]
    assert trim_messages(UNKNOWN, conversation, 11) == [msg("system", "b"), msg("user", "a")]
    assert trim_messages(UNKNOWN, [], 0) == []
    only_system = [msg("system", "x" * 40), msg("system", "y" * 40)]
    assert trim_messages(UNKNOWN, only_system, 1) == only_system


ERRORS = [
    (lambda: count_tokens(UNKNOWN, 5), TypeError, "argument 'text': 'int' object cannot be converted to 'PyString'"),
    (lambda: count_tokens(None, ""), TypeError, "argument 'model': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda: count_message_tokens(UNKNOWN, (msg("user", "a"),)), TypeError,
     "argument 'messages': 'tuple' object cannot be converted to 'PyList'"),
    (lambda: count_message_tokens(UNKNOWN, [msg("System", "a")]), ValueError, "bad role: System"),
    (lambda: count_message_tokens(UNKNOWN, [{"role": "nobody"}]), ValueError, "missing 'content'"),
    (lambda: count_message_tokens(UNKNOWN, [{"content": "x"}]), ValueError, "missing 'role'"),
    (lambda: count_message_tokens(UNKNOWN, ["x"]), ValueError, "message must be dict"),
    (lambda: count_message_tokens(UNKNOWN, [msg("user", [{"type": "text", "text": "a"}])]), TypeError,
     "'list' object cannot be converted to 'PyString'"),
    (lambda: count_message_tokens(UNKNOWN, [msg(1, "a")]), TypeError, "'int' object cannot be converted to 'PyString'"),
    (lambda: trim_messages(UNKNOWN, ["not even looked at"], -1), OverflowError, None),
    (lambda: trim_messages(UNKNOWN, [], "5"), TypeError, None),
]


@pytest.mark.parametrize("call, exception, text", ERRORS)
def test_errors(call, exception, text):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception
    if text is not None:
        assert str(caught.value) == text
