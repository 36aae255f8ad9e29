"""A first look at tarnwick: runs offline and needs no API key.

Builds a small state graph of Python functions, runs it with checkpoints,
interrupts it before a review step, resumes it, and draws it."""
from typing import Any

from tarnwick.graph import END, START, StateGraph

State = dict[str, Any]  # a graph's state is a JSON object


def draft(state: State) -> State:
    return {"text": state["topic"].capitalize() + " is worth a closer look.", "revisions": 0}


def revise(state: State) -> State:
    return {"text": state["text"] + " Really.", "revisions": state["revisions"] + 1}


def review(state: State) -> State:
    return {"approved": True}


def needs_work(state: State) -> str:
    return "revise" if state["revisions"] < 2 else "review"


builder = StateGraph()
builder.add_node("draft", draft)
builder.add_node("revise", revise)
builder.add_node("review", review)
builder.add_edge(START, "draft")
builder.add_conditional_edges("draft", needs_work)
builder.add_conditional_edges("revise", needs_work)
builder.add_edge("review", END)
builder.interrupt_before("review")
graph = builder.compile()

try:
    graph.invoke({"topic": "native code"}, thread_id="demo")
except RuntimeError as interrupt:  # an interrupt ends the run with a checkpoint
    print("paused:              ", interrupt)
saved = graph.state_history("demo")[-1]
print("saved at step", saved["step"], "next:", saved["next_nodes"], "text:", saved["state"]["text"])
final = graph.resume("demo")
print("after resume:        ", final)
print("checkpoints kept:    ", len(graph.state_history("demo")))
print()
print(graph.to_mermaid())

# -- Chat -----------------------------------------------------------------------
# A chat model over the OpenAI protocol, pointed at a local stand-in service so
# that this runs offline: invoke, stream, and a retry decorator.
import fake_openai
from tarnwick.providers import OpenAIChat

chat = OpenAIChat(api_key="sk-offline", model="gpt-4o-mini", base_url=fake_openai.start())
reply = chat.invoke([{"role": "system", "content": "Be brief."},
                     {"role": "user", "content": "hello there"}], temperature=0.2)
print()
print("invoke:", reply["text"], "| finish:", reply["finish_reason"], "| tokens:", reply["usage"]["total"])
print("stream:", end=" ")
for item in chat.stream([{"role": "user", "content": "streaming works"}]):
    if item["type"] == "delta":
        print(repr(item["text"]), end=" ")
print()
chat.with_retry(max_times=3, min_delay_ms=50)  # wraps the model in place; returns None
print("retry: ", chat.invoke([{"role": "user", "content": "a flaky request"}])["text"])
