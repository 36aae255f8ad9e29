"""Builds the byte stream of the chat cache key for a few conversations on its
own (from the documented layout, not from tarnwick's writer) and hashes it
with b3sum. Prints one line per case: its name and the 64-character key.
keys_test.cpp builds the same conversations in C++ and compares."""
import json
import struct
import subprocess


def shortest_float32(value):
    """The shortest decimal that reads back to the same 32-bit float, laid
    out like the writer: plain up to 16 integer digits with ".0", "0.000ddd"
    down to 10^-5, else an exponent without "+"."""
    value = struct.unpack("f", struct.pack("f", value))[0]
    for precision in range(1, 10):
        text = "%.*e" % (precision - 1, value)
        if struct.unpack("f", struct.pack("f", float(text)))[0] == value:
            break
    mantissa, exponent = text.split("e")
    negative = mantissa.startswith("-")
    digits = mantissa.lstrip("-").replace(".", "").rstrip("0") or "0"
    point = int(exponent) + 1
    if len(digits) <= point <= 16:
        body = digits + "0" * (point - len(digits)) + ".0"
    elif 0 < point <= 16:
        body = digits[:point] + "." + digits[point:]
    elif -5 < point <= 0:
        body = "0." + "0" * -point + digits
    else:
        body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + str(point - 1)
    return ("-" if negative else "") + body


def value(data):
    return json.dumps(data, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def members(pairs):
    return "{" + ",".join(value(name) + ":" + text for name, text in pairs) + "}"


def part(kind, *fields):
    if kind == "text":
        return members([("type", value("text")), ("text", value(fields[0]))])
    if kind == "url":
        source = members([("kind", value("url")), ("url", value(fields[0]))])
    else:
        source = members([("kind", value("base64")), ("media_type", value(fields[0])), ("data", value(fields[1]))])
    return members([("type", value("image")), ("source", source)])


def message(role, parts, tool_calls=(), tool_call_id=None, name=None, cache=False):
    pairs = [("role", value(role)), ("content", "[" + ",".join(parts) + "]")]
    if tool_calls:
        calls = [members([("id", value(i)), ("name", value(n)), ("arguments", value(a))]) for i, n, a in tool_calls]
        pairs.append(("tool_calls", "[" + ",".join(calls) + "]"))
    if tool_call_id is not None:
        pairs.append(("tool_call_id", value(tool_call_id)))
    if name is not None:
        pairs.append(("name", value(name)))
    if cache:
        pairs.append(("cache", "true"))
    return members(pairs)


def options(temperature=None, top_p=None, max_tokens=None, stop=None, seed=None, tools=(),
            response_format=None, tool_choice=None):
    def optional(text):
        return "null" if text is None else text
    tool_texts = [members([("name", value(n)), ("description", value(d)), ("parameters", value(p))])
                  for n, d, p in tools]
    return members([
        ("temperature", optional(None if temperature is None else shortest_float32(temperature))),
        ("top_p", optional(None if top_p is None else shortest_float32(top_p))),
        ("max_tokens", optional(None if max_tokens is None else str(max_tokens))),
        ("stop", optional(None if stop is None else value(stop))),
        ("seed", optional(None if seed is None else str(seed))),
        ("tools", "[" + ",".join(tool_texts) + "]"),
        ("response_format", value(response_format)),
        ("tool_choice", value(tool_choice)),
    ])


def key(model, messages, options_text):
    messages_bytes = ("[" + ",".join(messages) + "]").encode()
    options_bytes = options_text.encode()
    stream = (b"tarnwick-cache-v2\0" + struct.pack("<Q", len(model.encode())) + model.encode()
              + struct.pack("<Q", len(messages_bytes)) + messages_bytes
              + struct.pack("<Q", len(options_bytes)) + options_bytes)
    output = subprocess.run(["b3sum", "--no-names"], input=stream, capture_output=True, check=True).stdout
    return output.decode().split()[0]


CASES = {
    "worked-example": key("test-model", [message("user", [part("text", "Hi")])],
                          options(temperature=0.7, max_tokens=256)),
    "tools": key(
        "gpt-4o-mini",
        [
            message("system", [part("text", "You are terse.")]),
            message("user", [part("text", "Weather?"), part("url", "https://example.com/sky.png")]),
            message("assistant", [], tool_calls=[
                ("call_1", "search", {"q": "weather", "limit": 3, "nested": {"b": True, "a": None}, "ratio": 1.5}),
            ]),
            message("tool", [part("text", "sunny")], tool_call_id="call_1", name="search", cache=True),
        ],
        options(temperature=0.7, top_p=1.0, max_tokens=4294967295, stop=["\n\n", "END"],
                seed=18446744073709551615,
                tools=[("search", "Searches the web",
                        {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"]})],
                response_format={"type": "json_object"}, tool_choice="auto"),
    ),
    "unicode": key(
        "模型-ü",
        [message("user", [part("text", "héllo \"quoted\" \\ back\tslash\n\x01\x7f/ 😀 中文\b\f\r"),
                          part("base64", "image/png", "iVBORw0KGgo=")], name="ünïcode")],
        options(temperature=0.0, top_p=0.25, stop=[]),
    ),
    "edges": key(
        "",
        [],
        options(temperature=1e-7, top_p=3.4028235e38, max_tokens=0, seed=0,
                tool_choice={"type": "function", "function": {"name": "x"}}),
    ),
}

for name, digest in CASES.items():
    print(name, digest)
