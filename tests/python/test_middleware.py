"""tarnwick.middleware: chains of the built-in middlewares, and MiddlewareChat
around OpenAIChat objects served by the fake OpenAI service. A MiddlewareChat
has no invoke of its own, so calls go through the wrappers that accept any chat
model (FallbackChat, TimeoutChat, RaceChat); what the hooks did is read from
the request bodies the fake received."""
import importlib
import sys

import pytest

import tarnwick
from tarnwick.middleware import (LoggingMiddleware, MessageWindowMiddleware, MiddlewareChain, MiddlewareChat,
                                 SystemPromptMiddleware)
from tarnwick.providers import FallbackChat, OpenAIChat, RaceChat, TimeoutChat

from chat_fakes import completion, fake, service  # noqa: F401  (fixtures)

NOT_A_MIDDLEWARE = ("expected a tarnwick middleware instance (LoggingMiddleware, MessageWindowMiddleware, "
                    "SystemPromptMiddleware)")
NOT_A_MODEL = ("model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, CohereChat, "
               "StructuredChatModel, FallbackChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, "
               "CostCappedChat, SelfConsistencyChat, or MiddlewareChat")


def user(text):
    return {"role": "user", "content": text}


def assistant(text):
    return {"role": "assistant", "content": text}


def system(text):
    return {"role": "system", "content": text}


@pytest.fixture
def model(fake):
    return OpenAIChat(api_key="k", model="gpt-test", base_url=fake.url + "/v1")


def chain_of(*middlewares):
    chain = MiddlewareChain()
    for middleware in middlewares:
        chain.append(middleware)
    return chain


def invoke(chat, messages, **options):
    """One call through a wrapper that takes any chat model."""
    return FallbackChat([chat]).invoke(messages, **options)


def sent(fake):
    """(role, content) of each message of the last request the fake received."""
    return [(message["role"], message.get("content")) for message in fake.bodies()[-1]["messages"]]


def test_surface():
    module = tarnwick.middleware
    assert module.__all__ == ["MiddlewareChain", "MiddlewareChat", "LoggingMiddleware", "MessageWindowMiddleware",
                              "SystemPromptMiddleware"]
    assert sys.modules["tarnwick.middleware"] is module
    assert importlib.import_module("tarnwick.middleware") is module
    signatures = {MiddlewareChain: "()", MiddlewareChat: "(model, chain)", LoggingMiddleware: "()",
                  SystemPromptMiddleware: "(prompt)", MessageWindowMiddleware: "(keep_last)"}
    for cls, signature in signatures.items():
        assert cls.__module__ == "tarnwick.middleware"
        assert cls.__text_signature__ == signature
        if cls is not MiddlewareChat:
            assert cls.__doc__ in (None, "")
    assert MiddlewareChat.__doc__.startswith("Wraps any tarnwick chat model with a middleware chain.")
    # It says what the class offers: no call method of its own.
    assert "no `invoke`, no `stream`" in MiddlewareChat.__doc__
    assert MiddlewareChain.with_.__text_signature__ == "($self, middleware)"
    assert MiddlewareChain.with_.__doc__ == ("Append a middleware to the chain. Returns `self` so callers can chain\n"
                                             "`.with(...).with(...)` fluently.")
    for method in (MiddlewareChain.append, MiddlewareChain.names, MiddlewareChat.names):
        assert method.__doc__ in (None, "")
    assert MiddlewareChain.append.__text_signature__ == "($self, middleware)"
    assert MiddlewareChain.names.__text_signature__ == MiddlewareChat.names.__text_signature__ == "($self)"
    assert not hasattr(MiddlewareChat, "invoke") and not hasattr(MiddlewareChat, "stream")


def test_chain_building():
    logging, window = LoggingMiddleware(), MessageWindowMiddleware(3)
    chain = MiddlewareChain()
    assert repr(chain) == "MiddlewareChain()" and len(chain) == 0 and chain.names() == []
    assert chain.with_(logging).with_(window) is chain
    assert len(chain) == 2 and chain.names() == ["logging", "message_window"]
    # One middleware object serves any number of places, in one chain or many.
    assert chain.append(logging) is None
    other = MiddlewareChain().with_(logging).with_(SystemPromptMiddleware("p"))
    assert repr(chain) == "MiddlewareChain(logging, message_window, logging)"
    assert repr(other) == "MiddlewareChain(logging, system_prompt)"


@pytest.mark.parametrize("bad", [object(), "logging", None, MiddlewareChain(), LoggingMiddleware])
def test_only_built_in_middlewares_join_a_chain(bad):
    chain = MiddlewareChain().with_(LoggingMiddleware())
    for add in (chain.append, chain.with_):
        with pytest.raises(ValueError) as caught:
            add(bad)
        assert type(caught.value) is ValueError and str(caught.value) == NOT_A_MIDDLEWARE
    assert chain.names() == ["logging"]


def test_reprs():
    assert repr(LoggingMiddleware()) == "LoggingMiddleware()"
    assert repr(MessageWindowMiddleware(0)) == "MessageWindowMiddleware(keep_last=0)"
    assert repr(MessageWindowMiddleware(2**64 - 1)) == f"MessageWindowMiddleware(keep_last={2**64 - 1})"
    prompt = "".join(chr(ord("a") + index % 26) for index in range(100))
    assert repr(SystemPromptMiddleware(prompt)) == f'SystemPromptMiddleware("{prompt[:40]}")'
    # Characters are counted, not bytes; escapes keep the repr on one line.
    assert repr(SystemPromptMiddleware("é" * 45)) == f'SystemPromptMiddleware("{"é" * 40}")'
    assert repr(SystemPromptMiddleware('say "hi"\\\n\tnow\x00\x01')) == \
        'SystemPromptMiddleware("say \\"hi\\"\\\\\\n\\tnow\\0\\u{1}")'
    assert repr(SystemPromptMiddleware("")) == 'SystemPromptMiddleware("")'


@pytest.mark.parametrize("build, exception, text", [
    (lambda: SystemPromptMiddleware(3), TypeError, "argument 'prompt': 'int' object cannot be converted to 'PyString'"),
    (lambda: SystemPromptMiddleware(), TypeError, None),
    (lambda: MessageWindowMiddleware(-1), OverflowError, None),
    (lambda: MessageWindowMiddleware(2**64), OverflowError, None),
    (lambda: MessageWindowMiddleware("3"), TypeError, None),
    (lambda: LoggingMiddleware(1), TypeError, None),
    (lambda: MiddlewareChain(LoggingMiddleware()), TypeError, None),
    # The chain is read before the model is looked at.
    (lambda: MiddlewareChat("not a model", [LoggingMiddleware()]), TypeError,
     "argument 'chain': 'list' object cannot be converted to 'MiddlewareChain'"),
    (lambda: MiddlewareChat("not a model", MiddlewareChain()), ValueError, NOT_A_MODEL),
    (lambda: MiddlewareChat(LoggingMiddleware(), MiddlewareChain()), ValueError, NOT_A_MODEL),
])
def test_construction_errors(build, exception, text):
    with pytest.raises(exception) as caught:
        build()
    assert type(caught.value) is exception
    if text is not None:
        assert str(caught.value) == text


def test_chat_names_and_accepts_any_chat_model(model):
    chat = MiddlewareChat(model, MiddlewareChain())
    assert chat.names() == ["gpt-test"]
    assert repr(chat) == "MiddlewareChat(model=gpt-test)"
    assert repr(MiddlewareChat(FallbackChat([chat]), MiddlewareChain())) == "MiddlewareChat(model=fallback)"
    assert repr(MiddlewareChat(chat, MiddlewareChain())) == "MiddlewareChat(model=gpt-test)"


def test_an_empty_chain_sends_the_conversation_as_it_is(fake, model):
    conversation = [user("U1"), assistant("A1"), system("S"), user("U2")]
    reply = invoke(MiddlewareChat(model, MiddlewareChain()), conversation, max_tokens=9)
    assert reply["text"] == "Hello from the fake"
    invoke(model, conversation, max_tokens=9)
    first, second = fake.requests()
    assert first["body"] == second["body"]


def test_a_stack_rewrites_the_conversation_in_chain_order(fake, model):
    chain = (MiddlewareChain().with_(LoggingMiddleware()).with_(SystemPromptMiddleware("be brief"))
             .with_(MessageWindowMiddleware(2)).with_(SystemPromptMiddleware("never sent")))
    chat = MiddlewareChat(model, chain)
    conversation = [user("U1"), assistant("A1"), user("U2"), assistant("A2"), user("U3")]
    reply = invoke(chat, conversation)
    assert reply["text"] == "Hello from the fake" and reply["model"] == "gpt-test"
    # The first prompt goes in, the window keeps it and cuts the rest to two,
    # and the last prompt finds a system message already there.
    assert sent(fake) == [("system", "be brief"), ("assistant", "A2"), ("user", "U3")]
    assert conversation[0] == user("U1") and len(conversation) == 5  # the caller's list is untouched

    # The same middlewares the other way round: the window comes first and
    # the last system prompt wins.
    reversed_chain = chain_of(SystemPromptMiddleware("never sent"), MessageWindowMiddleware(2),
                              SystemPromptMiddleware("be brief"))
    invoke(MiddlewareChat(model, reversed_chain), conversation)
    assert sent(fake) == [("system", "never sent"), ("assistant", "A2"), ("user", "U3")]


def test_nested_chats_run_the_outer_hooks_first(fake, model):
    inner = MiddlewareChat(model, chain_of(SystemPromptMiddleware("inner"), MessageWindowMiddleware(1)))
    outer = MiddlewareChat(inner, chain_of(SystemPromptMiddleware("outer")))
    invoke(outer, [user("U1"), assistant("A1"), user("U2")])
    assert sent(fake) == [("system", "outer"), ("user", "U2")]


def test_the_chat_keeps_the_chain_it_was_built_with(fake, model):
    chain = MiddlewareChain().with_(MessageWindowMiddleware(1))
    chat = MiddlewareChat(model, chain)
    chain.append(SystemPromptMiddleware("appended later"))
    assert chain.names() == ["message_window", "system_prompt"]
    invoke(chat, [user("U1"), user("U2")])
    assert sent(fake) == [("user", "U2")]


@pytest.mark.parametrize("keep_last, conversation, expected", [
    # System messages move to the front, in their order, even when nothing is cut.
    (2, [system("S1"), user("U1"), assistant("A1"), system("S2"), user("U2"), assistant("A2"), user("U3")],
     [("system", "S1"), ("system", "S2"), ("assistant", "A2"), ("user", "U3")]),
    (10, [user("U1"), system("S"), user("U2")], [("system", "S"), ("user", "U1"), ("user", "U2")]),
    (0, [user("U1"), user("U2")], [("user", "U2")]),
    # A tool result keeps the message that asked for it: the window widens
    # over a run of results to the message before the run.
    (1, [user("U1"), assistant("calling"), {"role": "tool", "content": "T1"}],
     [("assistant", "calling"), ("tool", "T1")]),
    (2, [user("U1"), assistant("calling"), {"role": "tool", "content": "T1"}, {"role": "tool", "content": "T2"}],
     [("assistant", "calling"), ("tool", "T1"), ("tool", "T2")]),
    (2, [user("U1"), assistant("calling"), {"role": "tool", "content": "T1"}, assistant("A"), user("U2")],
     [("assistant", "A"), ("user", "U2")]),
])
def test_the_window_over_the_wire(fake, model, keep_last, conversation, expected):
    invoke(MiddlewareChat(model, chain_of(MessageWindowMiddleware(keep_last))), conversation)
    assert sent(fake) == expected


def test_an_empty_conversation_gets_the_system_prompt(fake, model):
    invoke(MiddlewareChat(model, chain_of(MessageWindowMiddleware(3), SystemPromptMiddleware(""))), [])
    assert sent(fake) == [("system", "")]


def test_logging_changes_nothing_on_the_wire(fake, model):
    conversation = [system("S"), user("hi")]
    plain = invoke(model, conversation, temperature=0.25, max_tokens=5)
    logged = invoke(MiddlewareChat(model, chain_of(LoggingMiddleware(), LoggingMiddleware())), conversation,
                    temperature=0.25, max_tokens=5)
    assert plain == logged
    first, second = fake.requests()
    assert first["body"] == second["body"]


def test_failures_reach_the_caller_unchanged(fake, model):
    chat = MiddlewareChat(model, chain_of(LoggingMiddleware(), SystemPromptMiddleware("p")))
    fake.script({"status": 400, "body": "bad"})
    with pytest.raises(RuntimeError) as caught:
        TimeoutChat(chat, 60_000).invoke([user("hi")])
    assert str(caught.value) == "provider error: 400 Bad Request: bad"
    # The chat is unharmed and answers the next call.
    fake.script(completion("again"))
    assert RaceChat([chat]).invoke([user("hi")])["text"] == "again"
    assert sent(fake) == [("system", "p"), ("user", "hi")]
