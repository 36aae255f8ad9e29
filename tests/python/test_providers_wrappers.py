"""RaceChat, TimeoutChat and FallbackChat over OpenAIChat objects served by
the fake OpenAI service (one fake per model, so each model's requests and
replies can be told apart)."""
import threading

import pytest

from tarnwick.cache import MemoryCache
from tarnwick.providers import FallbackChat, OpenAIChat, RaceChat, TimeoutChat

from chat_fakes import completion
from fake_servers import FakeServer

USER_HI = [{"role": "user", "content": "hi"}]
NOT_A_MODEL = ("model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, CohereChat, "
               "StructuredChatModel, FallbackChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, "
               "CostCappedChat, SelfConsistencyChat, or MiddlewareChat")


@pytest.fixture(scope="module")
def services():
    started = [FakeServer("openai_server.py"), FakeServer("openai_server.py")]
    yield started
    for service in started:
        service.close()


@pytest.fixture
def fakes(services):
    for service in services:
        service.reset()
    return services


@pytest.fixture
def models(fakes):
    return [OpenAIChat(api_key="k", model=f"m{index}", base_url=fake.url + "/v1") for index, fake in enumerate(fakes)]


def _raises(call, exception, message):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception and str(caught.value) == message


def test_surface():
    assert RaceChat.__text_signature__ == "(models)"
    assert TimeoutChat.__text_signature__ == "(model, timeout_ms)"
    assert FallbackChat.__text_signature__ == "(models, fall_through_on_all=False)"
    for cls in (RaceChat, TimeoutChat, FallbackChat):
        assert cls.invoke.__text_signature__ == "($self, messages, temperature=None, max_tokens=None)"
        assert cls.invoke.__doc__ in (None, "")
        assert sorted(name for name in vars(cls) if not name.startswith("__")) == ["ainvoke", "invoke"]
    assert RaceChat.__doc__.startswith("Race N chat models concurrently — first success wins, the rest are\n")
    assert TimeoutChat.__doc__.startswith("Wrap any chat model with a per-invocation deadline.")
    assert FallbackChat.__doc__.endswith("```")


CONSTRUCTION_ERRORS = [
    (lambda m: RaceChat([]), ValueError, "RaceChat: need at least one inner model"),
    (lambda m: RaceChat((m[0], m[1])), TypeError, "argument 'models': 'tuple' object cannot be converted to 'PyList'"),
    (lambda m: RaceChat([m[0], "gpt"]), ValueError, NOT_A_MODEL),
    (lambda m: RaceChat(), TypeError, None),
    (lambda m: TimeoutChat(m[0], -1), OverflowError, None),
    (lambda m: TimeoutChat("x", -1), OverflowError, None),
    (lambda m: TimeoutChat(m[0], 5.0), TypeError,
     "argument 'timeout_ms': 'float' object cannot be interpreted as an integer"),
    (lambda m: TimeoutChat("x", 5), ValueError, NOT_A_MODEL),
    (lambda m: FallbackChat([]), ValueError, "FallbackChat: chain must have at least one model"),
    (lambda m: FallbackChat([m[0]], fall_through_on_all=None), TypeError,
     "argument 'fall_through_on_all': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda m: FallbackChat([m[0]], fall_through_on_all=1), TypeError,
     "argument 'fall_through_on_all': 'int' object cannot be converted to 'PyBool'"),
    (lambda m: FallbackChat({m[0]}), TypeError, "argument 'models': 'set' object cannot be converted to 'PyList'"),
    (lambda m: FallbackChat([None]), ValueError, NOT_A_MODEL),
]


@pytest.mark.parametrize("build, exception, text", CONSTRUCTION_ERRORS)
def test_construction_errors(models, build, exception, text):
    with pytest.raises(exception) as caught:
        build(models)
    assert type(caught.value) is exception
    if text is not None:
        assert str(caught.value) == text


def test_reprs_name_the_inner_models(models):
    race = RaceChat([RaceChat(models), FallbackChat([models[0]]), TimeoutChat(models[1], 10)])
    assert repr(race) == "race(race, fallback, m1)"
    assert repr(FallbackChat(models, True)) == repr(FallbackChat(models)) == "fallback(m0, m1)"
    assert repr(TimeoutChat(race, 0)) == "TimeoutChat()"


def test_race_answers_with_the_first_success(fakes, models):
    fakes[0].script({"status": 500, "body": "down"})
    fakes[1].script({**completion("second"), "head_delay_ms": 100})
    race = RaceChat(models)
    assert race.invoke(USER_HI, temperature=0.25, max_tokens=9)["text"] == "second"
    for fake in fakes:
        [body] = fake.bodies()
        assert body["temperature"] == 0.25 and body["max_tokens"] == 9


def test_race_sends_to_all_at_once_even_the_same_model_twice(fakes, models):
    fakes[0].script(*[{**completion(f"r{index}"), "gather": {"name": "race", "count": 2}} for index in range(2)])
    race = RaceChat([models[0], models[0]])
    assert race.invoke(USER_HI)["text"] in ("r0", "r1")
    assert len(fakes[0].requests()) == 2


def test_race_failure_lists_every_inner(fakes, models):
    fakes[0].script({"status": 400, "body": "first"})
    fakes[1].script({"status": 401, "body": "second", "head_delay_ms": 200})
    _raises(lambda: RaceChat(models).invoke(USER_HI), RuntimeError,
            "other: RaceChatModel: all 2 inners failed:\n"
            "  - provider error: 400 Bad Request: first\n"
            "  - provider error: 401 Unauthorized: second")


def test_race_of_one_lists_its_failure_but_passes_a_time_out_on(fakes, models):
    fakes[0].script({"status": 400, "body": "only"})
    _raises(lambda: RaceChat([models[0]]).invoke(USER_HI), RuntimeError,
            "other: RaceChatModel: all 1 inners failed:\n  - provider error: 400 Bad Request: only")
    fakes[0].script({**completion("late"), "head_delay_ms": 5000})
    _raises(lambda: RaceChat([TimeoutChat(models[0], 200)]).invoke(USER_HI), RuntimeError, "request timed out")


def test_deadlines_and_races_do_not_wait_for_python_work(fakes):
    release = threading.Event()
    finished = threading.Event()

    def blocking_hook(model, body):
        release.wait(30)
        finished.set()

    blocked = OpenAIChat(api_key="k", model="blocked", base_url=fakes[0].url + "/v1", on_request=blocking_hook)
    try:
        _raises(lambda: TimeoutChat(blocked, 200).invoke(USER_HI), RuntimeError, "request timed out")
        assert not finished.is_set()  # the call answered while the hook still ran
        fakes[1].script(completion("fast"))
        fast = OpenAIChat(api_key="k", model="fast", base_url=fakes[1].url + "/v1")
        assert RaceChat([blocked, fast]).invoke(USER_HI)["text"] == "fast"
        assert not finished.is_set()
    finally:
        release.set()
    assert finished.wait(10)
    # The hooks ran on to their end in the background; what they led to was
    # dropped, and the model answers later calls as before.
    fakes[0].script(completion("after"))
    assert blocked.invoke(USER_HI)["text"] == "after"


def test_a_zero_timeout_returns_what_needs_no_waiting(fakes, models):
    calls = []
    hooked = OpenAIChat(api_key="k", model="m", base_url=fakes[1].url + "/v1",
                        on_request=lambda model, body: calls.append(model))
    fakes[1].script({**completion("late"), "head_delay_ms": 5000})
    _raises(lambda: TimeoutChat(hooked, 0).invoke(USER_HI), RuntimeError, "request timed out")
    assert calls == ["m"]  # the hook ran; the request had to wait and was cut
    models[0].with_cache(MemoryCache())
    assert models[0].invoke(USER_HI)["text"] == "Hello from the fake"
    sent_before = len(fakes[0].requests())
    assert TimeoutChat(models[0], 0).invoke(USER_HI)["text"] == "Hello from the fake"
    assert len(fakes[0].requests()) == sent_before  # the cached answer needed no request


def test_wrappers_keep_the_model_as_it_was(fakes, models):
    race = RaceChat([models[0]])
    models[0].with_retry(min_delay_ms=0, max_delay_ms=0, jitter=False)
    fakes[0].script({"status": 503, "body": "a"}, completion("retried"))
    with pytest.raises(RuntimeError, match="503"):
        race.invoke(USER_HI)  # the race holds the model from before with_retry
    assert models[0].invoke(USER_HI)["text"] == "retried"


def test_timeout_passes_results_and_cuts_slow_calls(fakes, models):
    assert TimeoutChat(models[0], timeout_ms=10_000).invoke(USER_HI)["text"] == "Hello from the fake"
    fakes[0].script({"status": 400, "body": "bad"})
    _raises(lambda: TimeoutChat(models[0], 10_000).invoke(USER_HI), RuntimeError,
            "provider error: 400 Bad Request: bad")
    fakes[0].script({**completion("late"), "head_delay_ms": 5000})
    _raises(lambda: TimeoutChat(models[0], 0).invoke(USER_HI), RuntimeError, "request timed out")
    fakes[0].script({**completion("late"), "head_delay_ms": 5000})
    _raises(lambda: TimeoutChat(models[0], 200).invoke(USER_HI), RuntimeError, "request timed out")


@pytest.mark.parametrize("first, falls_through", [
    ({"status": 400, "body": "bad"}, False),
    ({"status": 503, "body": "busy"}, True),
    ({"status": 429, "body": "slow"}, True),
    ({"status": 500, "body": "oops"}, True),
])
def test_fallback_moves_on_for_transient_failures(fakes, models, first, falls_through):
    fakes[0].script(first)
    fakes[1].script(completion("backup"))
    chat = FallbackChat(models)
    if falls_through:
        assert chat.invoke(USER_HI)["text"] == "backup"
    else:
        _raises(lambda: chat.invoke(USER_HI), RuntimeError, "provider error: 400 Bad Request: bad")
    assert len(fakes[1].requests()) == int(falls_through)


def test_fallback_through_every_error_and_the_last_error(fakes, models):
    fakes[0].script({"status": 400, "body": "bad"})
    assert FallbackChat(models, fall_through_on_all=True).invoke(USER_HI)["text"] == "Hello from the fake"
    fakes[0].script({"status": 503, "body": "a"})
    fakes[1].script({"status": 502, "body": "b"})
    _raises(lambda: FallbackChat(models).invoke(USER_HI), RuntimeError, "provider error: 502 Bad Gateway: b")
    fakes[0].script({"status": 404, "body": "only"})
    _raises(lambda: FallbackChat([models[0]]).invoke(USER_HI), RuntimeError, "provider error: 404 Not Found: only")


def test_fallback_over_a_timeout(fakes, models):
    fakes[0].script({**completion("late"), "head_delay_ms": 5000})
    chat = FallbackChat([TimeoutChat(models[0], 200), models[1]])
    assert chat.invoke(USER_HI)["text"] == "Hello from the fake"
    assert repr(chat) == "fallback(m0, m1)"


def test_wrapper_invoke_checks_arguments_first(fakes, models):
    chat = FallbackChat(models)
    _raises(lambda: chat.invoke(("a",)), TypeError, "argument 'messages': 'tuple' object cannot be converted to 'PyList'")
    _raises(lambda: chat.invoke([{"role": "x", "content": ""}]), ValueError, "bad role: x")
    with pytest.raises(TypeError):
        chat.invoke(USER_HI, response_format={})
    assert all(fake.requests() == [] for fake in fakes)
