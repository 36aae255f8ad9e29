"""Rendering a typical chat prompt from Python: a system message with a
conditional list of rules, five few-shot examples rendered by a loop with
conditionals, and the user's question; `ChatPromptTemplate.format(...)
.to_messages()`, which compiles every part on each call.

A second workload renders a chat template in the style open models ship
(a namespace counter, a macro per tool, tojson, string methods, a role check
raising on bad input) over an eight-message conversation with two tools.

Baselines, same run and same output (checked first): the PyPI Jinja2
package, used only as a black box, rendering the same two templates with
StrictUndefined into the same list of message dicts, (1) with both templates
compiled once before timing (its fastest use) and (2) compiled on every call,
as our format does. Skipped with a message when Jinja2 is not installed."""
from harness import Result, best_per_call

CALLS = 20_000

SYSTEM = (
    "You are {{ persona }}, a careful assistant for {{ product }}."
    "{% if rules %}\nFollow these rules:{% for rule in rules %}\n{{ loop.index }}. {{ rule }}{% endfor %}{% endif %}"
    "{% if tone == 'formal' %}\nUse a formal tone.{% else %}\nBe friendly.{% endif %}"
)
USER = (
    "Here are some examples:\n"
    "{% for example in examples %}"
    "Q: {{ example.question }}\n"
    "A: {{ example.answer }}{% if example.note is defined %} ({{ example.note }}){% endif %}"
    "{% if not loop.last %}\n\n{% endif %}"
    "{% endfor %}\n\n"
    "{% if context %}Context: {{ context }}\n\n{% endif %}"
    "Q: {{ question }}\nA:"
)
VARS = {
    "persona": "Ada",
    "product": "the Tarnwick CLI",
    "rules": ["Answer in one paragraph.", "Cite the command you use.", "Never invent flags."],
    "tone": "formal",
    "examples": [
        {"question": f"How do I do task {index}?", "answer": f"Run `tarnwick task{index}` with --dry-run first.",
         **({"note": "since 0.3"} if index % 2 else {})}
        for index in range(5)
    ],
    "context": "The user runs Linux.",
    "question": "How do I list the configured models?",
}


CHAT = (
    "{%- macro render_tool(tool) -%}"
    "{{ tool.name }}({% for name, spec in tool.parameters.properties.items() %}{{ name }}: {{ spec.type }}"
    "{{ ', ' if not loop.last }}{% endfor %}) - {{ tool.description | trim }}"
    "{%- endmacro -%}"
    "{%- set ns = namespace(system='', turns=0) -%}"
    "{%- for m in messages if m.role == 'system' %}{% set ns.system = ns.system ~ m.content %}{% endfor -%}"
    "{{ bos_token }}<|system|>\n{{ ns.system | default('You are helpful.', true) }}"
    "{%- if tools %}\n# Tools\n{% for tool in tools %}{{ render_tool(tool) }}\n{{ tool | tojson }}\n{% endfor %}{% endif %}"
    "<|end|>\n"
    "{%- for m in messages if m.role != 'system' -%}"
    "{%- if m.role not in ['user', 'assistant', 'tool'] %}{{ raise_exception('bad role: ' ~ m.role) }}{% endif -%}"
    "{%- set ns.turns = ns.turns + 1 -%}"
    "<|{{ m.role }}|>\n{{ m.content.strip() }}<|end|>\n"
    "{%- endfor -%}"
    "{%- if add_generation_prompt %}<|assistant|>\n{% endif -%}"
    "{# turns: {{ ns.turns }} #}"
)
CHAT_VARS = {
    "bos_token": "<s>",
    "add_generation_prompt": True,
    "tools": [
        {"description": " Get the weather. ", "name": "get_weather",
         "parameters": {"properties": {"city": {"type": "string"}, "unit": {"type": "string"}}, "type": "object"}},
        {"description": "Search the web.", "name": "search",
         "parameters": {"properties": {"limit": {"type": "integer"}, "query": {"type": "string"}}, "type": "object"}},
    ],
    "messages": [{"content": "You are terse.", "role": "system"}] + [
        {"content": f"  message {index} about the weather in city {index}  ",
         "role": "user" if index % 2 == 0 else "assistant"} for index in range(7)
    ],
}


def run() -> list[Result]:
    try:
        import jinja2
    except ImportError:
        print("bench_prompt_render: skipped (the jinja2 package, the baseline, is not installed)")
        return []
    from tarnwick.prompts import ChatPromptTemplate

    template = ChatPromptTemplate.from_messages([("system", SYSTEM), ("user", USER)])

    def environment():
        env = jinja2.Environment(undefined=jinja2.StrictUndefined)
        env.globals["raise_exception"] = lambda message: (_ for _ in ()).throw(ValueError(message))
        return env

    compiled = [("system", environment().from_string(SYSTEM)), ("user", environment().from_string(USER))]

    def baseline_compiled_once():
        return [{"role": role, "content": part.render(VARS)} for role, part in compiled]

    def baseline_compiled_each_call():
        env = environment()
        return [{"role": role, "content": env.from_string(text).render(VARS)}
                for role, text in (("system", SYSTEM), ("user", USER))]

    ours_result = template.format(VARS).to_messages()
    assert ours_result == baseline_compiled_once() == baseline_compiled_each_call(), ours_result

    def ours(calls: int) -> None:
        fmt = template.format
        for _ in range(calls):
            fmt(VARS).to_messages()

    def jinja_once(calls: int) -> None:
        for _ in range(calls):
            baseline_compiled_once()

    def jinja_each(calls: int) -> None:
        for _ in range(calls // 50):
            baseline_compiled_each_call()

    chat_template = ChatPromptTemplate.from_messages([("user", CHAT)])
    chat_compiled = environment().from_string(CHAT)
    assert chat_template.format(CHAT_VARS).to_messages()[0]["content"] == chat_compiled.render(CHAT_VARS)

    def ours_chat(calls: int) -> None:
        fmt = chat_template.format
        for _ in range(calls):
            fmt(CHAT_VARS).to_messages()

    def jinja_chat(calls: int) -> None:
        for _ in range(calls):
            chat_compiled.render(CHAT_VARS)

    chat_ns = best_per_call(ours_chat, CALLS // 4)
    jinja_chat_ns = best_per_call(jinja_chat, CALLS // 4)
    ours_ns = best_per_call(ours, CALLS)
    once_ns = best_per_call(jinja_once, CALLS)
    each_ns = best_per_call(jinja_each, CALLS) * 50
    return [
        Result("prompt render (format + to_messages)", "us/call", ours_ns / 1000,
               "jinja2, templates compiled once", once_ns / 1000),
        Result("prompt render (format + to_messages)", "us/call", ours_ns / 1000,
               "jinja2, compiled per call", each_ns / 1000),
        Result("chat template with tools (format + to_messages)", "us/call", chat_ns / 1000,
               "jinja2, template compiled once", jinja_chat_ns / 1000),
    ]
