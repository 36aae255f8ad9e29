"""The template language against Jinja2: the chat templates open models ship
and the prompt files people share, rendered by our engine (through
ChatPromptTemplate, as users reach it) and by Jinja2's sandboxed environment
with strict undefined, on a handful of inputs each. The outputs must be
byte-identical, or both must fail with the same kind of error.

Jinja2 is a test-only oracle here, used as a black box. The corpus is built
from tables: chat templates × conversations, and snippets × data contexts."""
import itertools

import pytest

from tarnwick import prompts as P

jinja2 = pytest.importorskip("jinja2")
from jinja2 import sandbox  # noqa: E402


class RaisedByTemplate(Exception):
    pass


def _raise_exception(message):
    raise RaisedByTemplate(message)


def _jinja_environment():
    environment = sandbox.SandboxedEnvironment(undefined=jinja2.StrictUndefined)
    # The one function chat templates expect from the application that renders them.
    environment.globals["raise_exception"] = _raise_exception
    return environment


JINJA = _jinja_environment()


def _kind_of_jinja_error(error):
    if isinstance(error, jinja2.UndefinedError):
        return "undefined"
    if isinstance(error, RaisedByTemplate):
        return f"raised: {error}"
    if isinstance(error, jinja2.TemplateSyntaxError):
        return "syntax"
    return "error"


def _kind_of_our_error(message):
    if "undefined variable" in message or "undefined attribute" in message or "undefined item" in message \
            or "undefined value" in message:
        return "undefined"
    return "error"


def jinja_render(source, context):
    try:
        return "ok", JINJA.from_string(source).render(**context)
    except Exception as error:  # noqa: BLE001 - every failure is an outcome to compare
        return "fail", _kind_of_jinja_error(error)


def our_render(source, context):
    try:
        messages = P.ChatPromptTemplate().user(source).format(context).to_messages()
    except RuntimeError as error:
        return "fail", str(error)
    return "ok", messages[0]["content"]


def outcomes_agree(ours, theirs):
    if ours[0] == "ok" or theirs[0] == "ok":
        return ours == theirs
    kind = theirs[1]
    if kind.startswith("raised: "):
        # raise_exception's message is the error text, in front of the place.
        return ours[1].startswith("template error: " + kind[len("raised: "):] + " at line")
    if kind == "undefined":
        return _kind_of_our_error(ours[1]) == "undefined"
    # A syntax or runtime error in Jinja: any template error of ours (a syntax
    # error of theirs may be a render error of ours, which checks later).
    return True


# ---- chat templates ------------------------------------------------------------

CHAT_TEMPLATES = {
    "chatml": (
        "{% for message in messages %}"
        "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
        "{% endfor %}"
        "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"
    ),
    "llama2": (
        "{% if messages[0]['role'] == 'system' %}"
        "{% set loop_messages = messages[1:] %}{% set system_message = messages[0]['content'] %}"
        "{% else %}{% set loop_messages = messages %}{% set system_message = false %}{% endif %}"
        "{% for message in loop_messages %}"
        "{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}"
        "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}"
        "{% endif %}"
        "{% if loop.index0 == 0 and system_message != false %}"
        "{% set content = '<<SYS>>\\n' + system_message + '\\n<</SYS>>\\n\\n' + message['content'] %}"
        "{% else %}{% set content = message['content'] %}{% endif %}"
        "{% if message['role'] == 'user' %}{{ bos_token + '[INST] ' + content.strip() + ' [/INST]' }}"
        "{% elif message['role'] == 'assistant' %}{{ ' ' + content.strip() + ' ' + eos_token }}{% endif %}"
        "{% endfor %}"
    ),
    "llama3": (
        "{% set loop_messages = messages %}"
        "{% for message in loop_messages %}"
        "{% set content = '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n'"
        " + message['content'] | trim + '<|eot_id|>' %}"
        "{% if loop.index0 == 0 %}{% set content = bos_token + content %}{% endif %}"
        "{{ content }}"
        "{% endfor %}"
        "{% if add_generation_prompt %}{{ '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}{% endif %}"
    ),
    "mistral": (
        "{{ bos_token }}"
        "{% for message in messages %}"
        "{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}"
        "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}"
        "{% endif %}"
        "{% if message['role'] == 'user' %}{{ '[INST] ' + message['content'] + ' [/INST]' }}"
        "{% elif message['role'] == 'assistant' %}{{ message['content'] + eos_token }}"
        "{% else %}{{ raise_exception('Only user and assistant roles are supported!') }}{% endif %}"
        "{% endfor %}"
    ),
    "gemma": (
        "{{ bos_token }}"
        "{% if messages[0]['role'] == 'system' %}{{ raise_exception('System role not supported') }}{% endif %}"
        "{% for message in messages %}"
        "{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}"
        "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}"
        "{% endif %}"
        "{% if (message['role'] == 'assistant') %}{% set role = 'model' %}{% else %}{% set role = message['role'] %}{% endif %}"
        "{{ '<start_of_turn>' + role + '\\n' + message['content'] | trim + '<end_of_turn>\\n' }}"
        "{% endfor %}"
        "{% if add_generation_prompt %}{{'<start_of_turn>model\\n'}}{% endif %}"
    ),
    "phi3": (
        "{% for message in messages %}"
        "{% if message['role'] == 'system' %}{{'<|system|>\\n' + message['content'] + '<|end|>\\n'}}"
        "{% elif message['role'] == 'user' %}{{'<|user|>\\n' + message['content'] + '<|end|>\\n'}}"
        "{% elif message['role'] == 'assistant' %}{{'<|assistant|>\\n' + message['content'] + '<|end|>\\n'}}"
        "{% endif %}{% endfor %}"
        "{% if add_generation_prompt %}{{ '<|assistant|>\\n' }}{% else %}{{ eos_token }}{% endif %}"
    ),
    "zephyr": (
        "{% for message in messages %}\n"
        "{% if message['role'] == 'user' %}\n{{ '<|user|>\\n' + message['content'] + eos_token }}\n"
        "{% elif message['role'] == 'system' %}\n{{ '<|system|>\\n' + message['content'] + eos_token }}\n"
        "{% elif message['role'] == 'assistant' %}\n{{ '<|assistant|>\\n'  + message['content'] + eos_token }}\n"
        "{% endif %}\n"
        "{% if loop.last and add_generation_prompt %}\n{{ '<|assistant|>' }}\n{% endif %}\n"
        "{% endfor %}"
    ),
    "vicuna_whitespace": (
        "{%- if messages[0].role == 'system' -%}{{ messages[0].content }}\n\n{%- endif -%}\n"
        "{%- for message in messages if message.role != 'system' -%}\n"
        "  {%- if message.role == 'user' -%}USER: {{ message.content }}\n"
        "  {%- elif message.role == 'assistant' -%}\nASSISTANT: {{ message.content }}{{ eos_token }}\n"
        "  {%- else -%}{{ raise_exception('Unknown role: ' ~ message.role) }}{%- endif %}\n"
        "{% endfor -%}\n"
        "{%- if add_generation_prompt %}ASSISTANT:{% endif -%}"
    ),
    "namespace_system": (
        "{%- set ns = namespace(system='', turns=0, found=false) -%}"
        "{%- for m in messages -%}"
        "{%- if m.role == 'system' -%}{%- set ns.system = ns.system ~ m.content -%}{%- set ns.found = true -%}"
        "{%- else -%}{%- set ns.turns = ns.turns + 1 -%}{%- endif -%}"
        "{%- endfor -%}"
        "{%- if ns.found -%}<<{{ ns.system }}>>{% endif %}turns={{ ns.turns }}\n"
        "{%- for m in messages if m.role != 'system' %}\n[{{ loop.index }}/{{ loop.length }}] {{ m.role | upper }}: "
        "{{ m.content }}{% if loop.last %} <end>{% endif %}{% endfor %}"
    ),
    "qwen_tools": (
        "{%- if tools %}"
        "{{- '<|im_start|>system\\n' }}"
        "{%- if messages[0].role == 'system' %}{{- messages[0].content + '\\n\\n' }}{%- endif %}"
        "{{- '# Tools\\n\\nYou may call one or more functions.\\n<tools>' }}"
        "{%- for tool in tools %}{{- '\\n' }}{{- tool | tojson }}{%- endfor %}"
        "{{- '\\n</tools><|im_end|>\\n' }}"
        "{%- else %}"
        "{%- if messages[0].role == 'system' %}{{- '<|im_start|>system\\n' + messages[0].content + '<|im_end|>\\n' }}{%- endif %}"
        "{%- endif %}"
        "{%- for message in messages %}"
        "{%- if (message.role == 'user') or (message.role == 'system' and not loop.first) %}"
        "{{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>' + '\\n' }}"
        "{%- elif message.role == 'assistant' %}"
        "{{- '<|im_start|>' + message.role }}"
        "{%- if message.content %}{{- '\\n' + message.content }}{%- endif %}"
        "{%- for tool_call in message.tool_calls | default([]) %}"
        "{%- if tool_call.function is defined %}{%- set tool_call = tool_call.function %}{%- endif %}"
        "{{- '\\n<tool_call>\\n{\"name\": \"' }}{{- tool_call.name }}{{- '\", \"arguments\": ' }}"
        "{{- tool_call.arguments | tojson }}{{- '}\\n</tool_call>' }}"
        "{%- endfor %}"
        "{{- '<|im_end|>\\n' }}"
        "{%- elif message.role == 'tool' %}"
        "{%- if loop.index0 == 0 or messages[loop.index0 - 1].role != 'tool' %}{{- '<|im_start|>user' }}{%- endif %}"
        "{{- '\\n<tool_response>\\n' }}{{- message.content }}{{- '\\n</tool_response>' }}"
        "{%- if loop.last or messages[loop.index0 + 1].role != 'tool' %}{{- '<|im_end|>\\n' }}{%- endif %}"
        "{%- endif %}"
        "{%- endfor %}"
        "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}{%- endif %}"
    ),
    "llama31_tools": (
        "{{- bos_token }}"
        "{%- if messages[0]['role'] == 'system' %}"
        "{%- set system_message = messages[0]['content']|trim %}{%- set messages = messages[1:] %}"
        "{%- else %}{%- set system_message = '' %}{%- endif %}"
        "{{- '<|start_header_id|>system<|end_header_id|>\\n\\n' }}"
        "{%- if tools is not none and tools %}{{- 'Environment: ipython\\n' }}{%- endif %}"
        "{{- 'Cutting Knowledge Date: December 2023\\n\\n' }}"
        "{%- if tools %}"
        "{{- 'You have access to the following functions:\\n\\n' }}"
        "{%- for t in tools %}{{- t | tojson(indent=4) }}{{- '\\n\\n' }}{%- endfor %}"
        "{%- endif %}"
        "{{- system_message }}{{- '<|eot_id|>' }}"
        "{%- for message in messages %}"
        "{%- if not (message.role == 'ipython' or message.role == 'tool' or 'tool_calls' in message) %}"
        "{{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n'+ message['content'] | trim + '<|eot_id|>' }}"
        "{%- elif 'tool_calls' in message %}"
        "{%- if not message.tool_calls|length == 1 %}"
        "{{- raise_exception('This model only supports single tool-calls at once!') }}{%- endif %}"
        "{%- set tool_call = message.tool_calls[0].function %}"
        "{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' -}}"
        "{{- '{\"name\": \"' + tool_call.name + '\", ' }}{{- '\"parameters\": ' }}{{- tool_call.arguments | tojson }}"
        "{{- '}' }}{{- '<|eot_id|>' }}"
        "{%- elif message.role == 'tool' or message.role == 'ipython' %}"
        "{{- '<|start_header_id|>ipython<|end_header_id|>\\n\\n' }}"
        "{%- if message.content is mapping or message.content is iterable and message.content is not string %}"
        "{{- message.content | tojson }}{%- else %}{{- message.content }}{%- endif %}"
        "{{- '<|eot_id|>' }}"
        "{%- endif %}"
        "{%- endfor %}"
        "{%- if add_generation_prompt %}{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}{%- endif %}"
    ),
    "command_style_macros": (
        "{%- macro render_tool(tool) -%}\n"
        "def {{ tool.name }}({% for name, spec in tool.parameters.properties.items() %}"
        "{{ name }}: {{ spec.type }}{% if not loop.last %}, {% endif %}{% endfor %}) -> List[Dict]:\n"
        "    \"\"\"{{ tool.description }}\"\"\"\n"
        "{%- endmacro -%}\n"
        "{{ bos_token }}<|SYSTEM|>"
        "{%- if tools %}\n## Available Tools\n```python\n"
        "{%- for tool in tools %}\n{{ render_tool(tool) }}{% endfor %}\n```"
        "{%- endif %}"
        "{%- for message in messages %}\n<|{{ message.role | upper }}|>{{ message.content }}<|END|>{% endfor %}"
        "{%- if add_generation_prompt %}\n<|CHATBOT|>{% endif %}"
    ),
    "deepseek_style": (
        "{% if not add_generation_prompt is defined %}{% set add_generation_prompt = false %}{% endif %}"
        "{%- set ns = namespace(found=false) -%}"
        "{%- for message in messages -%}{%- if message['role'] == 'system' -%}{%- set ns.found = true -%}{%- endif -%}{%- endfor -%}"
        "{{bos_token}}{%- if not ns.found -%}{{'You are an AI programming assistant.\\n'}}{%- endif %}"
        "{%- for message in messages %}"
        "{%- if message['role'] == 'system' %}{{ message['content'] }}"
        "{%- else %}{%- if message['role'] == 'user' %}{{'### Instruction:\\n' + message['content'] + '\\n'}}"
        "{%- else %}{{'### Response:\\n' + message['content'] + '\\n<|EOT|>\\n'}}{%- endif %}"
        "{%- endif %}{%- endfor %}"
        "{% if add_generation_prompt %}{{'### Response:'}}{% endif %}"
    ),
    "alpaca_filters": (
        "{% for m in messages %}"
        "{% if m.role == 'system' %}{{ m.content | trim | indent(2, true) }}\n\n"
        "{% elif m.role == 'user' %}### Instruction ({{ m.content | wordcount }} words):\n{{ m.content | trim }}\n\n"
        "{% elif m.role == 'assistant' %}### Response:\n{{ m.content | trim }}{{ eos_token }}\n\n"
        "{% else %}{{ raise_exception('bad role ' ~ m.role | tojson) }}{% endif %}"
        "{% endfor %}{% if add_generation_prompt %}### Response:\n{% endif %}"
    ),
    "roles_by_selectattr": (
        "{% set systems = messages | selectattr('role', 'equalto', 'system') | list %}"
        "{% set others = messages | rejectattr('role', 'equalto', 'system') | list %}"
        "{% if systems | length > 1 %}{{ raise_exception('at most one system message') }}{% endif %}"
        "{% if systems %}[SYS] {{ systems[0].content }}\n{% endif %}"
        "{% for m in others %}{{ loop.cycle('>', '<') }} {{ m.content }}"
        "{% if loop.previtem is defined and loop.previtem.role == m.role %} (again){% endif %}\n{% endfor %}"
        "{{ others | map(attribute='role') | unique | join(',') }}"
    ),
    "content_parts": (
        "{%- for message in messages -%}"
        "<{{ message.role }}>"
        "{%- if message.content is string -%}{{ message.content }}"
        "{%- else -%}{%- for part in message.content -%}"
        "{%- if part.type == 'text' -%}{{ part.text }}{%- elif part.type == 'image' -%}<image>"
        "{%- else -%}{{ raise_exception('unknown part ' + part.type) }}{%- endif -%}"
        "{%- endfor -%}{%- endif -%}"
        "</{{ message.role }}>\n"
        "{%- endfor -%}"
        "{%- if add_generation_prompt -%}<assistant>{%- endif -%}"
    ),
    "call_block_wrapper": (
        "{%- macro turn(role) -%}<{{ role }}>{{ caller() | trim }}</{{ role }}>{%- endmacro -%}"
        "{%- for message in messages -%}"
        "{%- call turn(message.role) %}\n  {{ message.content }}\n{% endcall %}\n"
        "{% endfor -%}"
        "{%- if add_generation_prompt %}<assistant>{% endif -%}"
    ),
    "filter_block_upper_roles": (
        "{% for m in messages %}{% filter upper %}{{ m.role }}{% endfilter %}: {{ m.content }}"
        "{% if not loop.last %}\n{% endif %}{% endfor %}"
        "{% if add_generation_prompt %}\nASSISTANT:{% endif %}"
    ),
    "granite_style_last_index": (
        "{%- set last_user = namespace(index=-1) -%}"
        "{%- for m in messages -%}{%- if m.role == 'user' -%}{%- set last_user.index = loop.index0 -%}{%- endif -%}{%- endfor -%}"
        "{%- for m in messages -%}"
        "<|{{ m.role }}|>{{ m.content }}{% if loop.index0 == last_user.index %} <-- latest question{% endif %}\n"
        "{%- endfor -%}"
        "{%- if add_generation_prompt -%}<|assistant|>{%- endif -%}"
    ),
    "tool_result_json": (
        "{% for m in messages %}"
        "{% if m.role == 'tool' %}TOOL[{{ m.name | default('unknown') }}] {{ m.content | tojson }}\n"
        "{% elif m.tool_calls is defined %}{% for call in m.tool_calls %}"
        "CALL {{ call.function.name }}({% for k, v in call.function.arguments | dictsort %}{{ k }}={{ v | tojson }}"
        "{{ ', ' if not loop.last }}{% endfor %})\n{% endfor %}"
        "{% else %}{{ m.role | capitalize }}: {{ m.content }}\n{% endif %}"
        "{% endfor %}"
    ),
}

BASE = {"bos_token": "<s>", "eos_token": "</s>"}
WEATHER_TOOL = {
    "type": "function",
    "function": {
        "description": "Get the weather",
        "name": "get_weather",
        "parameters": {"properties": {"city": {"description": "City name", "type": "string"},
                                      "unit": {"enum": ["c", "f"], "type": "string"}},
                       "required": ["city"], "type": "object"},
    },
}
FLAT_TOOL = {"description": "Search the web", "name": "search",
             "parameters": {"properties": {"limit": {"type": "int"}, "query": {"type": "str"}}, "type": "object"}}

CONVERSATIONS = {
    "system_user_assistant_user": dict(BASE, add_generation_prompt=True, tools=None, messages=[
        {"role": "system", "content": "You are terse."},
        {"role": "user", "content": "Hi there!"},
        {"role": "assistant", "content": "  Hello.  "},
        {"role": "user", "content": "What is 2 + 2?"},
    ]),
    "user_only_no_prompt": dict(BASE, add_generation_prompt=False, tools=[], messages=[
        {"role": "user", "content": "Zoë says «hi» & <b>bye</b> \"quoted\" 'single'"},
    ]),
    "bad_role": dict(BASE, add_generation_prompt=True, tools=None, messages=[
        {"role": "user", "content": "a"},
        {"role": "narrator", "content": "b"},
    ]),
    "not_alternating": dict(BASE, add_generation_prompt=True, tools=None, messages=[
        {"role": "user", "content": "first"},
        {"role": "user", "content": "second"},
    ]),
    "tools_and_calls": dict(BASE, add_generation_prompt=True, tools=[WEATHER_TOOL, FLAT_TOOL], messages=[
        {"role": "system", "content": "Use tools."},
        {"role": "user", "content": "Weather in Paris?"},
        {"role": "assistant", "content": "", "tool_calls": [
            {"function": {"arguments": {"city": "Paris", "unit": "c"}, "name": "get_weather"}, "type": "function"}]},
        {"role": "tool", "name": "get_weather", "content": "{\"temp\": 21}"},
        {"role": "assistant", "content": "It is 21 °C."},
        {"role": "user", "content": "Thanks"},
    ]),
    "parts_and_whitespace": dict(BASE, add_generation_prompt=True, tools=None, messages=[
        {"role": "user", "content": [{"text": "Look: ", "type": "text"}, {"type": "image"},
                                     {"text": "\n what is it?\t", "type": "text"}]},
        {"role": "assistant", "content": "\n\nA cat.\n"},
        {"role": "user", "content": ""},
    ]),
    "no_generation_flag": dict(BASE, tools=None, messages=[
        {"role": "user", "content": "one"}, {"role": "assistant", "content": "two"},
    ]),
}


# ---- snippets ------------------------------------------------------------------

SNIPPETS = [
    # output and numbers
    "{{ n }} {{ x }} {{ big }} {{ neg }} {{ flag }} {{ nothing }}",
    "{{ 1.0 }} {{ 1e16 }} {{ 0.0001 }} {{ 1e-5 }} {{ 2.5e300 * 10 }} {{ 10 / 4 }} {{ 7 // 2 }} {{ -7 % 3 }} {{ 2 ** 10 }}",
    "{{ 0.1 + 0.2 }} {{ 1 / 3 }} {{ 100000000000000000.0 }} {{ 3.0 * 2 }} {{ x | round(1) }} {{ 2.675 | round(2) }}",
    "{{ items }} {{ user }} {{ (1, 'a') }} {{ [none, true, 1.5] }}",
    "{{ text }}|{{ text | trim }}|{{ text | length }}",
    # whitespace control
    "a  {{- name -}}  b",
    "<ul>\n  {%- for i in items %}\n  <li>{{ i }}</li>\n  {%- endfor %}\n</ul>",
    "{% for i in items -%}\n  {{ i }}\n{%- endfor %}",
    "x {%+ if true %}y{% endif %} z {#- comment -#}   w",
    "line one\n{% if flag %}\n  yes\n{% endif %}\nline two\n",
    "{%- if flag -%}\n\n   trimmed   \n\n{%- endif -%}",
    "{% raw %}{{ not rendered }}{% endraw %}",
    "{%- macro m(x) -%}\n  [{{ x }}]\n{%- endmacro -%}\n\n{{ m(1) }}\n{{- m(2) }}\n",
    "a\r\nb {{- ' c ' -}} \r\n d\r\n",
    "{% for i in nums %}\n{{ i }}\n{% endfor %}\n",
    "{%- for i in nums -%}\n  {%- if i > 1 -%} {{ i }} {%- else -%} small {%- endif -%}\n{%- endfor -%}",
    "{{ '{{' }} {{ '}}' }} {{ '{%' }} {# {{ not }} #} {{ '#}' }}",
    "{% set x = 1 -%}\n  \n{{ x }}{#- c #}\n{% raw -%}\n {{ raw }} \n{%- endraw %}",
    "  {%- set ns = namespace(a=[]) %}\n  {%- for i in range(3) %}\n    {%- set ns.a = ns.a + [i * 2] %}\n  {%- endfor %}\n{{ ns.a }}",
    "{% if true %}\n    indented\n{% endif %}\n{% if false %}no{% else %}\n  else\n{% endif %}",
    "{%- filter trim -%}\n   spaced out   \n{%- endfilter %}|",
    "{% call(a, b='B') pair_caller() %}{{ a }}{{ b }}{% endcall %}",
    "{% macro pair_caller() %}{{ caller(1) }}-{{ caller(2, 'x') }}{% endmacro %}{% call(a, b='B') pair_caller() %}{{ a }}{{ b }}{% endcall %}",
    "{% macro m(a, b=a * 2) %}{{ a }},{{ b }}{% endmacro %}{{ m(1) }} {{ m(2, 3) }}",
    "{{ (messages | last).content }} {{ messages[-1]['role'] }} {{ (messages | first)['role'] | upper }}",
    "{{ messages | map(attribute='role') | join(', ') }} {{ messages | selectattr('role', 'eq', 'user') | list | count }}",
    "{% for m in messages %}{{ m.role[0] | upper }}{{ m.role[1:] }}{{ ': ' if m.content else '' }}{{ m.content }};{% endfor %}",
    "{{ messages | tojson }}",
    "{{ messages[0] | tojson(indent=2) }}",
    "{{ {'nested': {'list': [1, 2.5, 'x', none, true]}, 'empty': {}} | tojson }}",
    "{{ 'Zoë 😀 \u00e9' | tojson }} {{ '\x01\t' | tojson }}",
    "{{ '%s: %d' % (name, n) }} {{ '%.1f%%' % x }} {{ '%(a)s-%(b)s' % {'a': 1, 'b': name} }} {{ '[%5s]' % name }}",
    "{{ '%s' % items }} {{ '%d' % name }}",
    "{{ '%s %s' % (name,) }}",
    "{{ 3 | string }} {{ 3.0 | string }} {{ [1.5, 2.25e-7] }} {{ 1e300 * 1e10 }} {{ -0.0 }}",
    # loops
    "{% for i in items %}{{ loop.index }}/{{ loop.length }}{{ ',' if not loop.last }}{% endfor %}",
    "{% for i in items %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }} {% endfor %}",
    "{% for i in nums %}{{ loop.previtem | default('-') }}>{{ i }}>{{ loop.nextitem | default('-') }} {% endfor %}",
    "{% for i in nums %}{{ loop.cycle('odd', 'even') }} {% endfor %}",
    "{% for i in empty %}x{% else %}nothing{% endfor %}",
    "{% for i in nums if i > 1 %}{{ i }}:{{ loop.index }}/{{ loop.length }} {% endfor %}",
    "{% for k, v in user | dictsort %}{{ k }}={{ v }};{% endfor %}",
    "{% for k, v in user.items() %}{{ k }}={{ v }};{% endfor %}",
    "{% for k in user.keys() %}{{ k }} {% endfor %}|{% for v in user.values() %}{{ v }} {% endfor %}",
    "{% for row in matrix %}{% for v in row %}{{ v }}{% if not loop.last %},{% endif %}{% endfor %};{% endfor %}",
    "{% for c in name %}[{{ c }}]{% endfor %}",
    "{% for a, b in pairs %}{{ a }}-{{ b }} {% endfor %}",
    "{% for i in range(3) %}{% for j in range(i) %}{{ i }}{{ j }} {% endfor %}{% endfor %}",
    "{% for i in range(10, 0, -3) %}{{ i }} {% endfor %}",
    "{% set total = 0 %}{% for i in nums %}{% set total = total + i %}{% endfor %}{{ total }}",
    "{% for node in tree recursive %}<{{ node.name }}:{{ loop.depth }}{% if node.children %}[{{ loop(node.children) }}]{% endif %}>{% endfor %}",
    "{%- for node in tree recursive %}\n{{ '  ' * loop.depth0 }}- {{ node.name }}{{ loop(node.children | default([])) }}{% endfor %}",
    "{% for i in nums %}{{ loop(i) }}{% endfor %}",
    "{% set ns = namespace() %}{% for i in items %}{% set ns.l = loop %}{% endfor %}{{ ns.l.index }}/{{ ns.l.length }} {{ ns.l.last }}",
    # namespaces
    "{% set ns = namespace(total=0, names=[]) %}{% for i in nums %}{% set ns.total = ns.total + i %}{% endfor %}{{ ns.total }}",
    "{% set ns = namespace(seen=false) %}{% for i in items %}{% if i == 'a' %}{% set ns.seen = true %}{% endif %}{% endfor %}{{ ns.seen }}",
    "{% set ns = namespace() %}{% set ns.last = none %}{% for m in messages %}{% set ns.last = m.role %}{% endfor %}{{ ns.last }}",
    "{% set ns = namespace(text='') %}{% for i in items %}{% set ns.text = ns.text ~ i | upper %}{% endfor %}{{ ns.text }}",
    "{% set n2 = namespace(a=1) %}{{ n2.a }}{% set n2.b = 2 %}{{ n2.b }}{{ n2.missing is defined }}",
    # set forms
    "{% set greeting = 'Hi ' ~ name %}{{ greeting }}",
    "{% set a, b = 1, 2 %}{{ a }}{{ b }}",
    "{% set block %}Hello {{ name }}!{% endset %}[{{ block }}] {{ block | length }}",
    "{% set block %}\n  padded\n{% endset %}{{ block | trim }}",
    # conditionals and expressions
    "{% if n > 5 %}big{% elif n > 2 %}mid{% else %}small{% endif %}",
    "{% if missing is defined and missing %}x{% else %}guarded{% endif %}",
    "{{ 'y' if flag else 'n' }} {{ nothing or 'd' }} {{ flag and n }} {{ not empty }}",
    "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 'a' in items }} {{ 'z' not in items }} {{ 'name' in user }} {{ 2 in nums }}",
    "{{ user.name }} {{ user['tags'][1] }} {{ items[-1] }} {{ items.0 }} {{ name[0] }} {{ name[-1] }}",
    "{{ items[1:] }} {{ items[::-1] }} {{ name[:2] }} {{ nums[5:] }} {{ name[::2] }}",
    "{{ name ~ '-' ~ n }} {{ 'ab' * 3 }} {{ [0] * 3 }} {{ name + '!' }} {{ [1] + [2] }}",
    "{{ 1 == 1.0 }} {{ true == 1 }} {{ [1, 2] == [1, 2] }} {{ none is none }} {{ 'a' < 'b' }}",
    "{{ (n + 1) * 2 }} {{ -n }} {{ +x }} {{ n is odd }} {{ n is divisibleby 3 }}",
    # undefined handling
    "{{ missing }}",
    "{{ missing | default('dflt') }} {{ missing | d }}|{{ '' | default('e', true) }} {{ name | default('no') }}",
    "{{ user.age }}",
    "{{ user.age | default(42) }} {{ user.age is defined }} {{ user.name is defined }}",
    "{{ user['nope'] }}",
    "{{ items[10] }}",
    "{% for i in missing %}{% endfor %}",
    "{% if missing %}x{% endif %}",
    "{{ missing.attr }}",
    "{{ empty | first }}",
    "{{ missing is undefined }} {{ nothing is none }} {{ nothing is defined }}",
    # string methods
    "[{{ text.strip() }}] [{{ text.lstrip() }}] [{{ text.rstrip() }}] [{{ '--x--'.strip('-') }}]",
    "{{ csv.split(',') }} {{ sentence.split() }} {{ sentence.split(' ', 1) }} {{ csv.rsplit(',', 1) }}",
    "{{ name.upper() }} {{ name.lower() }} {{ sentence.title() }} {{ 'hELLO wORLD'.capitalize() }}",
    "{{ name.startswith('A') }} {{ name.endswith('x') }} {{ file.endswith(('.py', '.txt')) }} {{ name.startswith('') }}",
    "{{ sentence.replace('o', '0') }} {{ sentence.replace('o', '0', 1) }} {{ 'aaa'.replace('a', 'b', 2) }}",
    "{{ sentence.find('fox') }} {{ sentence.find('cat') }} {{ sentence.count('o') }} {{ ', '.join(items) }}",
    "{{ multiline.splitlines() }} {{ '42'.isdigit() }} {{ 'abc'.isalpha() }} {{ '  '.isspace() }}",
    "{% if message.content.strip().startswith('/cmd') %}command{% else %}text{% endif %}",
    "{{ user.get('name') }} {{ user.get('age') }} {{ user.get('age', 7) }} {{ user.get('tags')[0] }}",
    "{{ nums.index(1) }} {{ nums.count(3) }}",
    # filters: text
    "{{ name | upper }} {{ name | lower }} {{ sentence | title }} {{ 'hELLO' | capitalize }} {{ nom | upper }}",
    "[{{ text | trim }}] {{ 'xxaxx' | trim('x') }}",
    "{{ items | join(', ') }} {{ items | length }} {{ name | count }} {{ nom | length }}",
    "{{ sentence | replace('o', '0') }} {{ sentence | replace('o', '0', 2) }} {{ 'ab' | replace('', '-') }}",
    "{{ html | e }} {{ html | escape }} {{ name | e }} {{ n | escape }}",
    "{{ 'a\nb\n\nc' | indent(2) }}|{{ 'a\nb' | indent(first=true, width='> ') }}|{{ 'x\n\ny' | indent(2, blank=true) }}",
    "{{ '%s has %d items' | format(name, 3) }} {{ '%.2f' | format(x) }} {{ '%5s|%-5s|' | format('a', 'b') }}",
    "{{ '%(who)s: %(n)03d' | format(who=name, n=n) }} {{ '100%%' | format() }} {{ '%x %o %e' | format(255, 8, 12345.678) }}",
    "{{ sentence | truncate(9) }} {{ sentence | truncate(9, true) }} {{ sentence | truncate(20, false, '…') }} {{ 'short' | truncate(10) }}",
    "{{ sentence | truncate(16, leeway=0) }} {{ sentence | truncate(100) }}",
    "[{{ name | center(9) }}] [{{ name | center(10) }}] [{{ name | center(2) }}]",
    "{{ html | striptags }} {{ '<p>a   <b>b</b>\n c</p><!-- x -->d &amp; e' | striptags }}",
    "{{ 'a b/c&d=é' | urlencode }} {{ {'q': 'a b', 'lang': 'fr'} | urlencode }} {{ [('k', 'v w')] | urlencode }}",
    "{{ user | tojson }} {{ html | tojson }} {{ nom | tojson }} {{ [] | tojson }} {{ {'b': 1, 'a': none} | tojson }}",
    "{{ [1, {'a': 2}] | tojson(indent=2) }}",
    "{{ 'one two  three' | wordcount }} {{ n | string ~ '!' }} {{ html | safe }}",
    # filters: sequences
    "{{ items | first }} {{ items | last }} {{ name | first }} {{ name | last }} {{ items | sort }} {{ nums | sort(reverse=true) }}",
    "{{ items | sort(case_sensitive=true) }} {{ nums | max }} {{ nums | min }} {{ nums | sum }} {{ items | max }}",
    "{{ items | reverse | list }} {{ name | reverse }} {{ nom | reverse }} {{ range(3) | list }} {{ name | list }}",
    "{{ people | sort(attribute='age') | map(attribute='name') | join(',') }}",
    "{{ people | map(attribute='name') | list }} {{ people | map(attribute='city', default='?') | list }}",
    "{{ items | map('upper') | list }} {{ nums | map('string') | join('+') }} {{ csv.split(',') | map('int') | sum }}",
    "{{ people | selectattr('age', 'gt', 30) | map(attribute='name') | list }}",
    "{{ people | rejectattr('age', 'gt', 30) | map(attribute='name') | list }}",
    "{{ people | selectattr('admin') | list | length }} {{ people | selectattr('city', 'defined') | list | length }}",
    "{{ nums | select('odd') | list }} {{ nums | reject('odd') | list }} {{ mixed | select | list }} {{ nums | select('gt', 1) | list }}",
    "{{ items | select('in', ['a', 'b']) | list }} {{ mixed | reject('none') | list }} {{ mixed | select('string') | list }}",
    "{{ user | dictsort }} {{ scores | dictsort(by='value') }} {{ scores | dictsort(reverse=true) }}",
    "{{ dupes | unique | list }} {{ dupes | unique(case_sensitive=true) | list }} {{ people | unique(attribute='city') | map(attribute='name') | list }}",
    "{{ nums | batch(2) | list }} {{ nums | batch(2, 'x') | list }} {% for row in items | batch(2) %}{{ row | join }};{% endfor %}",
    "{{ people | sum(attribute='age') }} {{ nums | sum(start=10) }} {{ people | max(attribute='age') }}",
    "{{ people | map(attribute='name') | map('lower') | join(' ') }}",
    "{{ '42' | int }} {{ '4.7' | int }} {{ 'x' | int(7) }} {{ '0x1f' | int(base=16) }} {{ '2.5' | float }} {{ n | float }}",
    "{{ 2.5 | round }} {{ 3.5 | round }} {{ 2.1 | round(method='ceil') }} {{ 2.9 | round(method='floor') }} {{ -3 | abs }}",
    "{{ user | items | list }} {{ user | length }} {{ user | list }}",
    # macros
    "{% macro greet(who, punct='!') %}Hello {{ who }}{{ punct }}{% endmacro %}{{ greet(name) }} {{ greet('Lin', '?') }} {{ greet(punct='.', who='x') }}",
    "{% macro li(x) -%}\n<li>{{ x }}</li>\n{%- endmacro %}<ul>{% for i in items %}{{ li(i) }}{% endfor %}</ul>",
    "{% macro tree(n) %}{% if n > 0 %}({{ tree(n - 1) }}){% endif %}{% endmacro %}{{ tree(4) }}",
    "{% macro show() %}{{ varargs | join(',') }}|{{ kwargs | dictsort }}{% endmacro %}{{ show(1, 2, a=3) }}",
    "{% macro m(a, b) %}{{ a }}{{ b }}{% endmacro %}{{ m(1) }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, b=2) }}",
    "{% macro m() %}{{ name }} {{ n }}{% endmacro %}{% set n = 99 %}{{ m() }}",
    "{% macro m() %}{{ i }}{% endmacro %}{% for i in items %}{{ m() }}{% endfor %}",
    "{% macro box(title) %}[{{ title }}: {{ caller() }}]{% endmacro %}{% call box('note') %}body {{ name }}{% endcall %}",
    "{% macro each(xs) %}{% for x in xs %}{{ caller(x) }}{% endfor %}{% endmacro %}{% call(item) each(nums) %}<{{ item * 2 }}>{% endcall %}",
    "{% macro m(x) %}{{ x | upper }}{% endmacro %}{{ m(name) | length }} {{ m('abc') ~ '!' }}",
    "{% macro fmt_tool(t) %}{{ t.name }}({{ t.parameters.properties | dictsort | map('first') | join(', ') }}){% endmacro %}"
    "{% for t in tools %}{{ fmt_tool(t) }}\n{% endfor %}",
    "{% macro outer() %}{% macro inner() %}in{% endmacro %}{{ inner() }}-out{% endmacro %}{{ outer() }}",
    # filter blocks
    "{% filter upper %}hello {{ name }}{% endfilter %}",
    "{% filter indent(2) | trim %}\na\nb\n{% endfilter %}!",
    "{% filter replace('a', 'o') %}{% for i in items %}{{ i }}a{% endfor %}{% endfilter %}",
    # errors
    "{{ raise_exception('stop here') }}",
    "{% if n > 1 %}{{ raise_exception('n is ' ~ n) }}{% endif %}",
    "{{ 1 / 0 }}",
    "{{ 'a' - 1 }}",
    "{{ user < 1 }}",
    "{% for i in 5 %}{% endfor %}",
    "{{ name() }}",
    "{{ x | nosuchfilter }}",
    "{{ x is nosuchtest }}",
    "{% if x %}unclosed",
    "{{ name.nosuchmethod() }}",
    "{% set n.a = 1 %}",
    "{{ '%d' | format('x') }}",
    "{{ 'abc' | truncate(2) }}",
    "{% macro m() %}{% endmacro %}{{ m(1) }}",
    "{{ items | map('nosuch') | list }}",
    "{{ items | select('nosuch') | list }}",
    "{{ ' '.join(nums) }}",
    "{{ 'x'.split('') }}",
    "{{ nums.index(99) }}",
]

DATA = {
    "plain": {
        "name": "Ada", "nom": "Zoë", "n": 3, "x": 2.5, "big": 2 ** 62, "neg": -7, "flag": True,
        "nothing": None, "items": ["b", "a", "C"], "nums": [3, 1, 2], "empty": [],
        "user": {"name": "Lin", "tags": ["x", "y"]}, "text": "  padded  ", "html": "<b>Tom & \"Jerry\"</b>",
        "csv": "1,2,,3", "sentence": "the quick brown fox jumps", "file": "notes.txt", "multiline": "a\nb\r\nc\n",
        "matrix": [[1, 2], [3]], "pairs": [["a", 1], ["b", 2]], "message": {"content": "  /cmd run"},
        "messages": [{"content": "s", "role": "system"}, {"content": "u", "role": "user"}],
        "people": [{"admin": True, "age": 36, "city": "Oslo", "name": "Ann"},
                   {"admin": False, "age": 25, "name": "Bob"},
                   {"admin": True, "age": 41, "city": "Oslo", "name": "Cy"}],
        "mixed": [0, 1, "", "s", None, [], [0]], "scores": {"a": 3, "b": 1, "c": 2},
        "dupes": ["a", "A", "b", "a", "B"], "tools": [FLAT_TOOL],
        "tree": [{"children": [{"children": [], "name": "a1"}, {"children": [{"name": "a2x"}], "name": "a2"}],
                  "name": "a"}, {"children": [], "name": "b"}],
    },
    "other": {
        "name": "élan vital", "nom": "straße", "n": 0, "x": -0.5, "big": 0, "neg": 1, "flag": False,
        "nothing": None, "items": ["zeta", "Alpha", "beta", "a"], "nums": [10, -1, 10, 4], "empty": [],
        "user": {"age": 30, "name": "Ørjan", "tags": ["only"]}, "text": "\tno trailing", "html": "plain text",
        "csv": "7", "sentence": "Oh, hello world", "file": "run.py", "multiline": "",
        "matrix": [], "pairs": [], "message": {"content": "just text"},
        "messages": [{"content": "only", "role": "user"}],
        "people": [{"admin": False, "age": 30, "name": "Dee"}],
        "mixed": [], "scores": {"x": 0}, "dupes": [], "tools": [], "tree": [],
    },
}

# Every filter on every kind of value, and the string methods on strings:
# one template per pair, generated.
LITERALS = ["'Hello World'", "'  mixed Case  '", "''", "'ünïcödé straße ǆ'", "'a<b>&\"c\" <i>x</i>'", "'1,2, 3'",
            "42", "-3.75", "0", "1e20", "0.1", "true", "none", "[3, 1, 2]", "['b', 'A', 'c', 'a']", "[]",
            "{'b': 2, 'a': 1}", "(1, 'x')", "range(4)"]
FILTER_FORMS = ["upper", "lower", "title", "capitalize", "trim", "length", "count", "first", "last", "list",
                "reverse | list", "sort", "max", "min", "sum", "join('-')", "tojson", "string", "e", "int", "float",
                "round(1)", "abs", "wordcount", "center(12)", "truncate(8)", "striptags", "urlencode",
                "unique | list", "batch(2) | list", "dictsort", "items | list", "select | list", "reject | list",
                "map('string') | list", "default('d')", "replace('l', 'L')", "indent(2)", "format", "safe"]
METHOD_FORMS = ["strip()", "lstrip()", "rstrip(' e')", "split()", "split(',')", "split(' ', 1)", "rsplit(None, 1)",
                "upper()", "lower()", "title()", "capitalize()", "startswith('He')", "endswith(('d', 'x'))",
                "replace(' ', '_')", "find('o')", "rfind('o')", "count('l')", "splitlines()", "isdigit()",
                "isalpha()", "isspace()", "join(['1', '2'])"]
GENERATED = [f"{{{{ {literal} | {form} }}}}" for literal, form in itertools.product(LITERALS, FILTER_FORMS)
             if (literal, form) != ("1e20", "int")] + [
    f"{{{{ {literal}.{form} }}}}" for literal, form in itertools.product(LITERALS[:6], METHOD_FORMS)]


# Where the engines differ by design; the corpus above keeps clear of these,
# and here each is pinned to what we do, with the reason.
KNOWN_DIFFERENCES = [
    # Context objects are JSON objects, whose members are kept in key order;
    # Jinja walks a Python dict in insertion order. (tojson sorts in both.)
    ("{{ d }} {{ d | list }}", {"d": {"b": 1, "a": 2}}, "{'a': 2, 'b': 1} ['a', 'b']"),
    # Integers past 64 bits arrive as JSON numbers and print as floats.
    ("{{ n }}", {"n": 2 ** 64}, "1.8446744073709552e+19"),
    # A batch of no items never fills: refused rather than Jinja's degenerate
    # first batch.
    ("{{ [1, 2] | batch(0) | list }}", {}, "template error: `batch` needs a positive `linecount` at line 1 column 13 in <string>"),
    # map, select and their kin give lists, which have a length; in Jinja they
    # give generators, which print as such and have none.
    ("{{ [1, 2, 3] | select('odd') }} {{ [1, 2, 3] | select('odd') | length }}", {}, "[1, 3] 2"),
    # Integers are 64-bit: a float past them has no integer, and gives the default.
    ("{{ 1e20 | int }} {{ 1e20 | int(-1) }}", {}, "0 -1"),
    # reverse gives a list (or a string), where Jinja gives an iterator.
    ("{{ [1, 2] | reverse }}", {}, "[2, 1]"),
    # dict.items(), .keys() and .values() give lists, not Python's views.
    ("{{ d.items() }} {{ d.keys() }}", {"d": {"a": 1}}, "[('a', 1)] ['a']"),
]


@pytest.mark.parametrize(("source", "context", "expected"), KNOWN_DIFFERENCES)
def test_known_differences_from_jinja(source, context, expected):
    status, text = our_render(source, context)
    assert text == expected


def _chat_cases():
    for (template_name, source), (conversation_name, context) in itertools.product(
            CHAT_TEMPLATES.items(), CONVERSATIONS.items()):
        yield pytest.param(source, context, id=f"{template_name}-{conversation_name}")


def _snippet_cases():
    for index, source in enumerate(SNIPPETS):
        for data_name, context in DATA.items():
            yield pytest.param(source, context, id=f"snippet{index:03d}-{data_name}")


@pytest.mark.parametrize(("source", "context"), list(_chat_cases()))
def test_chat_templates_render_as_jinja_does(source, context):
    ours, theirs = our_render(source, context), jinja_render(source, context)
    assert outcomes_agree(ours, theirs), f"ours: {ours!r}\njinja2: {theirs!r}"


@pytest.mark.parametrize("source", GENERATED)
def test_every_filter_on_every_kind_of_value_as_jinja_does(source):
    ours, theirs = our_render(source, {}), jinja_render(source, {})
    assert outcomes_agree(ours, theirs), f"ours: {ours!r}\njinja2: {theirs!r}"


@pytest.mark.parametrize(("source", "context"), list(_snippet_cases()))
def test_snippets_render_as_jinja_does(source, context):
    ours, theirs = our_render(source, context), jinja_render(source, context)
    assert outcomes_agree(ours, theirs), f"ours: {ours!r}\njinja2: {theirs!r}"
