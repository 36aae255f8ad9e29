"""Leaving the interpreter while runtime threads are inside Python callables
of ours (a request hook that gives the interpreter lock up, a function
embedder): the process exits cleanly, never crashes."""
import os
import subprocess
import sys
import textwrap

import tarnwick  # noqa: F401  (the subprocesses import it by the same path)

from chat_fakes import completion, fake, service  # noqa: F401

LEAVE_WHILE_HOOKS_RUN = """
    import sys, threading, time
    from tarnwick import cache, embeddings, providers

    def hook(model, body):
        time.sleep(0.001)  # gives the interpreter lock up inside the hook

    url = sys.argv[1]
    model = providers.OpenAIChat("k", "m", base_url=url, on_request=hook)
    embedder = embeddings.FunctionEmbeddings(lambda texts: (time.sleep(0.001), [[1.0] for _ in texts])[1], 1)
    semantic = providers.OpenAIChat("k", "m", base_url=url, on_request=hook)
    semantic.with_semantic_cache(cache.SemanticCache(embedder, threshold=0.5))
    race = providers.RaceChat([model, semantic])

    def forever(call):
        count = 0
        while True:
            count += 1
            try:
                call(count)
            except Exception:
                pass

    calls = [
        lambda n: model.invoke([{"role": "user", "content": "hi"}]),
        lambda n: list(model.stream([{"role": "user", "content": "hi"}])),
        lambda n: semantic.invoke([{"role": "user", "content": f"q{n}"}]),
        lambda n: race.invoke([{"role": "user", "content": "hi"}]),
    ]
    for call in calls + calls[:2]:
        threading.Thread(target=forever, args=(call,), daemon=True).start()
    time.sleep(float(sys.argv[2]))
"""


def test_leaving_while_request_hooks_run_never_crashes(fake):
    crashes = []
    for run in range(12):
        fake.reset()
        fake.script(*[completion("Hi")] * 500)
        child = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(LEAVE_WHILE_HOOKS_RUN), fake.url + "/v1", str(0.2 + 0.05 * (run % 4))],
            capture_output=True, text=True, timeout=120, env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
        if child.returncode != 0:
            crashes.append((child.returncode, child.stderr[-300:]))
    assert crashes == []
