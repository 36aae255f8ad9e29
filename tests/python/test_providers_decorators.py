"""CostCappedChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat and
SelfConsistencyChat around chat models served by the local fakes: what
reaches the service (asserted on what the fake recorded), what comes back,
and every argument and error text."""
import gc
import math
import struct
import threading
import weakref

import pytest

from tarnwick.providers import (AnthropicChat, BedrockChat, CostCappedChat, FallbackChat, OpenAIChat,
                                PiiScrubbingChat, PromptCachingChat, RaceChat, SelfConsistencyChat, TokenBudgetChat,
                                with_structured_output)
from tarnwick.tokenizers import count_message_tokens

from chat_fakes import completion, fake, service  # noqa: F401 (fixtures)
from fake_servers import FakeServer

USER_HI = [{"role": "user", "content": "hi"}]
AWS_KEY = ("AKIDFAKEBEDROCK", "fake/Secret+Key0123456789abcdefghijklmno")
NOT_A_MODEL = ("model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, CohereChat, "
               "StructuredChatModel, FallbackChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, "
               "CostCappedChat, SelfConsistencyChat, or MiddlewareChat")
DECORATORS = (CostCappedChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, SelfConsistencyChat)
INVOKE_SIGNATURE = "($self, messages, temperature=None, max_tokens=None)"
FAILURE = {"status": 503, "body": "busy"}
FAILURE_TEXT = "provider error: 503 Service Unavailable: busy"


@pytest.fixture(scope="module")
def bedrock_service():
    started = FakeServer("bedrock_server.py")
    yield started
    started.close()


@pytest.fixture
def bedrock(bedrock_service):
    bedrock_service.reset()
    return bedrock_service


@pytest.fixture(scope="module")
def anthropic_service():
    started = FakeServer("anthropic_server.py")
    yield started
    started.close()


@pytest.fixture
def anthropic(anthropic_service):
    anthropic_service.reset()
    return anthropic_service


@pytest.fixture
def chat(fake):
    """An OpenAIChat on the fake, under the name "m" (no tokenizer of its own)."""
    return OpenAIChat(api_key="k", model="m", base_url=fake.url + "/v1")


def openai(fake, model):
    """An OpenAIChat whose replies carry `model` (the name it was built with)."""
    return OpenAIChat(api_key="k", model=model, base_url=fake.url + "/v1")


def claude(bedrock):
    return BedrockChat(*AWS_KEY, "us-east-1", "anthropic.claude-3", endpoint_override=bedrock.url)


def raises(exception, message, call):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception
    if message is not None:
        assert str(caught.value) == message


def sent(fake):
    """The messages of every chat request the fake received, as (role, content) pairs."""
    return [[(message["role"], message["content"]) for message in body["messages"]] for body in fake.bodies()]


def test_surface(chat):
    assert CostCappedChat.__text_signature__ == "(model, max_usd, prices=None)"
    assert TokenBudgetChat.__text_signature__ == "(model, max_tokens, auto_trim=False)"
    assert PiiScrubbingChat.__text_signature__ == "(model, scrubber=None, scrub_system=False, scrub_outputs=False)"
    assert PromptCachingChat.__text_signature__ == (
        "(model, cache_system=True, cache_last_user_if_over=None, cache_indices=None)")
    assert SelfConsistencyChat.__text_signature__ == "(model, samples=5, temperature=0.7, voter=None)"
    for cls in DECORATORS:
        assert cls.__module__ == "tarnwick.providers"
        assert cls.invoke.__text_signature__ == INVOKE_SIGNATURE
        # The cost cap and the token budget keep invoke to its signature; the others say what they do.
        assert (cls.invoke.__doc__ in (None, "")) == (cls in (CostCappedChat, TokenBudgetChat))
        assert cls.__doc__
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    members = {cls: sorted(name for name in vars(cls) if not name.startswith("__")) for cls in DECORATORS}
    assert members[CostCappedChat] == ["ainvoke", "invoke", "remaining_usd", "reset", "total_usd"]
    assert all(members[cls] == ["ainvoke", "invoke"] for cls in DECORATORS[1:])
    assert CostCappedChat.total_usd.__text_signature__ == "($self)"
    assert CostCappedChat.total_usd.__doc__ == "Cumulative USD spent through this wrapper."
    assert CostCappedChat.remaining_usd.__doc__ == "`max_usd - total_usd`, floored at 0."
    assert CostCappedChat.reset.__doc__ == "Reset the spend counter — e.g. at midnight UTC for a daily budget."
    assert TokenBudgetChat.__doc__.count("auto_trim") >= 1 and "ValueError" in TokenBudgetChat.__doc__


def test_reprs_name_the_wrapped_model(chat):
    capped = CostCappedChat(chat, 1.0)
    assert repr(capped) == "CostCappedChat(inner=m, spent=$0.0000, remaining=$1.0000)"
    assert repr(TokenBudgetChat(capped, 10)) == "TokenBudgetChat(inner=m)"
    assert repr(PiiScrubbingChat(chat)) == "PiiScrubbingChat(inner=m)"
    assert repr(PromptCachingChat(chat)) == "PromptCachingChat(inner=m)"
    assert repr(SelfConsistencyChat(PromptCachingChat(chat))) == "SelfConsistencyChat(inner=m)"
    assert repr(CostCappedChat(chat, math.inf)) == "CostCappedChat(inner=m, spent=$0.0000, remaining=$inf)"


def test_every_decorator_is_a_chat_model_for_the_others(fake, chat):
    fake.script(completion())
    capped = CostCappedChat(chat, 10.0, prices={"m": (1000.0, 0.0)})
    stacked = SelfConsistencyChat(PromptCachingChat(PiiScrubbingChat(TokenBudgetChat(capped, 1000))), samples=1)
    wrapped = FallbackChat([stacked])
    assert wrapped.invoke([{"role": "user", "content": "write to a@b.io"}])["text"] == "Hi"
    assert sent(fake) == [[("user", "write to <EMAIL>")]]
    # One native model behind every holder: the call through the outer
    # layers was charged to the cap's total (5 prompt tokens at $1000/M).
    assert capped.total_usd() == pytest.approx(0.005)


# ---- CostCappedChat -------------------------------------------------------------------


def test_cost_cap_charges_and_refuses_the_call_that_would_overspend(fake):
    fake.script(*[completion(usage=(1000, 500, 1500))] * 3)
    capped = CostCappedChat(openai(fake, "gpt-4o-2024-08-06"), 0.01, prices={"gpt-4o": (2.5, 10.0)})
    capped.invoke(USER_HI)
    assert capped.total_usd() == pytest.approx(0.0075)
    assert capped.remaining_usd() == pytest.approx(0.0025)
    # Below the cap the call runs and is charged in full, past the cap.
    capped.invoke(USER_HI)
    assert capped.total_usd() == pytest.approx(0.015)
    assert capped.remaining_usd() == 0.0
    assert repr(capped) == "CostCappedChat(inner=gpt-4o-2024-08-06, spent=$0.0150, remaining=$0.0000)"
    refusal = "invalid input: CostCappedChatModel: cost cap exceeded ($0.0150 used, $0.0100 limit)"
    raises(ValueError, refusal, lambda: capped.invoke(USER_HI))
    assert len(fake.requests()) == 2
    assert capped.total_usd() == pytest.approx(0.015)
    assert capped.reset() is None
    assert capped.total_usd() == 0.0
    capped.invoke(USER_HI)
    assert len(fake.requests()) == 3


@pytest.mark.parametrize("cap", [0, -3.5, math.nan])
def test_cost_cap_of_nothing_refuses_every_call(fake, chat, cap):
    capped = CostCappedChat(chat, cap)
    raises(ValueError, "invalid input: CostCappedChatModel: cost cap exceeded ($0.0000 used, $0.0000 limit)",
           lambda: capped.invoke(USER_HI))
    assert capped.remaining_usd() == 0.0
    assert fake.requests() == []


def test_cost_cap_prices_by_the_reply_model(fake):
    cases = [
        # (prices, reply model, expected cost of 1000 prompt and 500 completion tokens)
        ({"gpt-4o": (2.5, 10.0)}, "GPT-4o", 0.0075),                  # case-insensitive
        ({}, "gpt-4o", 0.0),                                          # an empty table prices nothing
        ({"other": (2.5, 10.0)}, "gpt-4o", 0.0),                      # never merged with the built-in table
        (None, "gpt-4o-mini-2024-07-18", (1000 * 0.15 + 500 * 0.6) / 1e6),  # longest built-in key wins
        (None, "gpt-4o-2024-08-06", 0.0075),
    ]
    for prices, model, cost in cases:
        fake.script(completion(usage=(1000, 500, 1500)))
        capped = CostCappedChat(openai(fake, model), math.inf, prices)
        capped.invoke(USER_HI)
        assert capped.total_usd() == pytest.approx(cost, abs=1e-12), (prices, model)
        assert capped.remaining_usd() == math.inf


def test_cost_cap_prices_cache_tokens(bedrock):
    bedrock.script({"json": {
        "content": [{"type": "text", "text": "ok"}], "stop_reason": "end_turn",
        "usage": {"input_tokens": 1000, "output_tokens": 500, "cache_read_input_tokens": 1000,
                  "cache_creation_input_tokens": 1000}}})
    capped = CostCappedChat(claude(bedrock), 1.0, prices={"claude-3": (2.5, 10.0)})
    assert capped.invoke(USER_HI)["usage"]["cache_read"] == 1000
    assert capped.total_usd() == pytest.approx(0.0075 + 0.00025 + 0.003125)


def test_cost_cap_failing_model_is_not_charged(fake, chat):
    fake.script(FAILURE)
    capped = CostCappedChat(chat, 1.0, prices={"": (1000.0, 1000.0)})
    raises(ValueError, FAILURE_TEXT, lambda: capped.invoke(USER_HI))
    assert capped.total_usd() == 0.0


def test_cost_cap_construction_errors(chat):
    cases = [
        (lambda: CostCappedChat(chat, "1"), TypeError, "argument 'max_usd': must be real number, not str"),
        (lambda: CostCappedChat(chat, None), TypeError, "argument 'max_usd': must be real number, not NoneType"),
        (lambda: CostCappedChat(chat, 1.0, [("m", (1, 2))]), TypeError,
         "argument 'prices': 'list' object cannot be converted to 'PyDict'"),
        (lambda: CostCappedChat(chat), TypeError, None),
        (lambda: CostCappedChat(chat, 1.0, prices={"m": [2.5, 10.0]}), TypeError,
         "'list' object cannot be converted to 'PyTuple'"),
        (lambda: CostCappedChat(chat, 1.0, prices={"m": (1.0, 2.0, 3.0)}), ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        (lambda: CostCappedChat(chat, 1.0, prices={"m": (1.0, "2")}), TypeError, "must be real number, not str"),
        (lambda: CostCappedChat(chat, 1.0, prices={1: (1.0, 2.0)}), TypeError,
         "'int' object cannot be converted to 'PyString'"),
        # The model is checked after the argument types, before the entries.
        (lambda: CostCappedChat("x", "1"), TypeError, "argument 'max_usd': must be real number, not str"),
        (lambda: CostCappedChat("x", 1.0, prices=[]), TypeError,
         "argument 'prices': 'list' object cannot be converted to 'PyDict'"),
        (lambda: CostCappedChat("x", 1.0, prices={1: 2}), ValueError, NOT_A_MODEL),
    ]
    for build, exception, message in cases:
        raises(exception, message, build)
    assert CostCappedChat(chat, 2, prices={"m": (1, 2)}).remaining_usd() == 2.0


# ---- TokenBudgetChat ---------------------------------------------------------------------


def msg(role, content):
    return {"role": role, "content": content}


def tokens(messages):
    return count_message_tokens("m", messages)


def test_token_budget_trims_as_given(fake, chat):
    system = msg("system", "You are terse.")
    user1 = msg("user", "Tell me everything about the history of the Roman Empire, in detail.")
    assistant1 = msg("assistant", "Too long.")
    user2 = msg("user", "Summarise it.")
    cases = [
        # (history, budget, what is sent)
        # Only user 2 and assistant 1 fit beside the system message.
        ([system, user1, assistant1, user2], tokens([system, assistant1, user2]), [system, assistant1, user2]),
        # A system message between others moves to the front.
        ([user1, system, user2], tokens([system, user2]), [system, user2]),
        # The walk stops at the first message that does not fit, even when an
        # older, shorter one would.
        ([assistant1, user1, user2], tokens([assistant1, user2]), [user2]),
        # A budget of 0 still sends the system messages and the newest one.
        ([system, user1, assistant1, user2], 0, [system, user2]),
        # An empty list counts 2 and is sent on.
        ([], 1, []),
        # At the budget exactly, nothing is cut.
        ([system, user1, assistant1, user2], tokens([system, user1, assistant1, user2]),
         [system, user1, assistant1, user2]),
    ]
    for history, budget, expected in cases:
        fake.reset()
        assert budget < tokens(history) or expected == history
        TokenBudgetChat(chat, budget, auto_trim=True).invoke(history, max_tokens=7)
        body = fake.bodies()[0]
        assert body["messages"] == expected, (history, budget)
        assert body["max_tokens"] == 7


def test_token_budget_strict_refuses(fake, chat):
    history = [msg("user", "x" * 40), msg("assistant", "y" * 40), msg("user", "z")]
    count = tokens(history)
    strict = TokenBudgetChat(chat, count - 1)
    refusal = (f"invalid input: TokenBudgetChatModel: messages use ~{count} tokens, budget is {count - 1}. "
               "Trim upstream or enable .auto_trim().")
    raises(ValueError, refusal, lambda: strict.invoke(history))
    raises(ValueError, "invalid input: TokenBudgetChatModel: messages use ~2 tokens, budget is 1. "
           "Trim upstream or enable .auto_trim().", lambda: TokenBudgetChat(chat, 1).invoke([]))
    assert fake.requests() == []
    TokenBudgetChat(chat, count, auto_trim=False).invoke(history)
    assert len(fake.bodies()[0]["messages"]) == 3
    fake.script(FAILURE)
    raises(ValueError, FAILURE_TEXT, lambda: TokenBudgetChat(chat, 2**64 - 1).invoke(history))


def test_token_budget_construction_errors(chat):
    cases = [
        (lambda: TokenBudgetChat(chat, 10, auto_trim=1), TypeError,
         "argument 'auto_trim': 'int' object cannot be converted to 'PyBool'"),
        (lambda: TokenBudgetChat(chat, 10, None), TypeError,
         "argument 'auto_trim': 'NoneType' object cannot be converted to 'PyBool'"),
        (lambda: TokenBudgetChat(chat, -1), OverflowError, None),
        (lambda: TokenBudgetChat(chat, 2**64), OverflowError, None),
        (lambda: TokenBudgetChat(chat, 1.5), TypeError,
         "argument 'max_tokens': 'float' object cannot be interpreted as an integer"),
        (lambda: TokenBudgetChat(chat), TypeError, None),
        (lambda: TokenBudgetChat("x", -1), OverflowError, None),
        (lambda: TokenBudgetChat("x", 10, auto_trim=1), TypeError,
         "argument 'auto_trim': 'int' object cannot be converted to 'PyBool'"),
        (lambda: TokenBudgetChat("x", 10), ValueError, NOT_A_MODEL),
    ]
    for build, exception, message in cases:
        raises(exception, message, build)


# ---- PiiScrubbingChat --------------------------------------------------------------------

EMAIL_TEXT = "Email me at jane.doe@example.com"
SCRUBBED = "Email me at <EMAIL>"


def test_pii_never_reaches_the_service(fake, chat):
    history = [msg("system", EMAIL_TEXT), msg("user", EMAIL_TEXT), msg("assistant", EMAIL_TEXT),
               msg("user", [{"type": "text", "text": "card 4111 1111 1111 1111"},
                            {"type": "text", "text": " call 555-123-4567"}])]
    originals = [dict(message) for message in history]
    cases = [
        # (constructor arguments, what the system message becomes)
        ((), EMAIL_TEXT),
        ((None, False, False), EMAIL_TEXT),
        ((None, True), SCRUBBED),
    ]
    for arguments, system in cases:
        fake.reset()
        PiiScrubbingChat(chat, *arguments).invoke(history)
        body = fake.bodies()[0]
        assert [(message["role"], message["content"]) for message in body["messages"][:3]] == [
            ("system", system), ("user", SCRUBBED), ("assistant", EMAIL_TEXT)]
        assert "4111" not in fake.requests()[0]["body"] and "555-123" not in fake.requests()[0]["body"]
        assert "jane.doe" not in str(body["messages"][1:2] + body["messages"][3:])
    assert history == originals  # the caller's dicts are not changed


def test_pii_scrubbing_of_the_reply(fake, chat):
    fake.script(completion(text="Reach jane.doe@example.com", usage=(3, 2, 5), finish_reason="length"),
                completion(text="Reach jane.doe@example.com"))
    reply = PiiScrubbingChat(chat, scrub_outputs=True).invoke(USER_HI)
    assert reply["text"] == "Reach <EMAIL>"
    assert (reply["model"], reply["finish_reason"], reply["usage"]["total"]) == ("m", "length", 5)
    assert PiiScrubbingChat(chat).invoke(USER_HI)["text"] == "Reach jane.doe@example.com"


def test_pii_scrubbing_twice_keeps_the_labels(fake, chat):
    twice = PiiScrubbingChat(PiiScrubbingChat(chat))
    twice.invoke([msg("user", EMAIL_TEXT), msg("tool", "ip 10.0.0.1")])
    assert sent(fake) == [[("user", SCRUBBED), ("tool", "ip 10.0.0.1")]]
    twice.invoke([])
    assert fake.bodies()[1]["messages"] == []
    fake.script(FAILURE)
    raises(ValueError, FAILURE_TEXT, lambda: twice.invoke(USER_HI))


def test_pii_scrubbing_construction_errors(chat):
    cases = [
        (lambda: PiiScrubbingChat(chat, scrubber="x"), TypeError, "'str' object cannot be converted to 'PiiScrubber'"),
        (lambda: PiiScrubbingChat(chat, scrub_system=None), TypeError,
         "argument 'scrub_system': 'NoneType' object cannot be converted to 'PyBool'"),
        (lambda: PiiScrubbingChat(chat, scrub_outputs="yes"), TypeError,
         "argument 'scrub_outputs': 'str' object cannot be converted to 'PyBool'"),
        (lambda: PiiScrubbingChat(chat, None, False, False, 1), TypeError, None),
        (lambda: PiiScrubbingChat(chat, unknown=1), TypeError, None),
        (lambda: PiiScrubbingChat("x", scrub_system=1), TypeError,
         "argument 'scrub_system': 'int' object cannot be converted to 'PyBool'"),
        (lambda: PiiScrubbingChat("x", scrubber="x"), ValueError, NOT_A_MODEL),
    ]
    for build, exception, message in cases:
        raises(exception, message, build)


# ---- PromptCachingChat -------------------------------------------------------------------


def cache_marks(bedrock):
    """Per request: the cache marks of the system blocks and of the other messages, in order."""
    marks = []
    for body in bedrock.bodies():
        system = ["cache_control" in block for block in body.get("system", [])]
        others = [any("cache_control" in block for block in message["content"]) for message in body["messages"]]
        marks.append((system, others))
    return marks


def test_prompt_caching_marks_on_the_wire(bedrock):
    model = claude(bedrock)
    system, user, assistant = msg("system", "rules"), msg("user", "question"), msg("assistant", "answer")
    ten, eleven = msg("user", "x" * 10), msg("user", "x" * 11)
    cases = [
        # (constructor keywords, messages, (system marks, other marks))
        ({}, [system, user, msg("system", "more")], ([True, False], [False])),
        ({"cache_system": False}, [system, user], ([False], [False])),
        ({"cache_last_user_if_over": 10}, [ten], ([], [False])),
        ({"cache_last_user_if_over": 10}, [eleven], ([], [True])),
        ({"cache_last_user_if_over": 10}, [msg("user", "é" * 5)], ([], [False])),   # 10 bytes
        ({"cache_last_user_if_over": 10}, [msg("user", "é" * 6)], ([], [True])),
        ({"cache_last_user_if_over": 0}, [msg("user", "")], ([], [False])),
        # Only the last user message is looked at, however long the others are.
        ({"cache_system": False, "cache_last_user_if_over": 5}, [eleven, assistant, msg("user", "hi")],
         ([], [False, False, False])),
        ({"cache_indices": [2, 7]}, [system, user, assistant], ([True], [False, True])),
        ({"cache_indices": (1,), "cache_system": False}, [system, user], ([False], [True])),
        ({"cache_indices": range(2), "cache_system": False}, [user, assistant], ([], [True, True])),
        ({"cache_indices": [], "cache_system": False}, [user], ([], [False])),
        # A mark the caller set stays, whatever the policy.
        ({"cache_system": False}, [dict(user, cache=True)], ([], [True])),
    ]
    for keywords, messages, marks in cases:
        bedrock.reset()
        PromptCachingChat(model, **keywords).invoke(messages)
        assert cache_marks(bedrock) == [marks], (keywords, messages)
    assert "cache" not in user  # the caller's dicts are not changed


class HugeLength:
    """A sequence that claims more items than any machine holds."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        if index < 2:
            return index
        raise IndexError(index)


def test_prompt_caching_construction_errors(bedrock):
    model = claude(bedrock)
    cases = [
        (lambda: PromptCachingChat(model, cache_system=None), TypeError,
         "argument 'cache_system': 'NoneType' object cannot be converted to 'PyBool'"),
        (lambda: PromptCachingChat(model, cache_last_user_if_over=1.5), TypeError,
         "argument 'cache_last_user_if_over': 'float' object cannot be interpreted as an integer"),
        (lambda: PromptCachingChat(model, cache_last_user_if_over=-1), OverflowError, None),
        (lambda: PromptCachingChat(model, cache_indices="01"), TypeError,
         "argument 'cache_indices': Can't extract `str` to `Vec`"),
        (lambda: PromptCachingChat(model, cache_indices={1}), TypeError,
         "argument 'cache_indices': 'set' object cannot be converted to 'Sequence'"),
        (lambda: PromptCachingChat(model, cache_indices=(i for i in [1])), TypeError,
         "argument 'cache_indices': 'generator' object cannot be converted to 'Sequence'"),
        (lambda: PromptCachingChat(model, cache_indices=[1, "2"]), TypeError,
         "argument 'cache_indices': 'str' object cannot be interpreted as an integer"),
        (lambda: PromptCachingChat(model, cache_indices=[-1]), OverflowError, None),
        (lambda: PromptCachingChat("x", cache_indices="01"), TypeError,
         "argument 'cache_indices': Can't extract `str` to `Vec`"),
        (lambda: PromptCachingChat("x", cache_indices=[1]), ValueError, NOT_A_MODEL),
        # A length no list could have, as Python's own list() reports it.
        (lambda: PromptCachingChat(model, cache_indices=HugeLength()), MemoryError, None),
    ]
    for build, exception, message in cases:
        raises(exception, message, build)

    class NoLength:
        """A sequence by the interpreter's test that cannot tell its length."""

        def __getitem__(self, index):
            if index < 2:
                return index + 1
            raise IndexError(index)

    bedrock.reset()
    PromptCachingChat(model, False, None, NoLength()).invoke([msg("user", "a"), msg("assistant", "b"),
                                                               msg("user", "c")])
    assert cache_marks(bedrock) == [([], [False, True, True])]
    bedrock.script(FAILURE)
    raises(ValueError, None, lambda: PromptCachingChat(model).invoke(USER_HI))


# ---- SelfConsistencyChat -------------------------------------------------------------------


def replies(*texts, gather=None):
    scripted = [completion(text=text, usage=(1, index + 1, index + 2)) for index, text in enumerate(texts)]
    if gather:
        for reply in scripted:
            reply["gather"] = {"name": gather, "count": len(texts)}
    return scripted


def usage_of(*indexes):
    return {"prompt": len(indexes), "completion": sum(i + 1 for i in indexes),
            "total": sum(i + 2 for i in indexes), "cache_creation": 0, "cache_read": 0}


FLOAT32_OF_0_7 = struct.unpack("f", struct.pack("f", 0.7))[0]


def test_self_consistency_samples_at_once_and_votes(fake, chat):
    # The fake holds every answer until all five requests are in: they were in flight together.
    fake.script(*replies("Paris", "London", "  PARIS ", "paris\n", "London", gather="five"))
    reply = SelfConsistencyChat(chat).invoke(USER_HI, temperature=0.0, max_tokens=9)
    assert reply["text"] in ("Paris", "  PARIS ", "paris\n")
    assert reply["usage"] == usage_of(0, 1, 2, 3, 4)
    bodies = fake.bodies()
    assert len(bodies) == 5
    assert {(body["temperature"], body["max_tokens"]) for body in bodies} == {(FLOAT32_OF_0_7, 9)}


def test_self_consistency_with_one_sample(fake, chat):
    fake.script(*replies("only"))
    reply = SelfConsistencyChat(chat, samples=0, temperature=1).invoke(USER_HI)
    assert (reply["text"], reply["usage"]) == ("only", usage_of(0))
    assert [body["temperature"] for body in fake.bodies()] == [1.0]


def test_self_consistency_failed_samples(fake, chat):
    fake.script(FAILURE, *replies("a", "b", "c"), FAILURE)
    recorded = []
    reply = SelfConsistencyChat(chat, voter=lambda sample: recorded.append(sample)).invoke(USER_HI)
    assert len(recorded) == 3 and reply["usage"] == usage_of(0, 1, 2)
    # No key at all: the first successful answer.
    assert reply["text"] == recorded[0]["text"]
    fake.script(*[FAILURE] * 3)
    raises(ValueError, FAILURE_TEXT, lambda: SelfConsistencyChat(chat, samples=3).invoke(USER_HI))


def test_self_consistency_python_voter(fake, chat):
    seen = []

    def last_word(sample):
        seen.append(sample)
        if sample["text"] == "abstain":
            return None
        return sample["text"].split()[-1]

    fake.script(*replies("so 42", "abstain", "hence 41", "thus 42", "abstain"))
    reply = SelfConsistencyChat(chat, voter=last_word).invoke(USER_HI)
    assert len(seen) == 5
    assert all(list(sample) == ["text", "model", "usage"] for sample in seen)
    assert all(list(sample["usage"]) == ["prompt", "completion", "total"] for sample in seen)
    assert seen[0]["model"] == "m"
    # The earliest answer, in sample order, whose key is the most frequent one.
    assert reply["text"] == next(s["text"] for s in seen if s["text"] != "abstain" and s["text"].endswith("42"))
    assert reply["usage"] == usage_of(0, 1, 2, 3, 4)


@pytest.mark.parametrize("voter", [lambda sample: 1, lambda sample: 1 / 0, 42, lambda sample: b"key",
                                   lambda: "takes no argument"])
def test_self_consistency_voter_without_keys_takes_the_first_answer(fake, chat, voter):
    order = []
    fake.script(*replies("x", "y", "z"))
    # The first answer in sample order is found through a second wrapper's
    # voter, which sees the same order.
    reply = SelfConsistencyChat(chat, samples=3, voter=voter).invoke(USER_HI)
    assert reply["text"] in ("x", "y", "z") and reply["usage"] == usage_of(0, 1, 2)
    fake.script(*replies("x", "y", "z"))

    def record_then(sample):
        order.append(sample["text"])
        try:
            return voter(sample) if callable(voter) else None
        except Exception:
            return None

    reply = SelfConsistencyChat(chat, samples=3, voter=record_then).invoke(USER_HI)
    assert reply["text"] == order[0]


def test_self_consistency_construction_errors(chat):
    cases = [
        (lambda: SelfConsistencyChat(chat, samples=-1), OverflowError, None),
        (lambda: SelfConsistencyChat(chat, samples=2**64), OverflowError, None),
        (lambda: SelfConsistencyChat(chat, samples="3"), TypeError,
         "argument 'samples': 'str' object cannot be interpreted as an integer"),
        (lambda: SelfConsistencyChat(chat, temperature=None), TypeError,
         "argument 'temperature': must be real number, not NoneType"),
        (lambda: SelfConsistencyChat(), TypeError, None),
        (lambda: SelfConsistencyChat(chat, bogus=1), TypeError, None),
        (lambda: SelfConsistencyChat("x", samples=-1), OverflowError, None),
        (lambda: SelfConsistencyChat("x"), ValueError, NOT_A_MODEL),
    ]
    for build, exception, message in cases:
        raises(exception, message, build)


@pytest.mark.parametrize("samples", [2**61, 2**64 - 1])
def test_self_consistency_samples_beyond_memory_raise_memory_error(fake, chat, samples):
    # The samples run at once, so their bookkeeping is sized up front: a
    # count no machine can hold fails that call cleanly and sends nothing.
    # (Counts beyond any vector's size, so that the outcome does not hang on
    # how the machine overcommits memory.)
    wrapper = SelfConsistencyChat(chat, samples=samples)
    with pytest.raises(MemoryError):
        wrapper.invoke(USER_HI)
    assert fake.requests() == []
    fake.script(*replies("a"))
    assert SelfConsistencyChat(chat, samples=1).invoke(USER_HI)["text"] == "a"


def test_self_consistency_voter_in_a_cycle_is_collected(fake, chat):
    fake.script(*replies("a", "a"))

    def make_cycle():
        holder = []

        def voter(sample):
            return holder and sample["text"]

        chat_object = SelfConsistencyChat(chat, samples=2, voter=voter)
        holder.append(chat_object)
        assert chat_object.invoke(USER_HI)["text"] == "a"
        return weakref.ref(voter)

    voter_ref = make_cycle()
    gc.collect()
    assert voter_ref() is None


def test_self_consistency_voter_lives_while_another_holder_uses_it(fake, chat):
    calls = []

    def make_cycle_held_elsewhere():
        holder = []

        def voter(sample):
            calls.append(len(holder))
            return sample["text"]

        holder.append(SelfConsistencyChat(chat, samples=2, voter=voter))
        # The cycle (voter, list, object) is reachable only through the
        # native model that the outer wrapper holds.
        return CostCappedChat(holder[0], 1.0), weakref.ref(voter)

    outer, voter_ref = make_cycle_held_elsewhere()
    gc.collect()
    assert voter_ref() is not None
    fake.script(*replies("b", "b"))
    assert outer.invoke(USER_HI)["text"] == "b"
    assert calls == [1, 1]


# Every way a decorator can stand over a chat object that keeps a Python
# callable: the callable refers back to the outermost object, and only the
# natives connect them.
WRAPPINGS = {
    "CostCappedChat": lambda model: CostCappedChat(model, 1.0),
    "TokenBudgetChat": lambda model: TokenBudgetChat(model, 10**6),
    "PiiScrubbingChat": lambda model: PiiScrubbingChat(model),
    "PromptCachingChat": lambda model: PromptCachingChat(model),
    "SelfConsistencyChat": lambda model: SelfConsistencyChat(model, samples=1),
    "two layers": lambda model: TokenBudgetChat(CostCappedChat(model, 1.0), 10**6),
}


@pytest.mark.parametrize("wrap", list(WRAPPINGS.values()), ids=list(WRAPPINGS))
def test_a_cycle_through_a_wrapped_request_hook_is_collected(fake, wrap):
    def make_cycle():
        box = []

        def hook(model, body):
            return box

        box.append(wrap(OpenAIChat("k", "gpt-test", base_url=fake.url + "/v1", on_request=hook)))
        return weakref.ref(hook)

    hook_ref = make_cycle()
    gc.collect()
    assert hook_ref() is None


@pytest.mark.parametrize("wrap", list(WRAPPINGS.values()), ids=list(WRAPPINGS))
def test_a_cycle_through_a_wrapped_voter_is_collected(fake, chat, wrap):
    def make_cycle():
        box = []

        def voter(sample):
            return box and sample["text"]

        box.append(wrap(SelfConsistencyChat(chat, samples=2, voter=voter)))
        return weakref.ref(voter)

    voter_ref = make_cycle()
    gc.collect()
    assert voter_ref() is None


@pytest.mark.parametrize("wrap", list(WRAPPINGS.values()), ids=list(WRAPPINGS))
def test_a_wrapper_keeps_the_hook_of_a_dropped_chat_working(fake, wrap):
    calls = []
    wrapper = wrap(OpenAIChat("k", "gpt-test", base_url=fake.url + "/v1", on_request=lambda m, b: calls.append(m)))
    gc.collect()
    fake.script(completion("ok"))
    assert wrapper.invoke(USER_HI)["text"] == "ok"
    assert calls == ["gpt-test"]


def test_self_consistency_votes_on_runtime_threads(fake, chat):
    # Inside a race each inner runs as a task on the shared runtime: the
    # voter is called there, taking the interpreter lock itself.
    threads = []

    def voter(sample):
        threads.append(threading.get_ident())
        return sample["text"]

    voting = SelfConsistencyChat(chat, samples=2, voter=voter)
    fake.script(*replies("r", "r", "r", "r"))
    assert RaceChat([voting, voting]).invoke(USER_HI)["text"] == "r"
    assert threads and threading.get_ident() not in threads


def test_decorators_around_and_under_the_other_chat_classes(anthropic):
    chat = AnthropicChat("k", "claude-test", base_url=anthropic.url + "/v1")
    marked = PromptCachingChat(chat, cache_last_user_if_over=3)
    structured = with_structured_output(CostCappedChat(marked, 1.0), {"type": "object"}, name="answer")
    anthropic.script({"json": {"type": "message", "role": "assistant", "model": "claude-test",
                               "content": [{"type": "text", "text": "{\"a\": 1}"}], "stop_reason": "end_turn",
                               "usage": {"input_tokens": 1, "output_tokens": 1}}})
    assert SelfConsistencyChat(structured, samples=1).invoke(
        [msg("system", "rules"), msg("user", "long question")])["text"] == '{"a": 1}'
    body = anthropic.bodies()[0]
    assert body["system"] == [{"type": "text", "text": "rules", "cache_control": {"type": "ephemeral"}}]
    assert body["messages"][0]["content"][-1]["cache_control"] == {"type": "ephemeral"}
