"""synthesize_eval_cases against the scripted chat fake: the prompts and the
schema byte for byte (the seeds listing against json.dumps(indent=2,
ensure_ascii=False)), the filters of returned cases against an oracle of the
rules (str.lower for the repeat key), the reply forms, every failure text
and the order of the checks."""
import json

import pytest

from tarnwick.evaluators import synthesize_eval_cases
from tarnwick.providers import OpenAIChat

from chat_fakes import completion, fake, service  # noqa: F401 (fixtures)
from thread_ticks import ticks_while

SYSTEM = ("You expand a small set of evaluation seed cases into more cases. The expansion must preserve the seeds' "
          "shape (input format, kind of expected answer, difficulty) while introducing variety. Return ONLY the JSON "
          "object specified by the schema. Do not duplicate any seed. Do not produce empty inputs.")
SCHEMA = {
    "type": "object",
    "properties": {"cases": {"type": "array", "items": {
        "type": "object",
        "properties": {"input": {"type": "string", "minLength": 1}, "expected": {"type": ["string", "null"]}},
        "required": ["input"]}}},
    "required": ["cases"],
}
WHITE_SPACE = " \t\n\x0b\x0c\r\x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a" \
              "\u2028\u2029\u202f\u205f\u3000"
SEEDS = [{"input": "What is 2+2?", "expected": "4"}, {"input": "Capital of France?"}]


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="k", model="m", base_url=fake.url + "/v1")


def batch(*cases, **more):
    return completion(json.dumps({"cases": list(cases), **more}))


def user_prompt(seeds, count, criteria=None):
    listing = json.dumps([{key: seed[key] for key in ("input", "expected") if seed.get(key) is not None}
                          for seed in seeds], indent=2, ensure_ascii=False)
    block = f"Constraints / criteria:\n{criteria}\n\n" if criteria is not None and criteria.strip(WHITE_SPACE) else ""
    return (f"{block}Seeds (do NOT duplicate any of these in your output):\n{listing}\n\nGenerate {count} new cases "
            f"following the same shape. Output JSON object {{\"cases\": [...]}} with at most {count} items.")


def oracle(seeds, returned, count):
    """The filters as the rules state them."""
    def key(text):
        return text.strip(WHITE_SPACE).lower()

    seen = {key(seed["input"]) for seed in seeds}
    kept = []
    for case in returned:
        if len(kept) == count:
            break
        if not case["input"].strip(WHITE_SPACE) or key(case["input"]) in seen:
            continue
        out = {"input": case["input"]}
        if case.get("expected") is not None and case["expected"].strip(WHITE_SPACE):
            out["expected"] = case["expected"]
        kept.append(out)
    return kept


def test_surface():
    assert synthesize_eval_cases.__module__ == "tarnwick.evaluators"
    assert synthesize_eval_cases.__text_signature__ == "(seeds, model, target_count, criteria=None)"
    assert synthesize_eval_cases.__doc__.startswith("Synthesise additional eval cases from a few seeds.")


def test_request_byte_for_byte(fake, chat):
    fake.script(batch({"input": "What is 5-3?", "expected": "2"}))
    result = synthesize_eval_cases(SEEDS, chat, 3)
    assert result == [{"input": "What is 5-3?", "expected": "2"}]
    (body,) = fake.bodies()
    assert body["messages"] == [{"role": "system", "content": SYSTEM},
                                {"role": "user", "content": user_prompt(SEEDS, 3)}]
    assert len(SYSTEM) == 297
    assert body["response_format"] == {"type": "json_schema",
                                       "json_schema": {"name": "EvalSynthBatch", "schema": SCHEMA, "strict": True}}
    assert "temperature" not in body and "max_tokens" not in body
    assert '"minLength":1,' in fake.requests()[0]["body"]  # an integer, not 1.0


@pytest.mark.parametrize("seeds", [
    [{"input": "naïve \"quoted\" \\ back", "expected": None, "metadata": {"secret": "never shown"}}],
    [{"input": "tab\tnew\nline\r\x01\x1f\x7f", "expected": "\u2028 emoji 😀 中文"}],
    [{"input": "a"}, {"input": "b", "expected": ""}, {"input": "", "expected": "c"}],
])
def test_seeds_listing_against_json_dumps(fake, chat, seeds):
    fake.script(batch())
    assert synthesize_eval_cases(seeds, chat, 5) == []
    prompt = fake.bodies()[0]["messages"][1]["content"]
    assert prompt == user_prompt(seeds, 5)
    assert "never shown" not in prompt and "metadata" not in prompt


@pytest.mark.parametrize("criteria, shown", [
    (None, None), ("", None), (" \u3000\n", None), ("  integers only ", "  integers only "), ("\x1f", "\x1f"),
])
def test_criteria_block(fake, chat, criteria, shown):
    fake.script(batch())
    synthesize_eval_cases(SEEDS, chat, 2, criteria)
    prompt = fake.bodies()[0]["messages"][1]["content"]
    assert prompt == user_prompt(SEEDS, 2, shown)
    if shown is not None:
        assert prompt.startswith(f"Constraints / criteria:\n{shown}\n\n")


FILTER_SEEDS = [{"input": "What is 2+2?"}, {"input": "ΟΔΟΣ"}, {"input": "İstanbul"}, {"input": "STRAßE"}]
RETURNED = [
    {"input": "what is 2+2?"},                       # a seed in another case
    {"input": "\u3000What is 2+2?\xa0"},             # a seed within white space
    {"input": "οδος", "expected": "road"},           # Greek: the final sigma lowers the same
    {"input": "i̇stanbul"},                           # the full mapping of İ
    {"input": "istanbul", "expected": "city"},       # not a repeat
    {"input": "Straße"},                             # a repeat of STRAßE
    {"input": "STRASSE", "expected": " \t"},         # not a repeat; a blank expected goes
    {"input": "   "},                                # blank
    {"input": ""},                                   # empty
    {"input": "  padded  ", "expected": None},       # kept with its blanks
    {"input": "twin", "expected": "1"},
    {"input": "twin", "expected": "2"},              # equal new cases both stay
    {"input": "Twin"},
    {"input": "last one", "expected": "x"},
    {"input": "beyond", "expected": "y"},
    {"input": "further"},
]


@pytest.mark.parametrize("count", [1, 2, 5, 9, 16, 100])
def test_returned_cases_through_the_filters(fake, chat, count):
    assert len(RETURNED) == 16
    fake.script(batch(*RETURNED))
    result = synthesize_eval_cases(FILTER_SEEDS, chat, count)
    assert result == oracle(FILTER_SEEDS, RETURNED, count)
    assert len(fake.requests()) == 1


def test_filter_examples(fake, chat):
    fake.script(batch(*RETURNED))
    result = synthesize_eval_cases(FILTER_SEEDS, chat, 100)
    inputs = [case["input"] for case in result]
    assert inputs == ["istanbul", "STRASSE", "  padded  ", "twin", "twin", "Twin", "last one", "beyond", "further"]
    assert result[1] == {"input": "STRASSE"}


@pytest.mark.parametrize("content, expected", [
    ('{"cases": []}', []),
    ('{"cases": [], "note": "none left"}', []),
    ('{"cases": [{"input": "a", "expected": "b", "metadata": 1}]}', [{"input": "a", "expected": "b"}]),
    ('{"cases": [{"input": "a", "expected": null}]}', [{"input": "a"}]),
    ('{"cases": [["a"], ["b", "c"], ["d", null]]}', [{"input": "a"}, {"input": "b", "expected": "c"}, {"input": "d"}]),
    ('[[{"input": "a"}]]', [{"input": "a"}]),
    (' \n{"cases": [{"input": "a"}]}\r\n', [{"input": "a"}]),
])
def test_reply_forms(fake, chat, content, expected):
    fake.script(completion(content))
    assert synthesize_eval_cases(SEEDS, chat, 10) == expected


@pytest.mark.parametrize("content, message", [
    ('{"items": []}', "other: synth: bad batch json: missing field `cases`"),
    ('{"cases": [{"expected": "b"}]}', "other: synth: bad batch json: missing field `input`"),
    ('{"cases": [{"input": 1}]}', "other: synth: bad batch json: invalid type: integer `1`, expected a string"),
    ('{"cases": [{"input": "a", "expected": 2}]}',
     "other: synth: bad batch json: invalid type: integer `2`, expected a string"),
    ('{"cases": {"input": "a"}}', "other: synth: bad batch json: invalid type: map, expected a sequence"),
    ('{"cases": [[]]}', "other: synth: bad batch json: invalid length 0, expected struct SynthCase with 2 elements"),
    ('{"cases": [["a", "b", "c"]]}', "other: synth: bad batch json: invalid length 3, expected fewer elements in array"),
    ('{"cases": ["a"]}', "other: synth: bad batch json: invalid type: string \"a\", expected struct SynthCase"),
    ('"cases"', "other: synth: bad batch json: invalid type: string \"cases\", expected struct SynthBatch"),
    ("", "other: structured output: model returned empty content for schema `EvalSynthBatch`"),
])
def test_unusable_replies(fake, chat, content, message):
    fake.script(completion(content))
    with pytest.raises(RuntimeError) as raised:
        synthesize_eval_cases(SEEDS, chat, 10)
    assert str(raised.value) == message


def test_non_json_and_failed_calls(fake, chat):
    fake.script(completion("```json\n{}\n```"), {"status": 429, "body": "slow down"})
    with pytest.raises(RuntimeError, match=r"^other: structured output: model returned non-JSON for schema "
                                           r"`EvalSynthBatch`: "):
        synthesize_eval_cases(SEEDS, chat, 1)
    with pytest.raises(RuntimeError, match=r"^rate limited \(retry after "):
        synthesize_eval_cases(SEEDS, chat, 1)


def test_target_count_zero_asks_nothing(fake, chat):
    assert synthesize_eval_cases(SEEDS, chat, 0) == []
    assert fake.requests() == []
    with pytest.raises(RuntimeError, match=r"^invalid input: synthesize_eval_cases: need at least one seed$"):
        synthesize_eval_cases([], chat, 0)
    with pytest.raises(RuntimeError, match=r"^invalid input: synthesize_eval_cases: need at least one seed$"):
        synthesize_eval_cases([], chat, 5)
    assert fake.requests() == []


def test_dict_subclasses_and_list_subclasses(fake, chat):
    class Seed(dict):
        pass

    class Seeds(list):
        pass

    fake.script(batch({"input": "new"}))
    assert synthesize_eval_cases(Seeds([Seed(input="old")]), chat, 1, criteria=None) == [{"input": "new"}]


class Index:
    def __index__(self):
        return 1


@pytest.mark.parametrize("call, error, message", [
    (lambda chat: synthesize_eval_cases(tuple(SEEDS), chat, 1), TypeError,
     "argument 'seeds': 'tuple' object cannot be converted to 'PyList'"),
    (lambda chat: synthesize_eval_cases(SEEDS, chat, -1), OverflowError, None),
    (lambda chat: synthesize_eval_cases(SEEDS, chat, 1.0), TypeError, None),
    (lambda chat: synthesize_eval_cases(SEEDS, chat, 1, criteria=3), TypeError,
     "argument 'criteria': 'int' object cannot be converted to 'PyString'"),
    (lambda chat: synthesize_eval_cases([{"input": "a"}, "b"], chat, 1), ValueError, "each seed must be a dict"),
    (lambda chat: synthesize_eval_cases([{"expected": "a"}], chat, 1), ValueError, "seed missing `input`"),
    (lambda chat: synthesize_eval_cases([{"input": 7}], chat, 1), TypeError,
     "'int' object cannot be converted to 'PyString'"),
    (lambda chat: synthesize_eval_cases([{"input": "a", "expected": 7}], chat, 1), TypeError,
     "'int' object cannot be converted to 'PyString'"),
    # Seeds before the model, the model before the empty list.
    (lambda chat: synthesize_eval_cases(["x"], "model", 1), ValueError, "each seed must be a dict"),
    (lambda chat: synthesize_eval_cases([], "model", 1), ValueError, "model must be OpenAIChat, "),
])
def test_argument_errors_in_order(chat, call, error, message):
    with pytest.raises(error) as raised:
        call(chat)
    if message is not None:
        assert str(raised.value).startswith(message)


def test_index_conversion_of_target_count(fake, chat):
    fake.script(batch({"input": "a"}, {"input": "b"}))
    assert synthesize_eval_cases(SEEDS, chat, Index()) == [{"input": "a"}]
    assert "Generate 1 new cases" in fake.bodies()[0]["messages"][1]["content"]


def test_other_threads_run_while_the_model_answers(fake, chat):
    fake.script(batch({"input": "late"}) | {"head_delay_ms": 400})
    result, ticks = ticks_while(lambda: synthesize_eval_cases(SEEDS, chat, 1), interval=0.01)
    assert result == [{"input": "late"}]
    assert ticks > 10
