"""tarnwick.parsers: the functions' surface (signatures, docstrings, argument
errors), the conversions of each result into Python values, and the parsers'
own failures as ValueError."""
import inspect
import sys
import threading

import pytest

import tarnwick
import tarnwick.parsers as parsers
from tarnwick.parsers import (
    boolean_format_instructions,
    comma_list_format_instructions,
    markdown_list_format_instructions,
    numbered_list_format_instructions,
    parse_boolean,
    parse_comma_list,
    parse_markdown_list,
    parse_markdown_tables,
    parse_nested_xml,
    parse_numbered_list,
    parse_partial_json,
    parse_react_step,
    parse_xml_tags,
    react_format_instructions,
    repair_partial_json,
    xml_format_instructions,
)

SIGNATURES = {
    "parse_xml_tags": "(text, tags)",
    "parse_nested_xml": "(text)",
    "parse_comma_list": "(text)",
    "parse_numbered_list": "(text)",
    "parse_markdown_list": "(text)",
    "parse_boolean": "(text)",
    "parse_react_step": "(text)",
    "comma_list_format_instructions": "()",
    "numbered_list_format_instructions": "()",
    "markdown_list_format_instructions": "()",
    "boolean_format_instructions": "()",
    "xml_format_instructions": "(tags)",
    "react_format_instructions": "(tools)",
    "parse_partial_json": "(text)",
    "repair_partial_json": "(text)",
    "parse_markdown_tables": "(text)",
}


def test_submodule_is_published_and_lists_its_functions_in_order():
    assert sys.modules["tarnwick.parsers"] is tarnwick.parsers
    assert [name for name in parsers.__all__ if name in SIGNATURES] == list(SIGNATURES)
    for name in parsers.__all__:
        assert callable(getattr(parsers, name))


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_text_signatures_and_docstrings(name, signature):
    function = getattr(parsers, name)
    assert str(inspect.signature(function)) == signature
    assert function.__text_signature__ == signature
    assert function.__doc__.strip()


def test_arguments_by_keyword_and_argument_errors():
    assert parse_comma_list(text="a, b") == ["a", "b"]
    assert parse_xml_tags(text="<a>1</a>", tags=("a",)) == {"a": "1"}
    with pytest.raises(TypeError, match="^argument 'text': "):
        parse_boolean(b"yes")
    with pytest.raises(TypeError, match="^argument 'text': "):
        parse_comma_list(None)
    with pytest.raises(TypeError):
        parse_markdown_list()
    with pytest.raises(TypeError):
        parse_numbered_list("1. a", "surplus")
    with pytest.raises(TypeError):
        parse_nested_xml(txt="<a/>")
    # A single str is never a sequence of names; items must be str.
    with pytest.raises(TypeError, match="^argument 'tags': "):
        parse_xml_tags("<a>1</a>", "a")
    with pytest.raises(TypeError, match="^argument 'tags': "):
        xml_format_instructions("answer")
    with pytest.raises(TypeError, match="^argument 'tools': "):
        react_format_instructions("search")
    with pytest.raises(TypeError, match="^argument 'tags': "):
        parse_xml_tags("<a>1</a>", ["a", 1])
    with pytest.raises(TypeError, match="^argument 'tags': "):
        parse_xml_tags("<a>1</a>", 5)


def test_str_subclasses_are_accepted():
    class Text(str):
        pass

    assert parse_boolean(Text("yes")) is True
    assert parse_xml_tags(Text("<a>1</a>"), [Text("a")]) == {"a": "1"}


FIXED_INSTRUCTIONS = [
    (boolean_format_instructions, 70,
     "Respond with a single word: yes or no. Do not include any other prose."),
    (comma_list_format_instructions, 171,
     "Your response should be a comma-separated list of values, like this: item1, item2, item3. "
     "Do not number the items. Do not include any other prose before or after the list."),
    (markdown_list_format_instructions, 141,
     "Respond with a markdown bulleted list, one item per line:\n- first item\n- second item\n- third item\n"
     "Do not include other prose around the list."),
    (numbered_list_format_instructions, 150,
     "Respond with a numbered list, one item per line, in the format:\n1. first item\n2. second item\n"
     "3. third item\nDo not include other prose around the list."),
]


@pytest.mark.parametrize("function, length, text", FIXED_INSTRUCTIONS)
def test_fixed_instructions(function, length, text):
    assert function() == text
    assert len(function()) == length
    assert function() == function()
    with pytest.raises(TypeError):
        function("anything")


def test_xml_and_react_instructions():
    text = xml_format_instructions(("answer", "reason"))
    assert text.startswith("Format your response using XML tags. Wrap each section in its matching tag:\n"
                           "<answer>...</answer>\n<reason>...</reason>\nUse the tags exactly as shown.")
    assert len(xml_format_instructions([])) == 76 + 150
    react = react_format_instructions(["search: web search", "calc: arithmetic"])
    assert react.startswith("You have access to the following tools:\n- search: web search\n- calc: arithmetic\n\n")
    assert react.endswith("Final Answer: <your final answer to the user>")
    assert len(react) == 40 + len("- search: web search\n- calc: arithmetic") + 481
    empty = react_format_instructions([])
    assert "(no tools available \u2014 you must respond with Final Answer only)" in empty
    assert len(empty) == 40 + 62 + 481


def test_parse_boolean():
    assert parse_boolean("Yes.") is True
    assert parse_boolean("NO") is False
    assert parse_boolean("I don't know") is True
    assert parse_boolean("no, yes") is False
    with pytest.raises(ValueError) as raised:
        parse_boolean("")
    assert str(raised.value) == 'parse error: parse_boolean: no yes/no token found in ""'
    with pytest.raises(ValueError) as raised:
        parse_boolean('maybe "so"\n\u200b\u00e9')
    assert str(raised.value) == ('parse error: parse_boolean: no yes/no token found in '
                                 '"maybe \\"so\\"\\n\\u{200b}\u00e9"')


def test_list_parsers():
    assert parse_comma_list("") == []
    assert parse_markdown_list("") == []
    assert parse_numbered_list("") == []
    assert parse_comma_list("Here are some colours: red, green, and blue.") == ["red", "green", "and blue"]
    assert parse_markdown_list("- a\r\n*b\r\n  + c\r\n\u2022 d\r\n") == ["a", "c", "d"]
    assert parse_numbered_list("1. a\n2) b\n3: c\n4 - d\n5 \u2013 e\n6 f\n7-g") == ["a", "b", "c", "d", "e"]
    assert parse_numbered_list('1. "word"\n2. ""') == ["word", ""]


def test_parse_xml_tags():
    assert parse_xml_tags("", ["a"]) == {}
    assert parse_xml_tags("<Answer> 42 </ANSWER>", ["answer", "missing"]) == {"answer": "42"}
    assert parse_xml_tags("<a><b>x &amp; y</b></a>", ["a", "b"]) == {"a": "<b>x & y</b>", "b": "x & y"}


def test_parse_nested_xml():
    assert parse_nested_xml("") is None
    assert parse_nested_xml("plain text") is None
    assert parse_nested_xml("</a>") is None
    value = parse_nested_xml("<root><b>x</b><a>y</a></root>")
    assert value == {"root": {"a": "y", "b": "x"}}
    assert list(value["root"]) == ["a", "b"]
    assert parse_nested_xml("<a>1</a><a>2</a>") == {"a": ["1", "2"]}
    assert parse_nested_xml("<a>&lt;b&gt;</a>") == {"a": "<b>"}
    # A hostile depth reads without trouble; structure stops at the depth bound.
    assert list(parse_nested_xml("<a>" * 100000)) == ["a"]


def test_parse_react_step():
    step = parse_react_step('Thought: need data\nAction: search\nAction Input: {"q": "x", "a": [1, 2.5]}')
    assert step == {"kind": "action", "thought": "need data", "tool": "search", "input": {"a": [1, 2.5], "q": "x"}}
    assert list(step) == ["kind", "thought", "tool", "input"]
    assert list(step["input"]) == ["a", "q"]
    final = parse_react_step("Final Answer: 42")
    assert final == {"kind": "final", "thought": None, "answer": "42"}
    assert list(final) == ["kind", "thought", "answer"]
    assert parse_react_step("Action: x\nAction Input: null")["input"] is None
    assert parse_react_step("Action: x\nAction Input: hello world")["input"] == "hello world"
    assert parse_react_step("Action: x\nAction Input: 42")["input"] == 42
    assert parse_react_step("Action: x\nAction Input: ```json\n{\"k\": true}\n```")["input"] == {"k": True}


@pytest.mark.parametrize("reply, message", [
    ("", "parse error: ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in \"\""),
    ("Final Answer:", "parse error: ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in "
                      "\"Final Answer:\""),
    ("x" * 101, "parse error: ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in \""
                + "x" * 100 + "...\""),
    ("Action Input: {}", "parse error: ReAct parse: found `Action Input:` but no `Action:`"),
    ("Action: x", "parse error: ReAct parse: found `Action:` but no `Action Input:`"),
])
def test_parse_react_step_failures(reply, message):
    with pytest.raises(ValueError) as raised:
        parse_react_step(reply)
    assert str(raised.value) == message


def test_partial_json():
    assert parse_partial_json("") is None
    assert parse_partial_json("no brackets") is None
    assert parse_partial_json('{"a": tr') is None
    assert parse_partial_json('Sure: {"b": [1, {"c": "x') == {"b": [1, {"c": "x"}]}
    assert repair_partial_json('Here you go: {"a": 1, "b') == '{"a": 1}'
    assert repair_partial_json("no brackets") is None
    assert repair_partial_json('{"a": "\u00e9t\u00e9') == '{"a": "\u00e9t\u00e9"}'
    assert parse_partial_json("[" * 100000) is None


def test_partial_json_follows_a_stream():
    import json
    document = json.dumps({"title": "Caf\u00e9 \U0001F600", "items": [{"n": i, "ok": i % 2 == 0} for i in range(5)]},
                          ensure_ascii=False)
    full = json.loads(document)
    seen = 0
    for length in range(1, len(document) + 1):
        value = parse_partial_json(document[:length])
        if value is not None:
            seen += 1
            assert set(value) <= set(full)
    assert seen > len(document) // 2
    assert parse_partial_json(document) == full


# The value parse_partial_json has always given: the repaired text read by the
# system's JSON reader, whose objects list their keys in byte order (the last
# duplicate kept) and whose integers beyond 64 bits, and "-0", are floats.
# json.loads with these hooks reads the texts of the corpus below the same way.
def _reader_int(text):
    value = int(text)
    return float(text) if text == "-0" or not -2**63 <= value < 2**64 else value


def _members_in_key_order(pairs):
    return dict(sorted(pairs, key=lambda pair: pair[0].encode("utf-8")))


def _through_repair(text):
    import json
    repaired = repair_partial_json(text)
    if repaired is None:
        return None
    try:
        return json.loads(repaired, object_pairs_hook=_members_in_key_order, parse_int=_reader_int)
    except ValueError:
        return None


def _generated_document(random, depth=0):
    pieces = ["a", "key", "Z", " ", '\\"', "\\\\", "\\/", "\\n", "\\t", "\\u00e9", "\\ud83d\\ude00",
              "\u00e9", "\u65e5", "\U0001F600", "{", "]", ":", ","]
    scalars = ["0", "-0", "7", "-12", "3.25", "-0.5", "1e3", "2E-2", "18446744073709551615", "18446744073709551616",
               "-9223372036854775808", "-9223372036854775809", "true", "false", "null"]
    spaces = ["", "", " ", "\n  ", "\t"]

    def string():
        return '"' + "".join(random.choice(pieces) for _ in range(random.randrange(5))) + '"'

    def value():
        if depth < 4 and random.randrange(3) == 0:
            return _generated_document(random, depth + 1)
        return string() if random.randrange(3) == 0 else random.choice(scalars)

    is_object = random.randrange(2) == 0
    members = []
    for _ in range(random.randrange(5)):
        member = random.choice(spaces) + (string() + random.choice(spaces) + ":" + random.choice(spaces)
                                          if is_object else "")
        members.append(member + value() + random.choice(spaces))
    return ("{" if is_object else "[") + ",".join(members) + ("}" if is_object else "]")


def test_partial_json_gives_the_repairs_value_for_every_prefix_of_a_generated_corpus():
    import random
    generator = random.Random(40)
    for _ in range(150):
        document = "Sure: " + _generated_document(generator)
        for length in range(len(document) + 1):
            prefix = document[:length]
            # repr tells 1 from 1.0 and -0.0 from 0.0, and shows the key order.
            assert repr(parse_partial_json(prefix)) == repr(_through_repair(prefix)), prefix


def test_partial_json_values_keep_the_readers_types_and_key_order():
    value = parse_partial_json('{"b": 1, "a": {"y": -0, "x": 18446744073709551616}, "b": "last", "\u00e9": []')
    assert list(value) == ["a", "b", "\u00e9"] and list(value["a"]) == ["x", "y"]
    assert value["b"] == "last"
    assert repr(value["a"]["y"]) == "-0.0" and value["a"]["x"] == 1.8446744073709552e19
    assert parse_partial_json('Cut: [18446744073709551615, -9223372036854775808, 1.5, "x\\u00') == \
        [18446744073709551615, -9223372036854775808, 1.5, "x"]
    # Keys come interned, as from every other conversion of JSON.
    assert next(iter(parse_partial_json('{"a_key_of_this_test": 1'))) is sys.intern("a_key_of_this_test")
    # Nesting the reader refuses reads as nothing, whole or cut.
    assert parse_partial_json("[" * 127 + "]" * 127) == parse_partial_json("[" * 127) != None  # noqa: E711
    assert parse_partial_json("[" * 128 + "]" * 128) is None and parse_partial_json("[" * 128) is None


def test_parse_markdown_tables():
    assert parse_markdown_tables("") == []
    tables = parse_markdown_tables("Data:\n\n| b | a | b |\n|:--|---|--:|\n| 1 | 2 | 3 |\n| 4 |\n\nThanks")
    assert tables == [{"headers": ["b", "a", "b"], "rows": [{"b": "3", "a": "2"}, {"b": "", "a": ""}]}]
    assert list(tables[0]) == ["headers", "rows"]
    assert list(tables[0]["rows"][0]) == ["b", "a"]


def test_concurrent_calls_are_independent():
    failures = []

    def work():
        try:
            for _ in range(200):
                assert parse_comma_list("a, b") == ["a", "b"]
                assert parse_nested_xml("<a>1</a>") == {"a": "1"}
        except AssertionError as error:  # pragma: no cover
            failures.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
