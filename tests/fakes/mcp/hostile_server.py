"""A hand-written MCP server over standard streams that misbehaves on
purpose, one way per mode (the first argument):

  banner        a non-JSON line before anything else, then behaves
  request-first answers tools/call with a server request that reuses the
                call's id, then waits for our answer to it and replies with
                that answer as the tool's text
  out-of-order  holds the replies to two tools/call and sends them reversed
  silent        never answers tools/call
  huge-line     sends a 100 MB line of garbage before each tools/call reply
  flood         sends 20,000 notifications before each tools/call reply
  paged         lists its tools over three pages
  exit          exits when asked to call a tool
"""
import json
import sys

mode = sys.argv[1] if len(sys.argv) > 1 else "banner"
out = sys.stdout.buffer


def send(message):
    out.write(json.dumps(message).encode() + b"\n")
    out.flush()


def result(message_id, value):
    send({"jsonrpc": "2.0", "id": message_id, "result": value})


def text_result(text):
    return {"content": [{"type": "text", "text": text}], "isError": False}


TOOL = {"name": "echo", "description": "Echoes.", "inputSchema": {"type": "object"}}
PAGES = {None: ([TOOL], "p2"), "p2": ([dict(TOOL, name="second")], "p3"), "p3": ([dict(TOOL, name="third")], None)}

if mode == "banner":
    out.write(b"starting up, please wait\n")
    out.flush()

held = []
lines = iter(sys.stdin.buffer.readline, b"")
for raw in lines:
    message = json.loads(raw)
    method = message.get("method")
    if method == "initialize":
        result(message["id"], {"protocolVersion": "2024-11-05", "capabilities": {}, "serverInfo": {"name": "h"}})
    elif method == "tools/list":
        if mode == "paged":
            tools, cursor = PAGES[message["params"].get("cursor")]
            page = {"tools": tools}
            if cursor:
                page["nextCursor"] = cursor
            result(message["id"], page)
        else:
            result(message["id"], {"tools": [TOOL]})
    elif method == "tools/call":
        call_id = message["id"]
        text = message["params"]["arguments"].get("text", "")
        if mode == "silent":
            continue
        if mode == "exit":
            sys.exit(0)
        if mode == "request-first":
            send({"jsonrpc": "2.0", "id": call_id, "method": "ping"})
            send({"jsonrpc": "2.0", "id": "s-1", "method": "sampling/createMessage", "params": {}})
            answers = [json.loads(next(lines)) for _ in range(2)]
            result(call_id, text_result(json.dumps(answers, sort_keys=True)))
            continue
        if mode == "huge-line":
            chunk = b"x" * (1 << 20)
            for _ in range(100):
                out.write(chunk)
            out.write(b"\n")
            out.flush()
        if mode == "flood":
            note = json.dumps({"jsonrpc": "2.0", "method": "notifications/progress", "params": {}}).encode() + b"\n"
            out.write(note * 20000)
            out.flush()
        if mode == "out-of-order":
            held.append((call_id, text))
            if len(held) == 2:
                for held_id, held_text in reversed(held):
                    result(held_id, text_result(held_text))
                held.clear()
            continue
        result(call_id, text_result(text))
