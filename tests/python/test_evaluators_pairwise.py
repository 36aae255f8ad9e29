"""PairwiseEvaluator against the scripted chat fake: the prompts and the
verdict schema byte for byte, the A/B order against CPython's own
SipHash-1-3 (hash(bytes) with PYTHONHASHSEED=0), winner words, confidence
forms and array replies, every failure text, threads and the collection of
a cycle through a request hook (Ctrl-C: test_interrupt_table.py)."""
import gc
import json
import os
import subprocess
import sys
import threading
import time
import weakref

import pytest

from tarnwick.evaluators import PairwiseEvaluator
from tarnwick.providers import OpenAIChat

from chat_fakes import completion, fake, service  # noqa: F401 (fixtures)

DEFAULT_CRITERIA = ("Pick the response that better answers the user's input \u2014 accuracy, completeness, "
                    "helpfulness, and absence of hallucinations matter. Treat tone differences as ties unless the "
                    "criteria say otherwise.")
SYSTEM = ("You are a strict pairwise evaluator. Two candidate responses (A and B) are given for the same input. "
          "Return ONLY the JSON object specified by the schema. Keep `reason` short (\u22642 sentences).")
SCHEMA = {
    "type": "object",
    "properties": {
        "winner": {"type": "string", "enum": ["A", "B", "tie"], "description": "Which candidate is better, or 'tie'."},
        "confidence": {"type": "number", "minimum": 0.0, "maximum": 1.0},
        "reason": {"type": "string", "description": "\u22642 sentences."},
    },
    "required": ["winner", "confidence", "reason"],
}


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="k", model="m", base_url=fake.url + "/v1")


def verdict(winner="A", confidence=0.8, reason="because", **more):
    return completion(json.dumps({"winner": winner, "confidence": confidence, "reason": reason, **more}))


def reply(value) -> dict:
    return completion(value if isinstance(value, str) else json.dumps(value))


def user_text(body) -> str:
    return body["messages"][1]["content"]


def user_prompt(criteria, input_, a, b):
    return f"Criteria:\n{criteria}\n\nInput:\n{input_}\n\nResponse A:\n{a}\n\nResponse B:\n{b}"


def hash_oracle(triples) -> list[bool]:
    """Whether each triple is swapped, by CPython's SipHash-1-3 with a zero key."""
    code = ("import sys, json\n"
            "triples = json.load(sys.stdin)\n"
            "print(json.dumps([hash(b'\\xff'.join(x.encode() for x in t) + b'\\xff') % 2 == 0 for t in triples]))")
    done = subprocess.run([sys.executable, "-c", code], input=json.dumps(triples), capture_output=True, text=True,
                          env={**os.environ, "PYTHONHASHSEED": "0"}, check=True)
    return json.loads(done.stdout)


def test_surface():
    assert PairwiseEvaluator.__module__ == "tarnwick.evaluators"
    assert PairwiseEvaluator.__text_signature__ == "(model, criteria=None)"
    assert PairwiseEvaluator.__doc__.startswith("LLM-as-judge for **pairwise A/B comparison**.")
    assert PairwiseEvaluator.compare.__text_signature__ == "($self, input, left, right, randomize_order=True)"
    assert sorted(name for name in vars(PairwiseEvaluator) if not name.startswith("__")) == ["acompare", "compare"]
    assert len(DEFAULT_CRITERIA.encode()) == 199
    with pytest.raises(TypeError):
        type("Sub", (PairwiseEvaluator,), {})


def test_request_byte_for_byte(fake, chat):
    fake.script(verdict("B", 0.8, "B is right"))
    result = PairwiseEvaluator(chat).compare("q?", "left answer", "right answer", randomize_order=False)
    assert result == {"winner": "right", "confidence": 0.800000011920929, "reason": "B is right"}
    assert list(result) == ["winner", "confidence", "reason"]
    (body,) = fake.bodies()
    assert body["messages"] == [{"role": "system", "content": SYSTEM},
                                {"role": "user", "content": user_prompt(DEFAULT_CRITERIA, "q?", "left answer",
                                                                        "right answer")}]
    assert body["response_format"] == {"type": "json_schema",
                                       "json_schema": {"name": "PairwiseJudgement", "schema": SCHEMA, "strict": True}}
    assert "temperature" not in body and "max_tokens" not in body
    # The bounds go out as JSON floats, keys in ascending order.
    raw = fake.requests()[0]["body"]
    assert '"maximum":1.0,"minimum":0.0,"type":"number"' in raw


@pytest.mark.parametrize("criteria, shown", [
    (None, DEFAULT_CRITERIA), ("", ""), ("  be strict \n", "be strict"), ("\u3000\xa0x\xa0", "x"),
    ("\x1fx", "\x1fx"),
])
def test_criteria_are_shown_stripped(fake, chat, criteria, shown):
    fake.script(verdict())
    evaluator = PairwiseEvaluator(chat, criteria) if criteria is not None else PairwiseEvaluator(chat)
    evaluator.compare("", "", "", False)
    assert user_text(fake.bodies()[0]) == user_prompt(shown, "", "", "")
    if criteria == "":
        assert user_text(fake.bodies()[0]).startswith("Criteria:\n\n\nInput:")


TRIPLES = [
    ("q", "x", "y"), ("", "", ""), ("What is 2+2?", "4", "5"), ("a", "b", "a"), ("é", "ü", "ß"), ("中文", "字", "段"),
    ("😀", "🎉", ""), ("", "😀", "🎉"), ("x" * 7, "y" * 8, "z" * 9), ("long " * 40, "left", "right"),
    ("Ελληνικά", "ΟΔΟΣ", "οδος"), ("\n", "\t", " "), ("İstanbul", "istanbul", "ISTANBUL"), ("0", "1", "2"),
    ("same", "same", "same"), ("ab", "ba", "ab"),
] + [(f"input {index}", f"left {index} é", f"right {index} 😀") for index in range(16)]


def test_order_follows_the_hash_on_32_triples(fake, chat):
    assert len(TRIPLES) == 32
    swapped = hash_oracle(TRIPLES)
    assert swapped[0] is False and swapped[1] is True  # the two examples of the rule
    fake.script(*[verdict("A") for _ in TRIPLES])
    evaluator = PairwiseEvaluator(chat, "c")
    results = [evaluator.compare(*triple) for triple in TRIPLES]
    for (input_, left, right), is_swapped, result, body in zip(TRIPLES, swapped, results, fake.bodies()):
        a, b = (right, left) if is_swapped else (left, right)
        assert user_text(body) == user_prompt("c", input_, a, b)
        assert result["winner"] == ("right" if is_swapped else "left")


@pytest.mark.parametrize("winner, randomize, expected", [
    ("A", False, "left"), ("B", False, "right"), ("a", False, "left"), ("b", False, "right"),
    ("A", True, "right"),  # three empty texts are shown swapped
    ("B", True, "left"),
    ("tie", False, "tie"), ("TIE", True, "tie"), ("Draw", False, "tie"), ("EQUAL", False, "tie"), ("Neither", True, "tie"),
])
def test_winner_words(fake, chat, winner, randomize, expected):
    fake.script(verdict(winner))
    assert PairwiseEvaluator(chat).compare("", "", "", randomize)["winner"] == expected


@pytest.mark.parametrize("winner, shown", [
    ("A ", "a "), (" b", " b"), ("A is better", "a is better"), ("", ""), ("\u00c1", "\u00c1"), ("C", "c"),
])
def test_unknown_winners(fake, chat, winner, shown):
    fake.script(verdict(winner))
    with pytest.raises(RuntimeError) as raised:
        PairwiseEvaluator(chat).compare("q", "x", "y", False)
    assert str(raised.value) == f"other: pairwise: judge returned unknown winner `{shown}`"


@pytest.mark.parametrize("value, confidence, reason", [
    ({"winner": "a"}, 0.0, ""),
    ({"winner": "a", "confidence": -3}, 0.0, ""),
    ({"winner": "a", "confidence": 2}, 1.0, ""),
    ({"winner": "a", "confidence": 1e300}, 1.0, ""),
    ({"winner": "a", "confidence": 0.8}, 0.800000011920929, ""),
    ({"winner": "a", "confidence": 1, "reason": "r", "reasoning": "ignored"}, 1.0, "r"),
    (["a", 0.5, "array"], 0.5, "array"),
    (["b"], 0.0, ""),
    (["a", 0.25], 0.25, ""),
])
def test_confidence_and_array_forms(fake, chat, value, confidence, reason):
    fake.script(reply(value))
    result = PairwiseEvaluator(chat).compare("q", "x", "y", False)
    assert result["winner"] in ("left", "right")
    assert (result["confidence"], result["reason"]) == (confidence, reason)


@pytest.mark.parametrize("value, detail", [
    ({"confidence": 0.5}, "missing field `winner`"),
    ({"winner": 1}, "invalid type: integer `1`, expected a string"),
    ({"winner": None}, "invalid type: null, expected a string"),
    ({"winner": "a", "confidence": None}, "invalid type: null, expected f32"),
    ({"winner": "a", "confidence": "0.5"}, "invalid type: string \"0.5\", expected f32"),
    ({"winner": "a", "reason": None}, "invalid type: null, expected a string"),
    ([], "invalid length 0, expected struct RawJudgement with 3 elements"),
    (["a", 0.5, "r", "extra"], "invalid length 4, expected fewer elements in array"),
    ('"a"', "invalid type: string \"a\", expected struct RawJudgement"),
    (1, "invalid type: integer `1`, expected struct RawJudgement"),
])
def test_bad_judgements(fake, chat, value, detail):
    fake.script(reply(value))
    with pytest.raises(RuntimeError) as raised:
        PairwiseEvaluator(chat).compare("q", "x", "y", False)
    assert str(raised.value) == f"other: pairwise: bad judgement json: {detail}"


def test_adapter_failures(fake, chat):
    evaluator = PairwiseEvaluator(chat)
    fake.script(completion("```json\n{\"winner\": \"A\"}\n```"), completion(""), {"status": 503, "body": "busy"},
                completion(' \n {"winner": "A"} \n'))
    with pytest.raises(RuntimeError, match=r"^other: structured output: model returned non-JSON for schema "
                                           r"`PairwiseJudgement`: "):
        evaluator.compare("q", "x", "y", False)
    with pytest.raises(RuntimeError, match=r"^other: structured output: model returned empty content for schema "
                                           r"`PairwiseJudgement`$"):
        evaluator.compare("q", "x", "y", False)
    with pytest.raises(RuntimeError, match=r"^provider error: 503 Service Unavailable: busy$"):
        evaluator.compare("q", "x", "y", False)
    # JSON white space around the object is accepted; the evaluator is still usable.
    assert evaluator.compare("q", "x", "y", False)["winner"] == "left"


@pytest.mark.parametrize("call, error, message", [
    (lambda chat: PairwiseEvaluator(chat, 1), TypeError, "argument 'criteria': 'int' object cannot be converted to 'PyString'"),
    (lambda chat: PairwiseEvaluator("model", 1), TypeError,
     "argument 'criteria': 'int' object cannot be converted to 'PyString'"),
    (lambda chat: PairwiseEvaluator("model"), ValueError, None),
    (lambda chat: PairwiseEvaluator(chat).compare(1, "x", "y"), TypeError,
     "argument 'input': 'int' object cannot be converted to 'PyString'"),
    (lambda chat: PairwiseEvaluator(chat).compare("q", "x", None), TypeError,
     "argument 'right': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda chat: PairwiseEvaluator(chat).compare("q", "x", "y", 1), TypeError,
     "argument 'randomize_order': 'int' object cannot be converted to 'PyBool'"),
])
def test_argument_errors(chat, call, error, message):
    with pytest.raises(error) as raised:
        call(chat)
    if message is not None:
        assert str(raised.value) == message
    else:
        assert str(raised.value).startswith("model must be OpenAIChat, ")


def test_four_threads_compare_at_once(fake, chat):
    evaluator = PairwiseEvaluator(chat)
    fake.script(*[verdict("tie", 0.5) | {"head_delay_ms": 200} for _ in range(4)])
    results = []
    threads = [threading.Thread(target=lambda: results.append(evaluator.compare("q", "x", "y", False)))
               for _ in range(4)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert time.monotonic() - started < 0.75  # the four waits overlap
    assert results == [{"winner": "tie", "confidence": 0.5, "reason": "because"}] * 4


def test_a_cycle_through_a_request_hook_is_collected(fake):
    class Holder:
        pass

    holder = Holder()
    chat = OpenAIChat("k", "m", base_url=fake.url + "/v1", on_request=lambda method, body: holder)
    holder.evaluator = PairwiseEvaluator(chat)
    gone = weakref.ref(holder)
    del holder, chat
    gc.collect()
    assert gone() is None
