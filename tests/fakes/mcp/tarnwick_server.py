"""Our own McpServer, as a host starts it: tools, a prompt and a resource."""
import sys
import threading

from tarnwick.mcp import McpServer
from tarnwick.tools import tool

meeting = threading.Barrier(2, timeout=20)


@tool
def echo(text: str) -> str:
    """Returns its text."""
    return text


@tool
def noisy(text: str) -> str:
    """Prints to standard output before it answers."""
    print("this must not reach the protocol stream", flush=True)
    sys.stdout.write("nor this\n")
    return text


@tool
def meet(name: str) -> str:
    """Returns once a second call has arrived: only calls that run at once both succeed."""
    meeting.wait()
    return name


@tool
def fail(reason: str) -> str:
    raise ValueError(reason)


def render(arguments):
    return [("user", f"tell me about {arguments['topic']}"), {"role": "assistant", "text": "ok", "extra": 1}]


server = McpServer(
    [echo, noisy, meet, fail],
    resources=[{"uri": "mem://greeting", "reader": lambda: "hello"}],
    prompts=[{"name": "about", "arguments": [{"name": "topic", "required": True}], "renderer": render}],
    server_name="tarnwick-test-server",
)

if __name__ == "__main__":
    server.serve_stdio()
    print("served", file=sys.stderr)
