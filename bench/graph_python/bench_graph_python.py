"""Python graphs per node activation: a 20-node chain and a 50-wide Send
fan-out of trivial Python nodes over a small dict state, run through
CompiledGraph.invoke, against a plain Python loop in the same process that
calls the same functions, merges each update into the state as the graph's
reducer does (lists appended, other values replaced) and pickles the state
once per superstep, the least a checkpointing engine must do.

The fan-out is measured against two loops: one that gives each Send's call
a state whose lists are copies (what the graph gives: a node that appends to
a list it was given changes nothing outside), and a lighter one that gives
each call a shallow copy of the state dict, the lists shared."""
import pickle

from harness import Result, paired_best_per_call_with_cpu

from tarnwick.graph import END, Send, StateGraph

CHAIN_LENGTH = 20
FAN_OUT_WIDTH = 50


def initial_state() -> dict:
    return {"count": 0, "name": "bench", "tags": ["a", "b"], "results": []}


def step(state):
    return {"count": state["count"] + 1}


def split(state):
    return {"__update__": {"name": "split"},
            "__sends__": [Send("worker", {"item": item}) for item in range(FAN_OUT_WIDTH)]}


def worker(state):
    return {"results": [state["item"] * 2]}


def merge(state: dict, update: dict) -> dict:
    for key, value in update.items():
        old = state.get(key)
        if isinstance(old, list) and isinstance(value, list):
            old.extend(value)
        else:
            state[key] = value
    return state


def compiled_chain():
    graph = StateGraph()
    names = [f"n{index:02d}" for index in range(CHAIN_LENGTH)]
    for name in names:
        graph.add_node(name, step)
    graph.set_entry(names[0])
    for source, target in zip(names, names[1:]):
        graph.add_edge(source, target)
    graph.add_edge(names[-1], END)
    return graph.compile()


def compiled_fan_out():
    graph = StateGraph()
    graph.add_node("split", split)
    graph.add_node("worker", worker)
    graph.set_entry("split")
    return graph.compile()


def plain_chain() -> dict:
    state = initial_state()
    for _ in range(CHAIN_LENGTH):
        merge(state, step(state))
        pickle.dumps(state)
    return state


def plain_fan_out() -> dict:
    state = initial_state()
    output = split(state)
    merge(state, output["__update__"])
    pickle.dumps(state)
    sends = output["__sends__"]
    for send in sends:
        task_state = merge({key: list(value) if isinstance(value, list) else value
                            for key, value in state.items()}, send.update)
        merge(state, worker(task_state))
    pickle.dumps(state)
    return state


def light_fan_out() -> dict:
    state = initial_state()
    output = split(state)
    merge(state, output["__update__"])
    pickle.dumps(state)
    for send in output["__sends__"]:
        task_state = dict(state)
        task_state.update(send.update)
        merge(state, worker(task_state))
    pickle.dumps(state)
    return state


def same(graph_state: dict, plain_state: dict) -> bool:
    return graph_state == plain_state


def run() -> list[Result]:
    chain, fan_out = compiled_chain(), compiled_fan_out()
    assert same(chain.invoke(initial_state(), "check"), plain_chain())
    fanned = fan_out.invoke(initial_state(), "check")
    assert sorted(fanned["results"]) == sorted(plain_fan_out()["results"])
    for plain in (plain_fan_out(), light_fan_out()):
        assert sorted(fanned["results"]) == sorted(plain["results"])
        assert {key: value for key, value in fanned.items() if key != "results"} == \
            {key: value for key, value in plain.items() if key != "results"}

    # Each run's checkpoints are dropped after it, as the plain loop drops its
    # pickles: the figure is the cost of a run, not of a thread grown long.
    def run_chain(runs: int) -> None:
        for _ in range(runs):
            chain.invoke(initial_state(), "bench")
            chain.clear_thread("bench")

    def run_plain_chain(runs: int) -> None:
        for _ in range(runs):
            plain_chain()

    def run_fan_out(runs: int) -> None:
        for _ in range(runs):
            fan_out.invoke(initial_state(), "bench")
            fan_out.clear_thread("bench")

    def run_plain_fan_out(runs: int) -> None:
        for _ in range(runs):
            plain_fan_out()

    def run_light_fan_out(runs: int) -> None:
        for _ in range(runs):
            light_fan_out()

    def per_activation(name, ours, theirs, runs, activations, baseline="plain loop: call, merge, pickle per step"):
        # Short batches, many of them: a batch that the scheduler cut into
        # on a loaded machine is not the best one, whichever side it was,
        # and a longer batch would be cut into more often.
        (figure, cpu), (base, base_cpu) = paired_best_per_call_with_cpu(ours, theirs, runs, repeats=31)
        scale = 1e-3 / activations  # ns per run -> us per activation
        return Result(name, "us/node", figure * scale, baseline, base * scale,
                      cpu * scale, base_cpu * scale)

    return [
        per_activation(f"{CHAIN_LENGTH}-node chain, per activation", run_chain, run_plain_chain, 50, CHAIN_LENGTH),
        per_activation(f"{FAN_OUT_WIDTH}-wide Send fan-out, per activation", run_fan_out, run_plain_fan_out, 20,
                       FAN_OUT_WIDTH + 1),
        per_activation(f"{FAN_OUT_WIDTH}-wide Send fan-out, per activation", run_fan_out, run_light_fan_out, 20,
                       FAN_OUT_WIDTH + 1, "plain loop over a shallow copy of the state per Send"),
    ]
