"""ReactAgent.stream_tokens over a model whose reply streams 10,000 text
deltas, per event, beside iterating the plain ChatStream of the same model
over the same reply. Both read one event stream from the fake OpenAI service
of the tests (tests/fakes/openai_tools_server.py), scripted to send the
whole reply in one piece, so that the server's cost is small and the same
on both sides."""
import json
import pathlib
import sys

from harness import Result, best_seconds

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from chat_fakes import FakeService  # noqa: E402

from tarnwick.agents import ReactAgent  # noqa: E402
from tarnwick.providers import OpenAIChat  # noqa: E402

DELTAS = 10_000
USER = [{"role": "user", "content": "hi"}]


def reply() -> dict:
    events = [{"choices": [{"index": 0, "delta": {"content": f"w{index} "}}]} for index in range(DELTAS)]
    events.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    body = "".join(f"data: {json.dumps(event)}\n\n" for event in events) + "data: [DONE]\n\n"
    return {"headers": [["Content-Type", "text/event-stream"]], "pieces": [{"data": body}]}


def run() -> list[Result]:
    fake = FakeService("openai_tools_server.py")
    try:
        chat = OpenAIChat(api_key="sk-bench", model="gpt-bench", base_url=fake.url + "/v1")
        agent = ReactAgent(chat, [])

        def agent_events() -> int:
            fake.script(reply())
            return sum(1 for event in agent.stream_tokens("hi") if event["type"] == "token_delta")

        def chat_events() -> int:
            fake.script(reply())
            return sum(1 for item in chat.stream(USER) if item["type"] == "delta")

        assert agent_events() == chat_events() == DELTAS
        ours = best_seconds(agent_events, repeats=5) * 1e9 / DELTAS
        theirs = best_seconds(chat_events, repeats=5) * 1e9 / DELTAS
        return [Result("ReactAgent.stream_tokens, 10,000 deltas", "ns/event", ours,
                       "ChatStream of the same model", theirs)]
    finally:
        fake.close()
