"""tarnwick.prompts: chat prompt templates and prompt values, few-shot
templates, example selectors, skills and the system prompt builder. The
template language itself is covered construct by construct by the native
tests; here it is reached through the classes."""
import os
import sys
import threading

import pytest

import tarnwick
from tarnwick import prompts as P
from tarnwick.embeddings import FunctionEmbeddings

NAMES = ["ChatPromptTemplate", "PromptValue", "FewShotChatPromptTemplate", "SemanticSimilarityExampleSelector",
         "LengthBasedExampleSelector", "Skill", "SystemPromptBuilder", "load_agents_md", "load_skills_dir"]


def _raises(call, exception, message):
    with pytest.raises(exception) as caught:
        call()
    assert type(caught.value) is exception and str(caught.value) == message
    return caught.value


def chat():
    return P.ChatPromptTemplate.from_messages([
        ("system", "You are {{ persona }}."),
        ("placeholder", "history"),
        ("Optional_Placeholder", "notes"),
        ("USER", "{{ question }}"),
    ])


# ---- the submodule ------------------------------------------------------------

def test_submodule_lists_its_classes_and_functions_in_order():
    assert sys.modules["tarnwick.prompts"] is P
    assert P.__all__ == NAMES
    for name in NAMES[:7]:
        cls = getattr(P, name)
        assert cls.__module__ == "tarnwick.prompts"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    _raises(P.PromptValue, TypeError, "No constructor defined for PromptValue")


def test_text_signatures():
    assert P.ChatPromptTemplate.__text_signature__ == "()"
    assert P.ChatPromptTemplate.format.__text_signature__ == "($self, vars=None)"
    assert P.ChatPromptTemplate.from_messages.__text_signature__ == "(messages)"
    assert P.PromptValue.with_placeholder.__text_signature__ == "($self, name, messages)"
    assert P.PromptValue.__text_signature__ is None
    assert P.FewShotChatPromptTemplate.__text_signature__ == "(example_prompt, examples, input_prompt, system_prefix=None)"
    assert P.LengthBasedExampleSelector.__text_signature__ == "(pool, max_tokens, fields=None, counter=None)"
    assert P.SemanticSimilarityExampleSelector.__text_signature__ == '(pool, embeddings, key_field="input")'
    assert P.SemanticSimilarityExampleSelector.select.__text_signature__ == "($self, query, k)"
    assert P.Skill.__text_signature__ == "(name, description, content, source=None)"
    assert P.SystemPromptBuilder.with_section.__text_signature__ == "($self, heading, body)"
    assert P.load_agents_md.__text_signature__ == "(path)"
    assert P.load_skills_dir.__text_signature__ == "(dir)"


# ---- ChatPromptTemplate and PromptValue ------------------------------------------

def test_builders_return_new_templates_and_repr_lists_the_slots():
    empty = P.ChatPromptTemplate()
    assert (len(empty), empty.placeholder_names(), repr(empty)) == (0, [], "ChatPromptTemplate(placeholders=[])")
    grown = empty.system("s").user("u").assistant("a").placeholder('h"i\\').optional_placeholder("o\n")
    assert len(empty) == 0 and len(grown) == 5
    assert repr(grown) == 'ChatPromptTemplate(placeholders=["h\\"i\\\\", "o\\n"])'
    assert grown.placeholder_names() == ['h"i\\', "o\n"]
    template = chat()
    assert len(template) == 4 and template.placeholder_names() == ["history", "notes"]


def test_from_messages_refusals():
    _raises(lambda: P.ChatPromptTemplate.from_messages([["user", "x"]]), ValueError,
            "each message must be a (role, content) tuple")
    _raises(lambda: P.ChatPromptTemplate.from_messages([("user", "x", "y")]), ValueError,
            "each message must be a (role, content) 2-tuple")
    for role in ("bot", "BOT"):
        _raises(lambda: P.ChatPromptTemplate.from_messages([(role, "x")]), ValueError,
                "unknown role: 'bot' (expected system / user / assistant / tool)")
    _raises(lambda: P.ChatPromptTemplate.from_messages([(" user", "x")]), ValueError,
            "unknown role: ' user' (expected system / user / assistant / tool)")
    _raises(lambda: P.ChatPromptTemplate.from_messages([("user", 1)]), TypeError,
            "'int' object cannot be converted to 'PyString'")
    _raises(lambda: P.ChatPromptTemplate.from_messages((("user", "x"),)), TypeError,
            "argument 'messages': 'tuple' object cannot be converted to 'PyList'")
    assert P.ChatPromptTemplate.from_messages([("tool", "t")]).to_dict()["messages"][0]["role"] == "tool"


def test_format_fill_and_read_messages():
    template = chat()
    value = template.format({"persona": "terse <&>", "question": "Zoë, «why»?"})
    _raises(value.to_messages, RuntimeError, "other: ChatPromptTemplate required placeholder `history` was never filled")
    _raises(value.to_messages, RuntimeError, "other: ChatPromptTemplate required placeholder `history` was never filled")
    assert value.with_placeholder("history", [{"role": "Human", "content": "hi", "extra": 1}]) is value
    assert value.to_messages() == [
        {"role": "system", "content": "You are terse <&>."},
        {"role": "user", "content": "hi"},
        {"role": "user", "content": "Zoë, «why»?"},
    ]
    assert list(value.to_messages()[0]) == ["role", "content"]


def test_format_arguments_and_template_errors():
    template = P.ChatPromptTemplate().user("{{ x | default('none') }}")
    assert template.format().to_messages() == template.format(None).to_messages() == [{"role": "user", "content": "none"}]
    _raises(lambda: template.format([1]), TypeError, "argument 'vars': 'list' object cannot be converted to 'PyDict'")
    _raises(lambda: chat().format({"persona": "p"}), RuntimeError,
            "template error: undefined variable `question` at line 1 column 4 in <string>")
    _raises(lambda: P.ChatPromptTemplate().user("{% for %}").format(), RuntimeError,
            "template error: expected a name, found `%}` at line 1 column 8 in <string>")
    # Only the variables passed in are reachable: no attribute walks into Python objects.
    _raises(lambda: P.ChatPromptTemplate().user("{{ x.__class__ }}").format({"x": "s"}), RuntimeError,
            "template error: undefined attribute `__class__` at line 1 column 5 in <string>")
    unicode = P.ChatPromptTemplate().user("{{ имя | upper }} {{ data.ключ }}")
    assert unicode.format({"имя": "zoë", "data": {"ключ": 1.5}}).to_messages()[0]["content"] == "ZOË 1.5"


def test_with_placeholder_failures_and_consumption():
    value = chat().format({"persona": "p", "question": "q"})
    _raises(lambda: value.with_placeholder("history", [{"content": "x"}]), ValueError, "message dict missing 'role'")
    _raises(lambda: value.with_placeholder("history", [{"role": "user"}]), ValueError, "message dict missing 'content'")
    _raises(lambda: value.with_placeholder("history", ["x"]), ValueError, "each message must be a dict")
    _raises(lambda: value.with_placeholder("history", [{"role": "bot", "content": "x"}]), ValueError,
            "unknown role: 'bot' (expected system / user / assistant / tool)")
    _raises(lambda: value.with_placeholder("history", [{"role": "user", "content": ["x"]}]), TypeError,
            "'list' object cannot be converted to 'PyString'")
    _raises(lambda: value.with_placeholder("history", ({"role": "user", "content": "x"},)), TypeError,
            "argument 'messages': 'tuple' object cannot be converted to 'PyList'")
    value.with_placeholder("history", [])  # still usable after the refusals above
    assert len(value.to_messages()) == 2
    _raises(lambda: value.with_placeholder("History", []), RuntimeError,
            "other: ChatPromptTemplate placeholder `History` not found (or already filled)")
    _raises(lambda: value.with_placeholder("notes", []), RuntimeError, "PromptValue already consumed")
    _raises(value.to_messages, RuntimeError, "PromptValue already consumed")


def test_json_and_dict_forms_round_trip():
    template = P.ChatPromptTemplate.from_json(
        '{"messages": [{"role": "system", "template": "{{ a }}"}, {"role": "placeholder", "name": "h", "optional": true}],'
        ' "partials": {"a": "A", "n": [1, {"k": null}]}}')
    as_dict = template.to_dict()
    assert list(as_dict) == ["messages", "partials"]
    again = P.ChatPromptTemplate.from_dict(as_dict)
    assert again.to_json() == template.to_json()
    assert P.ChatPromptTemplate.from_json(template.to_json()).to_json() == template.to_json()
    assert template.format().to_messages() == [{"role": "system", "content": "A"}]
    assert list(P.ChatPromptTemplate().user("x").to_dict()) == ["messages"]
    _raises(lambda: P.ChatPromptTemplate.from_json("{}"), ValueError, "other: ChatPromptTemplate: missing `messages` array")
    _raises(lambda: P.ChatPromptTemplate.from_dict({"messages": [{"role": "User", "template": "x"}]}), ValueError,
            "other: messages[0]: unknown role `User` (valid: system, user, assistant, placeholder)")
    with pytest.raises(ValueError) as caught:
        P.ChatPromptTemplate.from_json("{")
    error = caught.value
    assert str(error).startswith("other: ChatPromptTemplate::from_json: ") and "line 1 column" in str(error)
    _raises(lambda: P.ChatPromptTemplate.from_dict([]), TypeError,
            "argument 'spec': 'list' object cannot be converted to 'PyDict'")


def test_add_and_extend():
    first = P.ChatPromptTemplate.from_dict({"messages": [{"role": "user", "template": "{{ v }}"}], "partials": {"v": 1}})
    second = P.ChatPromptTemplate.from_dict({"messages": [{"role": "assistant", "template": "{{ v }}"}],
                                             "partials": {"v": 2}})
    added = first + second
    assert added.to_json() == first.extend(second).to_json()
    assert added.format().to_messages() == [{"role": "user", "content": "2"}, {"role": "assistant", "content": "2"}]
    assert len(first) == 1
    with pytest.raises(TypeError):
        first + 1
    with pytest.raises(TypeError):
        1 + first
    _raises(lambda: first.extend(1), TypeError, "argument 'other': 'int' object cannot be converted to 'ChatPromptTemplate'")


# ---- FewShotChatPromptTemplate -------------------------------------------------------

def few_shot(examples, system_prefix=None):
    example = P.ChatPromptTemplate().user("{{ input }}").assistant("{{ output }}")
    return P.FewShotChatPromptTemplate(example, examples, P.ChatPromptTemplate().user("{{ question }}"),
                                       system_prefix=system_prefix)


def test_few_shot_renders_prefix_examples_and_input():
    few = few_shot([{"input": "2+2", "output": "4"}, {"output": "9", "input": "3*3"}], system_prefix="")
    assert repr(few) == "FewShotChatPromptTemplate(examples=2)"
    expected = [{"role": "system", "content": ""}, {"role": "user", "content": "2+2"},
                {"role": "assistant", "content": "4"}, {"role": "user", "content": "3*3"},
                {"role": "assistant", "content": "9"}, {"role": "user", "content": "6"}]
    assert few.format({"question": "6"}) == expected
    assert few.format({"question": "6"}) == expected
    assert few_shot([]).format({"question": "q"}) == [{"role": "user", "content": "q"}]
    assert repr(few_shot([])) == "FewShotChatPromptTemplate(examples=0)"


def test_few_shot_errors():
    few = few_shot([{"input": "a"}, {"input": "b"}])
    _raises(lambda: few.format({"question": "q", "output": "o"}), RuntimeError,
            "other: few-shot: rendering example 0 failed: template error: undefined variable `output` at line 1 "
            "column 4 in <string>")
    _raises(lambda: few_shot([]).format({}), RuntimeError,
            "template error: undefined variable `question` at line 1 column 4 in <string>")
    slotted = P.ChatPromptTemplate().user("{{ input }}").placeholder("ctx")
    with_slot = P.FewShotChatPromptTemplate(slotted, [{"input": "x"}], P.ChatPromptTemplate().user("q"))
    _raises(lambda: with_slot.format(), RuntimeError,
            "other: few-shot: example 0 declared a placeholder slot \u2014 not supported in example_prompt (use plain "
            "templated parts only): other: ChatPromptTemplate required placeholder `ctx` was never filled")
    assert P.FewShotChatPromptTemplate(slotted, [], P.ChatPromptTemplate().user("q")).format() == [
        {"role": "user", "content": "q"}]
    input_slot = P.FewShotChatPromptTemplate(slotted, [], P.ChatPromptTemplate().placeholder("h"))
    _raises(lambda: input_slot.format(), RuntimeError,
            "other: few-shot: input_prompt declared a placeholder slot \u2014 not supported (placeholders fall through "
            "unfilled): other: ChatPromptTemplate required placeholder `h` was never filled")
    optional = P.ChatPromptTemplate().user("{{ input }}").optional_placeholder("o")
    assert P.FewShotChatPromptTemplate(optional, [{"input": "x"}], optional).format({"input": "y"}) == [
        {"role": "user", "content": "x"}, {"role": "user", "content": "y"}]
    template = P.ChatPromptTemplate()
    _raises(lambda: P.FewShotChatPromptTemplate(template, ({"input": "x"},), template), TypeError,
            "argument 'examples': 'tuple' object cannot be converted to 'PyList'")
    _raises(lambda: P.FewShotChatPromptTemplate(template, ["x"], template), ValueError, "each example must be a dict")
    _raises(lambda: P.FewShotChatPromptTemplate(1, [], template), TypeError,
            "argument 'example_prompt': 'int' object cannot be converted to 'ChatPromptTemplate'")
    _raises(lambda: P.FewShotChatPromptTemplate(template, [], template, system_prefix=1), TypeError,
            "argument 'system_prefix': 'int' object cannot be converted to 'PyString'")
    _raises(lambda: few.format([]), TypeError, "argument 'vars': 'list' object cannot be converted to 'PyDict'")


# ---- example selectors ---------------------------------------------------------------

POOL = [{"input": "abcd", "output": "efgh"}, {"input": "ijkl", "output": "mnop"}]


def test_length_based_selection():
    selector = P.LengthBasedExampleSelector(POOL, 2)
    assert repr(selector) == "LengthBasedExampleSelector(pool_size=2, max_tokens=2)"
    assert selector.pool_size() == 2
    assert selector.select() == POOL[:1]
    assert selector.select_with_budget(4) == POOL
    assert selector.select() == POOL[:1]
    assert selector.select()[0] is not POOL[0]
    assert P.LengthBasedExampleSelector(POOL, 0, fields=[]).select() == POOL
    mixed = [{"input": 12345678, "output": "ab"}, {"output": "x" * 40, "input": "y"}]
    assert P.LengthBasedExampleSelector(mixed, 0).select() == mixed[:1]
    assert list(P.LengthBasedExampleSelector([{"output": "o", "input": "i"}], 9).select()[0]) == ["input", "output"]
    big = P.LengthBasedExampleSelector([{"n": 18446744073709551615, "m": -1, "k": 9223372036854775807}], 1).select()[0]
    assert big == {"k": 9223372036854775807, "m": -1, "n": 1.8446744073709552e19} and type(big["n"]) is float


def test_length_based_python_counter():
    seen = []

    def counter(text):
        seen.append(text)
        return {"abcd efgh": -5, "ijkl mnop": 2.5}.get(text, 1)

    assert P.LengthBasedExampleSelector(POOL, 0, counter=counter).select() == POOL
    assert seen == ["abcd efgh", "ijkl mnop"]

    def raising(text):
        raise ValueError("no")

    assert P.LengthBasedExampleSelector(POOL, 2, counter=raising).select() == POOL[:1]
    assert P.LengthBasedExampleSelector(POOL, 2, counter=5).select() == POOL[:1]


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_length_based_counter_interrupted_ends_the_selection(stop):
    # Ctrl-C (or sys.exit) inside a slow counter is the program stopping,
    # not a counter failure to fall back from: the selection ends there.
    seen = []

    def counter(text):
        seen.append(text)
        raise stop()

    selector = P.LengthBasedExampleSelector(POOL * 100, 10**9, counter=counter)
    with pytest.raises(stop):
        selector.select()
    assert len(seen) == 1
    assert P.LengthBasedExampleSelector(POOL, 18, counter=len).select() == POOL


def test_length_based_argument_errors():
    _raises(lambda: P.LengthBasedExampleSelector(tuple(POOL), 1), TypeError,
            "argument 'pool': 'tuple' object cannot be converted to 'PyList'")
    with pytest.raises(OverflowError):
        P.LengthBasedExampleSelector(POOL, -1)
    with pytest.raises(OverflowError):
        P.LengthBasedExampleSelector(POOL, 2 ** 64)
    _raises(lambda: P.LengthBasedExampleSelector(POOL, 1, fields="input"), TypeError,
            "argument 'fields': Can't extract `str` to `Vec`")
    _raises(lambda: P.LengthBasedExampleSelector(["x"], 1), ValueError, "each pool entry must be a dict")


class Vectors:
    """A callable for FunctionEmbeddings: each text maps to a fixed vector;
    records every call."""

    def __init__(self, table, short_by=0):
        self.table = table
        self.calls = []
        self.short_by = short_by

    def __call__(self, texts):
        self.calls.append(list(texts))
        vectors = [self.table.get(text, [0.0, 0.0]) for text in texts]
        return vectors[:len(vectors) - self.short_by] if len(texts) > 1 else vectors


def test_semantic_selection_best_first():
    table = {"cat": [1.0, 0.0], "dog": [0.0, 1.0], "kitten": [0.9, 0.1], "q": [1.0, 0.05]}
    vectors = Vectors(table)
    pool = [{"input": "dog"}, {"input": "kitten"}, {"input": "cat", "output": 1}]
    selector = P.SemanticSimilarityExampleSelector(pool, FunctionEmbeddings(vectors, 2))
    assert repr(selector) == "SemanticSimilarityExampleSelector(pool_size=3)" and selector.pool_size() == 3
    assert selector.select("q", 2) == [{"input": "cat", "output": 1}, {"input": "kitten"}]
    assert selector.select("q", 10) == [pool[2], pool[1], pool[0]]
    selector.warmup()
    assert [call for call in vectors.calls if len(call) > 1] == [["dog", "kitten", "cat"]]
    # Zero vectors score 0: the first k in pool order.
    zero = P.SemanticSimilarityExampleSelector(pool, FunctionEmbeddings(Vectors({}), 2))
    assert zero.select("anything", 2) == pool[:2]


def test_semantic_errors_and_lazy_key_check():
    vectors = Vectors({})
    missing = P.SemanticSimilarityExampleSelector([{"other": "x"}], FunctionEmbeddings(vectors, 2))
    assert missing.select("q", 0) == [] and vectors.calls == []
    _raises(lambda: missing.select("q", 1), RuntimeError,
            "invalid input: example 0 missing field `input` (key_field for selector)")
    typed = P.SemanticSimilarityExampleSelector([{"text": 1}], FunctionEmbeddings(vectors, 2), key_field="text")
    _raises(typed.warmup, RuntimeError, "invalid input: example 0 field `text` is not a string")
    short = Vectors({}, short_by=1)
    selector = P.SemanticSimilarityExampleSelector([{"input": "a"}, {"input": "b"}], FunctionEmbeddings(short, 2))
    for _ in range(2):
        _raises(selector.warmup, RuntimeError, "other: embeddings provider returned 1 vectors for 2 pool entries")
    assert len(short.calls) == 2
    assert P.SemanticSimilarityExampleSelector([], FunctionEmbeddings(vectors, 2)).select("q", 3) == []
    with pytest.raises(TypeError) as caught:
        P.SemanticSimilarityExampleSelector([], object())
    assert str(caught.value).startswith("expected a tarnwick embeddings class (")
    _raises(lambda: P.SemanticSimilarityExampleSelector([], FunctionEmbeddings(vectors, 2), key_field=None), TypeError,
            "argument 'key_field': 'NoneType' object cannot be converted to 'PyString'")


def test_semantic_select_releases_the_lock():
    gate = threading.Event()
    entered = threading.Event()

    def slow(texts):
        entered.set()
        gate.wait(10)
        return [[1.0, 0.0] for _ in texts]

    selector = P.SemanticSimilarityExampleSelector([{"input": "a"}], FunctionEmbeddings(slow, 2))
    results = []
    worker = threading.Thread(target=lambda: results.append(selector.select("q", 1)))
    worker.start()
    assert entered.wait(10)
    assert selector.pool_size() == 1  # this thread runs while the other waits in the embedder
    gate.set()
    worker.join(10)
    assert results == [[{"input": "a"}]]


# ---- skills and the system prompt builder ------------------------------------------------

def test_skills_dir_loading(tmp_path):
    (tmp_path / "b.md").write_text("---\nname: pdf-reader\ndescription: 'Read PDFs'\n---\n# PDF\nSteps")
    (tmp_path / "A.md").write_text("# Deploy checklist\n\n1. Build")
    (tmp_path / "a.MD").write_text("---\ndescription: only a description\n---\nbody")
    (tmp_path / ".hidden.md").write_text("x")
    (tmp_path / "notes.txt").write_text("x")
    skills = P.load_skills_dir(str(tmp_path))
    assert [(s.name, s.description, s.content) for s in skills] == [
        ("A", "Deploy checklist", "# Deploy checklist\n\n1. Build"),
        ("a", "only a description", "body"),
        ("pdf-reader", "Read PDFs", "# PDF\nSteps"),
    ]
    assert skills[0].source == str(tmp_path / "A.md")
    assert repr(skills[2]) == 'Skill(name="pdf-reader", description="Read PDFs")'
    assert P.load_skills_dir(str(tmp_path / "absent")) == []
    with pytest.raises(OSError):
        P.load_skills_dir(str(tmp_path / "b.md"))
    (tmp_path / "x.md").mkdir()
    _raises(lambda: P.load_skills_dir(str(tmp_path)), OSError, "Is a directory (os error 21)")


def test_agents_md(tmp_path):
    path = tmp_path / "AGENTS.md"
    assert P.load_agents_md(str(path)) is None
    path.write_text("Remember: é\n")
    assert P.load_agents_md(str(path)) == "Remember: é\n"
    _raises(lambda: P.load_agents_md(str(tmp_path)), OSError, "Is a directory (os error 21)")
    path.write_bytes(b"\xff")
    _raises(lambda: P.load_agents_md(str(path)), OSError, "stream did not contain valid UTF-8")


def test_a_nul_byte_never_shortens_a_path(tmp_path):
    # The system calls stop at a NUL: "AGENTS.md\0.txt" must not read AGENTS.md.
    (tmp_path / "AGENTS.md").write_text("private")
    _raises(lambda: P.load_agents_md(str(tmp_path / "AGENTS.md") + "\0.txt"), OSError,
            "file name contained an unexpected NUL byte")
    (tmp_path / "skills").mkdir()
    (tmp_path / "skills" / "a.md").write_text("x")
    assert P.load_skills_dir(str(tmp_path / "skills") + "\0/elsewhere") == []
    assert [s.name for s in P.load_skills_dir(str(tmp_path / "skills"))] == ["a"]


def test_system_prompt_builder():
    skill = P.Skill("N", " D ", "\nC\n", source=None)
    assert (skill.name, skill.description, skill.content, skill.source) == ("N", " D ", "\nC\n", None)
    builder = P.SystemPromptBuilder("Base.")
    assert builder.with_agents_md("  ") is builder
    assert builder.with_section("Empty", " \n") is builder
    assert builder.build() == "Base."
    builder.with_agents_md("old").with_agents_md(" memory ").with_skill(skill).with_section("H", " S ")
    assert builder.build() == (
        "Base.\n\n## Memory (AGENTS.md)\n\nmemory\n\n## Skills\n\nAvailable reusable skills \u2014 invoke when their "
        "description matches the task.\n\n### N\n\nD\n\nC\n\n\n## H\n\nS")
    assert builder.build() == builder.build()
    assert repr(builder) == 'SystemPromptBuilder(preview="Base.\\n\\n## Memory (AGENTS.md)\\n\\nmemory\\n\\n## Skills\\n\\nAvailable r")'
    only_sections = P.SystemPromptBuilder("  ").with_section("A", "a").with_section("B", "b")
    assert only_sections.build() == "## A\n\na\n\n## B\n\nb"
    assert P.SystemPromptBuilder("  Be brief.  ").build() == "  Be brief."
    refusing = P.SystemPromptBuilder("x")
    _raises(lambda: refusing.with_skills((skill,)), TypeError,
            "argument 'skills': 'tuple' object cannot be converted to 'PyList'")
    _raises(lambda: refusing.with_skills([skill, "no"]), TypeError, "'str' object cannot be converted to 'Skill'")
    assert refusing.build() == "x"
    _raises(lambda: refusing.with_skill("no"), TypeError, "argument 'skill': 'str' object cannot be converted to 'Skill'")
    assert P.SystemPromptBuilder("é" * 70).__repr__() == 'SystemPromptBuilder(preview="' + "é" * 60 + '")'


def test_a_counter_that_refers_to_its_selector_is_collected():
    import gc
    import weakref

    class Counter:
        def __call__(self, text):
            return len(text)

    counter = Counter()
    selector = P.LengthBasedExampleSelector(POOL, 100, counter=counter)
    counter.selector = selector  # a cycle through the native object
    assert selector.select() == POOL
    watch = weakref.ref(counter)
    del counter, selector
    gc.collect()
    assert watch() is None


def test_an_embedder_that_refers_to_its_selector_is_collected():
    import gc
    import weakref

    def make_cycle(keep_embeddings):
        vectors = Vectors({"a": [1.0, 0.0]})
        embeddings = FunctionEmbeddings(vectors, 2)
        selector = P.SemanticSimilarityExampleSelector([{"input": "a"}], embeddings)
        vectors.selector = selector  # the cycle runs through the native embedder
        assert selector.select("a", 1) == [{"input": "a"}]
        watch = weakref.ref(vectors)
        return (watch, embeddings) if keep_embeddings else (watch, None)

    for keep_embeddings in (False, True):
        watch, embeddings = make_cycle(keep_embeddings)
        del embeddings
        gc.collect()
        assert watch() is None


def test_a_selector_keeps_the_embedder_of_a_dropped_embeddings_object():
    import gc

    vectors = Vectors({"a": [1.0, 0.0], "b": [0.0, 1.0], "q": [0.1, 1.0]})
    selector = P.SemanticSimilarityExampleSelector([{"input": "a"}, {"input": "b"}], FunctionEmbeddings(vectors, 2))
    gc.collect()
    assert selector.select("q", 1) == [{"input": "b"}]


# ---- bounds on what a template builds ------------------------------------------

# Each of these once built a value far past the limits (a 16-million-item list
# of characters is over a gigabyte); every one must fail with the limit's
# error while the process stays under a memory ceiling.
_BUILDERS = [
    ("{{ ('a' * 16000000) | list | length }}", "list longer than 1000000 items"),
    ("{{ ('a' * 16000000) | sort | length }}", "list longer than 1000000 items"),
    ("{{ ('a' * 16000000) | max }}", "list longer than 1000000 items"),
    ("{{ ('ab' * 8000000) | replace('', '-') | length }}", "string longer than 16777216 bytes"),
    ("{{ ('a' * 16000000) | unique | list | length }}", "list longer than 1000000 items"),
    ("{{ ('a' * 16000000) | batch(3) | list | length }}", "list longer than 1000000 items"),
    ("{{ ('a' * 16000000) | map('upper') | list | length }}", "list longer than 1000000 items"),
    ("{{ ('a ' * 8000000).split() | length }}", "list longer than 1000000 items"),
    ("{{ ('\\n' * 16000000) | indent(8, blank=true) | length }}", "string longer than 16777216 bytes"),
    ("{{ [0] * 2000000 }}", "list longer than 1000000 items"),
    ("{{ 'x' | center(100000000) }}", "string longer than 16777216 bytes"),
    ("{% macro m(n) %}{{ m(n + 1) }}{% endmacro %}{{ m(0) }}", "nested"),
    ("{% set ns = namespace(s='xxxxxxxxxxxxxxxx') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
     "string longer than 16777216 bytes"),
]

# What a template can make cheaply (first character, length, reversing) stays cheap.
_CHEAP = [
    ("{{ ('a' * 16000000) | first }}", "a"),
    ("{{ ('ab' * 8000000) | last }}", "b"),
    ("{{ ('ab' * 8000000)[-1] }}", "b"),
    ("{{ ('a' * 16000000) | length }}", "16000000"),
    ("{{ ('a' * 16000000) | replace('', '') | length }}", "16000000"),
    ("{{ ('ab' * 8000000) | reverse | first }}", "b"),
    ("{{ ('ab' * 8000000)[::2] | length }}", "8000000"),
    ("{{ ('ab' * 8000000)[1:] | length }}", "15999999"),
]

_LIMIT_SCRIPT = r"""
import json, resource, sys
from tarnwick import prompts as P
cases = json.loads(sys.argv[1])
# The ceiling: far below what the unbounded builds took (gigabytes).
resource.setrlimit(resource.RLIMIT_AS, (1536 << 20, 1536 << 20))
results = []
for source in cases:
    try:
        results.append(["ok", P.ChatPromptTemplate().user(source).format({}).to_messages()[0]["content"]])
    except RuntimeError as error:
        results.append(["error", str(error)])
print(json.dumps(results))
"""


def test_every_built_value_obeys_the_limits_within_a_memory_ceiling():
    import json
    import subprocess
    sources = [source for source, _ in _BUILDERS + _CHEAP]
    finished = subprocess.run([sys.executable, "-c", _LIMIT_SCRIPT, json.dumps(sources)], capture_output=True,
                              text=True, timeout=300, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert finished.returncode == 0, finished.stderr[-2000:]
    results = json.loads(finished.stdout)
    for (source, expected), (status, text) in zip(_BUILDERS, results):
        assert status == "error" and expected in text, (source, status, text[:200])
    for (source, expected), (status, text) in zip(_CHEAP, results[len(_BUILDERS):]):
        assert (status, text) == ("ok", expected), (source, status, text[:200])
