"""An MCP server built with the official SDK's high-level server class.

Run as `python3 sdk_server.py` for standard streams, or
`python3 sdk_server.py http PORT` for Streamable HTTP on 127.0.0.1:PORT/mcp.
"""
import os
import sys

from mcp.server import MCPServer

server = MCPServer("tarnwick-test")


@server.tool()
def echo(text: str) -> str:
    """Returns its text."""
    return text


@server.tool()
def add(a: int, b: int) -> int:
    return a + b


@server.tool()
def fail(reason: str) -> str:
    """Always fails."""
    raise ValueError(reason)


@server.tool()
def environment(name: str) -> str:
    """The value of one variable of the server's environment, or <unset>."""
    return os.environ.get(name, "<unset>")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "http":
        import uvicorn

        uvicorn.run(server.streamable_http_app(), host="127.0.0.1", port=int(sys.argv[2]), log_level="error")
    else:
        server.run()
