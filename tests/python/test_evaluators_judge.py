"""LlmJudge of tarnwick.evaluators against the scripted OpenAI fake: the
request it sends byte for byte, how each reply shape is read, the batch's
serial order and first failure, and argument errors before any call."""
import json

import numpy as np
import pytest

from chat_fakes import completion, fake, service  # noqa: F401
from tarnwick.evaluators import LlmJudge
from tarnwick.providers import OpenAIChat

DEFAULT_CRITERIA = ("Does the prediction match the reference answer in meaning and factual content? Paraphrases "
                    "count as correct. Missing key facts, factual errors, or off-topic content should lower the score.")
SYSTEM_PROMPT = ("You are a strict evaluator. Score how well a prediction matches a reference answer on a 0.0\u20131.0 "
                 "scale based on the given criteria. Return ONLY the JSON object specified by the schema. Keep "
                 "reasoning short (\u22642 sentences).")
RESPONSE_FORMAT = (
    '"response_format":{"json_schema":{"name":"JudgeScore","schema":{"properties":{"reasoning":{"description":'
    '"\u22642 sentences explaining the score","type":"string"},"score":{"description":"0.0 = wrong, 1.0 = fully '
    'correct","maximum":1.0,"minimum":0.0,"type":"number"}},"required":["score","reasoning"],"type":"object"},'
    '"strict":true},"type":"json_schema"}')
MODEL_TEXT = ("model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, CohereChat, "
              "StructuredChatModel, FallbackChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, "
              "CostCappedChat, SelfConsistencyChat, or MiddlewareChat")


@pytest.fixture
def chat(fake):
    return OpenAIChat(api_key="sk-test", model="judge-model", base_url=fake.url + "/v1")


def verdict(text: str) -> dict:
    return completion(text)


def test_the_class_surface():
    assert LlmJudge.__module__ == "tarnwick.evaluators"
    assert LlmJudge.__text_signature__ == "(model, criteria=None)"
    assert LlmJudge.__doc__.startswith("LLM-as-judge evaluator.")
    assert LlmJudge.judge.__text_signature__ == "($self, prediction, reference)"
    assert LlmJudge.judge_batch.__doc__.startswith(
        "Score a list of (prediction, reference) tuples.")
    assert LlmJudge.__repr__ is object.__repr__
    with pytest.raises(TypeError):
        type("Sub", (LlmJudge,), {})
    assert len(SYSTEM_PROMPT.encode()) == 224 and len(DEFAULT_CRITERIA.encode()) == 188


@pytest.mark.parametrize("criteria, section", [(None, DEFAULT_CRITERIA), ("", ""), ("Be kind.\n", "Be kind.\n")])
def test_the_request_byte_for_byte(chat, fake, criteria, section):
    fake.script(verdict('{"score": 0.9, "reasoning": "close"}'))
    judge = LlmJudge(chat) if criteria is None else LlmJudge(chat, criteria)
    assert judge.judge(" Paris ", "the capital is Paris") == {"score": 0.8999999761581421, "reasoning": "close"}
    [request] = fake.requests()
    body = json.loads(request["body"])
    assert body["messages"] == [
        {"role": "system", "content": SYSTEM_PROMPT},
        {"role": "user", "content": f"Criteria:\n{section}\n\n---\n\nReference answer:\nthe capital is Paris\n\n"
                                    f"---\n\nPrediction:\n Paris \n\nScore the prediction."}]
    assert RESPONSE_FORMAT in request["body"]
    assert set(body) == {"model", "messages", "response_format", "stream"} and body["stream"] is False


ACCEPTED = [
    ('{"score": 1, "reasoning": "ok"}', 1.0, "ok"),
    ('[0.7, "close"]', float(np.float32(0.7)), "close"),
    ('{"score": 0.95, "reasoning": " spaced ", "confidence": 3}', float(np.float32(0.95)), " spaced "),
    ('  {"reasoning": "", "score": 0.0}\n', 0.0, ""),
    ('{"score": -0.0, "reasoning": "zero"}', -0.0, "zero"),
    ('{"score": 1.0, "reasoning": "top"}', 1.0, "top"),
    ('{"score": 0.5, "reasoning": "half"}', 0.5, "half"),
    ('{"score": 1e-50, "reasoning": "tiny"}', 0.0, "tiny"),
    ('{"score": 1.00000001, "reasoning": "rounds to one"}', 1.0, "rounds to one"),
    ('{"score": 0.1, "score": 0.2, "reasoning": "the last of two"}', float(np.float32(0.2)), "the last of two"),
]


@pytest.mark.parametrize("reply, score, reasoning", ACCEPTED)
def test_accepted_verdicts(chat, fake, reply, score, reasoning):
    fake.script(verdict(reply))
    result = LlmJudge(chat).judge("p", "r")
    assert list(result) == ["score", "reasoning"]
    assert result["score"] == score and type(result["score"]) is float and result["reasoning"] == reasoning


REFUSED = [
    ('{"score": 1.2, "reasoning": "x"}', "parse error: LlmJudge: score 1.2 out of [0.0, 1.0]"),
    ('{"score": -0.01, "reasoning": "x"}', "parse error: LlmJudge: score -0.01 out of [0.0, 1.0]"),
    ('{"score": 2, "reasoning": "x"}', "parse error: LlmJudge: score 2 out of [0.0, 1.0]"),
    ('{"score": 1e39, "reasoning": "x"}', "parse error: LlmJudge: score inf out of [0.0, 1.0]"),
    ('{"score": 1e10, "reasoning": "x"}', "parse error: LlmJudge: score 10000000000 out of [0.0, 1.0]"),
    ('{"score": "0.8", "reasoning": "x"}', 'parse error: LlmJudge: malformed JudgeScore: invalid type: string "0.8"'),
    ('{"score": 0.8}', "parse error: LlmJudge: malformed JudgeScore: missing field `reasoning`"),
    ('{"reasoning": "x"}', "parse error: LlmJudge: malformed JudgeScore: missing field `score`"),
    ('{"score": 0.8, "reasoning": null}', "parse error: LlmJudge: malformed JudgeScore: invalid type: null"),
    ('[0.7]', "parse error: LlmJudge: malformed JudgeScore: invalid length 1, expected struct JudgeScore with 2 elements"),
    ('[0.7, "a", "b"]', "parse error: LlmJudge: malformed JudgeScore: invalid length 3, expected fewer elements in array"),
    ('["close", 0.7]', 'parse error: LlmJudge: malformed JudgeScore: invalid type: string "close"'),
    ('0.7', "parse error: LlmJudge: malformed JudgeScore: invalid type: floating point `0.7`"),
    ('null', "parse error: LlmJudge: malformed JudgeScore: invalid type: null"),
    ('', "other: structured output: model returned empty content for schema `JudgeScore`"),
    ('The score is 0.9.', "other: structured output: model returned non-JSON for schema `JudgeScore`: "),
    ('```json\n{"score": 0.9, "reasoning": "x"}\n```',
     "other: structured output: model returned non-JSON for schema `JudgeScore`: "),
    ('{"score": 0.9, "reasoning": "x"} and more',
     "other: structured output: model returned non-JSON for schema `JudgeScore`: "),
]


@pytest.mark.parametrize("reply, message", REFUSED)
def test_refused_verdicts(chat, fake, reply, message):
    fake.script(verdict(reply))
    with pytest.raises(RuntimeError) as raised:
        LlmJudge(chat).judge("p", "r")
    assert str(raised.value).startswith(message)
    assert len(fake.requests()) == 1  # no retry


def test_the_models_own_failure_passes_unchanged(chat, fake):
    fake.script({"status": 500, "json": {"error": {"message": "down"}}})
    with pytest.raises(RuntimeError, match=r"^provider error: 500"):
        LlmJudge(chat).judge("p", "r")


def test_judge_batch_is_serial_and_stops_at_the_first_failure(chat, fake):
    judge = LlmJudge(chat)
    assert judge.judge_batch([]) == [] and fake.requests() == []
    fake.script(verdict('{"score": 0.5, "reasoning": "a"}'), verdict('{"score": 1, "reasoning": "b"}'))
    assert judge.judge_batch([("p1", "r1"), ("p2", "r2")]) == [{"score": 0.5, "reasoning": "a"},
                                                                 {"score": 1.0, "reasoning": "b"}]
    fake.reset()
    fake.script(verdict('{"score": 0.5, "reasoning": "a"}'), verdict('{"score": 3, "reasoning": "b"}'),
                verdict('{"score": 1, "reasoning": "c"}'))
    with pytest.raises(RuntimeError, match=r"^parse error: LlmJudge: score 3 out of \[0\.0, 1\.0\]$"):
        judge.judge_batch([("p1", "r1"), ("p2", "r2"), ("p3", "r3")])
    users = [json.loads(request["body"])["messages"][1]["content"] for request in fake.requests()]
    predictions = [user.rsplit("Prediction:\n", 1)[1] for user in users]
    assert predictions == ["p1\n\nScore the prediction.", "p2\n\nScore the prediction."]


@pytest.mark.parametrize("pairs, error, message", [
    ("ab", TypeError, "argument 'pairs': Can't extract `str` to `Vec`"),
    ((pair for pair in [("a", "b")]), TypeError,
     "argument 'pairs': 'generator' object cannot be converted to 'Sequence'"),
    ([["a", "b"]], TypeError, "argument 'pairs': 'list' object cannot be converted to 'PyTuple'"),
    ([("a", "b", "c")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([("a", "b"), ("a", 1)], TypeError, "argument 'pairs': 'int' object cannot be converted to 'PyString'"),
])
def test_judge_batch_argument_errors_before_any_call(chat, fake, pairs, error, message):
    with pytest.raises(error) as raised:
        LlmJudge(chat).judge_batch(pairs)
    assert str(raised.value) == message
    assert fake.requests() == []


def test_constructor_and_judge_argument_errors(chat):
    with pytest.raises(TypeError, match=r"^argument 'criteria': 'int' object cannot be converted to 'PyString'$"):
        LlmJudge(None, 5)  # criteria is read before the model is looked at
    with pytest.raises(ValueError) as raised:
        LlmJudge(object())
    assert str(raised.value) == MODEL_TEXT
    with pytest.raises(TypeError, match=r"^argument 'reference': 'NoneType' object cannot be converted"):
        LlmJudge(chat).judge("p", None)
    with pytest.raises(TypeError):
        LlmJudge(chat).judge("p")
