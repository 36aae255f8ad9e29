"""with_structured_output and StructuredChatModel against the fake OpenAI
service: the schema forms and the schema name, the response format every
request carries, the JSON check of replies and the parsed results."""
import gc
import weakref

import pytest

from tarnwick.providers import AnthropicChat, OpenAIChat, StructuredChatModel, with_structured_output

from chat_fakes import completion, fake, service  # noqa: F401  (fixtures)

USER_HI = [{"role": "user", "content": "hi"}]
PERSON = {"title": "Person", "type": "object", "properties": {"name": {"type": "string"}}}


@pytest.fixture
def model(fake):
    return OpenAIChat("k", "gpt-test", base_url=fake.url + "/v1")


def sent_format(fake, index=-1):
    return fake.bodies()[index]["response_format"]


class WithModelJsonSchema:
    def __init__(self, result):
        self.result = result

    def model_json_schema(self):
        return self.result

    def schema(self):
        return {"title": "FromSchema"}


class WithSchemaOnly:
    @staticmethod
    def schema():
        return {"title": "Legacy", "type": "object"}


class FailingLookup:
    @property
    def model_json_schema(self):
        raise KeyError("settings")

    @property
    def schema(self):
        raise AttributeError("schema")


def test_surface():
    assert with_structured_output.__text_signature__ == "(model, schema, name=None, strict=True)"
    assert StructuredChatModel.invoke.__text_signature__ == "($self, messages, temperature=None, max_tokens=None)"
    assert StructuredChatModel.invoke_structured.__text_signature__ == (
        "($self, messages, temperature=None, max_tokens=None)")
    assert StructuredChatModel.__doc__ and "--" not in StructuredChatModel.__doc__.splitlines()[:2]
    with pytest.raises(TypeError, match="^No constructor defined for StructuredChatModel$"):
        StructuredChatModel()
    with pytest.raises(TypeError):
        type("Sub", (StructuredChatModel,), {})


@pytest.mark.parametrize("schema, name, expected", [
    (PERSON, None, "Person"),
    (PERSON, "Given", "Given"),
    (PERSON, "", ""),
    ({"type": "object"}, None, "Output"),
    ({"title": 3}, None, "Output"),
    ({"title": {"a": 1}}, None, "Output"),
    ({"title": ""}, None, ""),
    ({"title": "With spaces & more"}, None, "With spaces & more"),
    (WithModelJsonSchema({"title": "Pyd", "type": "object"}), None, "Pyd"),
    (WithSchemaOnly(), None, "Legacy"),
])
def test_schema_name_and_response_format(fake, model, schema, name, expected):
    structured = with_structured_output(model, schema, name=name)
    fake.script(completion('{"name": "Ada"}'))
    assert structured.invoke(USER_HI)["text"] == '{"name": "Ada"}'
    json_schema = schema if isinstance(schema, dict) else (
        schema.result if isinstance(schema, WithModelJsonSchema) else schema.schema())
    assert sent_format(fake) == {"type": "json_schema",
                                 "json_schema": {"name": expected, "schema": json_schema, "strict": True}}


def test_strict_false_and_caller_format_replaced(fake, model):
    structured = with_structured_output(model, {"type": "object"}, strict=False)
    fake.script(completion("{}"))
    structured.invoke(USER_HI, temperature=0.5, max_tokens=4)
    body = fake.bodies()[0]
    assert body["response_format"]["json_schema"]["strict"] is False
    assert body["temperature"] == 0.5 and body["max_tokens"] == 4


@pytest.mark.parametrize("call, exception, message", [
    (lambda m: with_structured_output(m, {}, strict=None), TypeError, "^argument 'strict': "),
    (lambda m: with_structured_output(m, {}, strict=1), TypeError, "^argument 'strict': "),
    (lambda m: with_structured_output(m, {}, name=1), TypeError, "^argument 'name': "),
    (lambda m: with_structured_output(m), TypeError, "schema"),
    (lambda m: with_structured_output(m, {}, surplus=1), TypeError, None),
    (lambda m: with_structured_output(object(), "bad"), ValueError, "^model must be "),
    (lambda m: with_structured_output(m, "a str"), ValueError,
     r"^schema must be a dict \(JSON Schema\), a Pydantic model class, or have a "
     r"\.schema\(\)/\.model_json_schema\(\) method$"),
    (lambda m: with_structured_output(m, WithModelJsonSchema([1])), ValueError,
     r"^schema\.model_json_schema\(\) must return a dict$"),
    (lambda m: with_structured_output(m, type("S", (), {"schema": staticmethod(lambda: None)})()), ValueError,
     r"^schema\.schema\(\) must return a dict$"),
    (lambda m: with_structured_output(m, type("S", (), {"schema": staticmethod(lambda: 1 / 0)})()),
     ZeroDivisionError, None),
    (lambda m: with_structured_output(m, {1: "x"}), TypeError, None),
    # Only a missing method moves on to the next form; a lookup that fails
    # otherwise is the caller's error.
    (lambda m: with_structured_output(m, FailingLookup()), KeyError, None),
])
def test_argument_errors(model, call, exception, message):
    with pytest.raises(exception, match=message):
        call(model)


def test_a_lookup_raising_attribute_error_tries_the_next_form(fake, model):
    class NoPydantic(WithSchemaOnly):
        @property
        def model_json_schema(self):
            raise AttributeError("model_json_schema")

    fake.script(completion("{}"))
    with_structured_output(model, NoPydantic()).invoke(USER_HI)
    assert sent_format(fake)["json_schema"]["name"] == "Legacy"


def test_invoke_checks_the_reply_is_json(fake, model):
    structured = with_structured_output(model, PERSON)
    fenced = '```json\n{"name": "Ada"}\n```'
    fake.script(completion(fenced), completion(fenced), completion(""), completion(""))
    for method in (structured.invoke, structured.invoke_structured):
        with pytest.raises(RuntimeError) as raised:
            method(USER_HI)
        text = str(raised.value)
        assert text.startswith("other: structured output: model returned non-JSON for schema `Person`: ")
        assert text.endswith("\n--- raw ---\n" + fenced)
    # An empty reply passes invoke unchanged but is refused by invoke_structured.
    assert structured.invoke(USER_HI)["text"] == ""
    with pytest.raises(RuntimeError,
                       match="^other: structured output: model returned empty content for schema `Person`$"):
        structured.invoke_structured(USER_HI)


@pytest.mark.parametrize("text, expected", [
    ('{"b": 1, "a": [true, null, 1.5]}', {"a": [True, None, 1.5], "b": 1}),
    ("[1, 2]", [1, 2]),
    ("  42  ", 42),
    ('"just text"', "just text"),
])
def test_invoke_structured_returns_python_values(fake, model, text, expected):
    fake.script(completion(text))
    result = with_structured_output(model, PERSON).invoke_structured(USER_HI)
    assert result == expected and type(result) is type(expected)
    if isinstance(result, dict):
        assert list(result) == ["a", "b"]


def test_errors_of_the_wrapped_model_pass_unchanged(fake, model):
    fake.script({"status": 500, "body": "boom"})
    with pytest.raises(RuntimeError, match="^provider error: .*500.*boom"):
        with_structured_output(model, PERSON).invoke(USER_HI)


def test_repr_and_nesting(fake, model):
    inner = with_structured_output(model, {"title": "Inner"})
    outer = with_structured_output(inner, {"title": "Outer"})
    assert repr(outer) == "StructuredChatModel(model='gpt-test')"
    fake.script(completion('{"x": 1}'))
    assert outer.invoke_structured(USER_HI) == {"x": 1}
    # Each layer replaces the format on its copy: the innermost one is sent.
    assert sent_format(fake)["json_schema"]["name"] == "Inner"
    fake.script(completion("not json"))
    with pytest.raises(RuntimeError, match="schema `Inner`"):
        outer.invoke(USER_HI)


def test_shares_the_wrapped_model_not_the_object(fake, model):
    structured = with_structured_output(model, PERSON)
    model.with_retry()  # wraps the object's model afresh; the structured model keeps the one it took
    fake.script({"status": 503, "body": "busy"})
    with pytest.raises(RuntimeError, match="503"):
        structured.invoke(USER_HI)


def test_anthropic_structured_output_through_the_submit_tool():
    from fake_servers import FakeServer

    service = FakeServer("anthropic_server.py")
    try:
        service.script({"json": {"id": "m", "type": "message", "role": "assistant", "model": "claude",
                                 "content": [{"type": "tool_use", "id": "t", "name": "tarnwick__submit_response",
                                              "input": {"name": "Ada"}}],
                                 "stop_reason": "tool_use", "usage": {"input_tokens": 1, "output_tokens": 1}}})
        structured = with_structured_output(AnthropicChat("k", "claude", base_url=service.url), PERSON)
        assert structured.invoke_structured(USER_HI) == {"name": "Ada"}
        assert service.bodies()[0]["tools"][0]["input_schema"] == PERSON
    finally:
        service.close()


def test_a_cycle_through_the_wrapped_request_hook_is_collected(fake):
    def make_cycle():
        box = []

        def hook(model, body):
            return box

        chat = OpenAIChat("k", "gpt-test", base_url=fake.url + "/v1", on_request=hook)
        box.append(with_structured_output(with_structured_output(chat, PERSON), PERSON))
        return weakref.ref(hook)

    hook_ref = make_cycle()
    gc.collect()
    assert hook_ref() is None


def test_the_hook_of_a_dropped_chat_keeps_working(fake):
    calls = []
    structured = with_structured_output(
        OpenAIChat("k", "gpt-test", base_url=fake.url + "/v1", on_request=lambda m, b: calls.append(m)), PERSON)
    gc.collect()
    fake.script(completion("{}"))
    assert structured.invoke_structured(USER_HI) == {}
    assert calls == ["gpt-test"]
