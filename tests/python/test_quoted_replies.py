"""An error text that quotes a model's reply quotes at most its first 4 KiB
(never ending inside a character) and says that the rest was cut, however
long the reply: a reply of megabytes must not become an exception of that size."""
import json

import pytest

from chat_fakes import completion, fake, service  # noqa: F401 (fixtures)
from tarnwick.evaluators import LlmJudge, PairwiseEvaluator
from tarnwick.parsers import parse_boolean
from tarnwick.providers import OpenAIChat

# 2 MB (the fake sends it escaped, six bytes a character); an "é" straddles
# byte 4096 of the text itself.
LONG = "a" + "\u00e9" * (1 << 20)


def first_4_kib(text: str) -> str:
    return text.encode()[:4096].decode("utf-8", "ignore")


def cut(text: str, what: str) -> str:
    return f"{first_4_kib(text)}... [cut: {what} longer than 4096 bytes]"


# name -> (the call that reads the reply, the reply, the whole error text)
CASES = {
    "a pairwise judge's unknown winner": (
        lambda chat: PairwiseEvaluator(chat).compare("q", "x", "y", False), json.dumps({"winner": LONG}, ensure_ascii=False),
        f"other: pairwise: judge returned unknown winner `{first_4_kib(LONG)}`... "
        "[cut: winner longer than 4096 bytes]"),
    "a structured reply that is not JSON": (
        lambda chat: LlmJudge(chat).judge("p", "r"), "The score is " + LONG,
        "other: structured output: model returned non-JSON for schema `JudgeScore`: expected value at line 1 "
        f"column 1\n--- raw ---\n{cut('The score is ' + LONG, 'reply')}"),
    "a judge's reasoning where its score belongs": (
        lambda chat: LlmJudge(chat).judge("p", "r"), json.dumps([LONG, 0.5], ensure_ascii=False),
        f"parse error: LlmJudge: malformed JudgeScore: invalid type: string \"{first_4_kib(LONG)}\"... "
        "[cut: string longer than 4096 bytes], expected f32"),
    "a pairwise judge's confidence given as text": (
        lambda chat: PairwiseEvaluator(chat).compare("q", "x", "y", False), json.dumps([LONG, LONG], ensure_ascii=False),
        f"other: pairwise: bad judgement json: invalid type: string \"{first_4_kib(LONG)}\"... "
        "[cut: string longer than 4096 bytes], expected f32"),
}


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="k", model="m", base_url=fake.url + "/v1")


@pytest.mark.parametrize("name", list(CASES))
def test_a_long_reply_is_quoted_in_its_first_4_kib(fake, chat, name):
    call, reply, expected = CASES[name]
    fake.script(completion(reply))
    with pytest.raises(RuntimeError) as raised:
        call(chat)
    assert str(raised.value) == expected


def test_parse_boolean_quotes_the_first_4_kib_of_a_reply():
    with pytest.raises(ValueError) as raised:
        parse_boolean(LONG)
    assert str(raised.value) == (f'parse error: parse_boolean: no yes/no token found in "{first_4_kib(LONG)}"... '
                                 "[cut: reply longer than 4096 bytes]")
