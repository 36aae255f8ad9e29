"""A fake of the OpenAI chat-completions endpoint that plays a judge model,
on top of http_fake.FakeServer, for the generation-evaluation tests.

Concurrent questions arrive in no fixed order, so a reply is chosen by what
the question says rather than by a queue. The judgement asked is read from
the criterion sentence of the user message ("faithfulness", "relevance" or
"correctness"), or is "verdict" for the LLM judge of the evaluators; the
reply is "1" ({"score": 1.0, "reasoning": "ok"} for a verdict) unless the
message carries a directive,
a JSON object between "#judge" and "#" (in an answer, say), such as

    #judge{"faithfulness": "0.9", "relevance": " Yes.", "fail": ["correctness"], "delay_ms": 200}#

    <judgement>  the reply text for that judgement
    fail         judgements answered with status 500 instead
    delay_ms     wait this long before answering

Scripted replies take precedence, as in http_fake.
Run as a program it prints "PORT <n>" and serves until standard input closes.
"""
from __future__ import annotations

import json
import re

import http_fake

CRITERIA = {
    "Criterion: every factual claim": "faithfulness",
    "Criterion: the ANSWER directly addresses": "relevance",
    "Criterion: the CANDIDATE conveys": "correctness",
    "\n\nScore the prediction.": "verdict",
}
DEFAULT_REPLIES = {"verdict": '{"score": 1.0, "reasoning": "ok"}'}
DIRECTIVE = re.compile(r"#judge(\{.*?\})#", re.DOTALL)


def judgement(request: http_fake.RecordedRequest) -> dict:
    question = request.json_body["messages"][-1]["content"]
    criterion = next((name for marker, name in CRITERIA.items() if marker in question), "unknown")
    found = DIRECTIVE.search(question)
    directive = json.loads(found.group(1)) if found else {}
    delay = directive.get("delay_ms", 0)
    if criterion in directive.get("fail", []):
        return {"status": 500, "json": {"error": {"message": f"judge down ({criterion})"}}, "head_delay_ms": delay}
    content = directive.get(criterion, DEFAULT_REPLIES.get(criterion, "1"))
    return {"json": {
        "id": "chatcmpl-judge", "object": "chat.completion", "model": "judge",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                     "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
    }, "head_delay_ms": delay}


if __name__ == "__main__":
    http_fake.main(judgement)
