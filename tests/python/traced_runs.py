"""Code run inside a graph node's span, in a child interpreter traced at
debug level: trace events land in the current span, and an exporter writes
spans only, so a test that reads events runs its code in one."""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap


def run_in_traced_node(setup: str, node_body: str, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs `setup` (which starts an exporter of `tracing`), then a one-node
    graph whose node runs `node_body`, then `tracing.shutdown()`; returns the
    finished child, its output captured as text."""
    script = "\n".join([
        "import tarnwick.tracing as tracing",
        "from tarnwick.graph import END, StateGraph",
        textwrap.dedent(setup),
        "def node(state):",
        textwrap.indent(textwrap.dedent(node_body), "    "),
        "    return {}",
        "graph = StateGraph()",
        'graph.add_node("n", node)',
        'graph.set_entry("n")',
        'graph.add_edge("n", END)',
        "graph.compile().invoke({})",
        "tracing.shutdown()",
    ])
    environment = {key: value for key, value in os.environ.items() if not key.startswith("OTEL_")}
    environment.update(PYTHONPATH=os.pathsep.join(sys.path), RUST_LOG="debug")
    return subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True,
                          timeout=timeout)
