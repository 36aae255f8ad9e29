"""The agents that delegate: SupervisorAgent, PlanAndExecuteAgent, SubagentTool
and create_deep_agent, against the fake OpenAI service that plays
tool-calling turns (tests/fakes/openai_tools_server.py). A worker's or a
sub-agent's instruction is itself a JSON plan, so each nested run plays its
own turns."""
import json

import pytest

from chat_fakes import completion, service_fixtures
from tarnwick.agents import PlanAndExecuteAgent, ReactAgent, SupervisorAgent
from tarnwick.deep_agent import create_deep_agent
from tarnwick.tools import FunctionTool, PlanningTool, SubagentTool, VirtualFilesystemTool, tool
from agent_fixtures import chat, add, shout, plan  # noqa: F401 - chat is a fixture

service, fake = service_fixtures("openai_tools_server.py")

MODEL_TEXT = ("model must be OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, CohereChat, "
              "StructuredChatModel, FallbackChat, TokenBudgetChat, PiiScrubbingChat, PromptCachingChat, "
              "CostCappedChat, SelfConsistencyChat, or MiddlewareChat")
TOOL_TEXT = r"^expected a tarnwick.tools tool \(FunctionTool, BraveSearchTool, \.\.\.\)$"
DEFAULT_DEEP_PROMPT = (
    "You are a capable autonomous agent. For multi-step work, use the `planning` tool to track your todo list. For "
    "scratch state that should not pollute the chat history (large file dumps, intermediate notes, working "
    "scratchpads), use the `vfs` virtual-filesystem tool. Reach for tools when they shorten the path to the answer; "
    "do not call them for trivial work the model can do directly.")


def call(name, **arguments) -> dict:
    return {"name": name, "arguments": arguments}


def forever(name, **arguments) -> str:
    return json.dumps({"plan": "forever", "forever_call": call(name, **arguments)})


def user_texts(fake) -> list:
    """The first user message of every request, in request order."""
    return [next(m["content"] for m in body["messages"] if m["role"] == "user") for body in fake.bodies()]


# ---- SupervisorAgent ---------------------------------------------------------------


def test_supervisor_delegates_to_two_workers_and_finishes(fake, chat):
    adder, shouter = ReactAgent(chat, [add]), ReactAgent(chat, [shout])
    supervisor = SupervisorAgent(chat, {"shouter": shouter, "adder": adder}, system_prompt="Delegate.")
    to_adder = plan([call("add", a=2, b=3)], answer="sum")
    to_shouter = plan([call("shout", text="hi")], answer="loud")
    instruction = plan(
        [call("handoff", worker="adder", message=to_adder), call("handoff", worker="shouter", message=to_shouter),
         call("handoff", worker="Adder", message="x")],
        [call("finish", answer="5 and HI")])
    result = supervisor.invoke(instruction)

    assert result["iterations"] == 2
    messages = result["messages"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "tool", "tool", "assistant", "tool",
                                             "assistant"]
    assert [m["content"] for m in messages[2:5]] == [
        '{"reply":"sum | 5","worker":"adder"}',
        '{"reply":"loud | HI","worker":"shouter"}',
        "error: invalid input: unknown worker `Adder`",
    ]
    assert messages[6] == {"role": "tool", "content": '{"answer":"5 and HI"}', "tool_call_id": "call_1_0"}
    # The finish call ends the run: its answer is the last message, no model call follows.
    assert messages[-1] == {"role": "assistant", "content": "5 and HI"}
    bodies = fake.bodies()
    assert len(bodies) == 2 + 2 * 2
    supervisor_bodies = [b for b in bodies if b["messages"][0] == {"role": "system", "content": "Delegate."}]
    assert len(supervisor_bodies) == 2
    assert [t["function"]["name"] for t in supervisor_bodies[0]["tools"]] == ["handoff", "finish"]
    assert supervisor_bodies[0]["tools"][0]["function"]["description"] == (
        "Delegate to a worker. Known workers: adder, shouter. Provide `worker` (name) and `message` (the "
        "instruction to forward).")
    # Each worker saw only its instruction.
    assert sorted(user_texts(fake)) == sorted([instruction] * 2 + [to_adder] * 2 + [to_shouter] * 2)
    assert sorted(supervisor.worker_names()) == ["adder", "shouter"]


def test_supervisor_stops_at_max_hops_without_error(fake, chat):
    result = SupervisorAgent(chat, {}).invoke(forever("handoff", worker="nobody", message="x"))
    assert result["iterations"] == 6
    assert result["messages"][-1]["role"] == "tool"
    assert result["messages"][-1]["content"] == "error: invalid input: unknown worker `nobody`"
    fake.reset()
    result = SupervisorAgent(chat, {}, max_hops=0).invoke("hello")
    assert result == {"iterations": 0, "messages": [{"role": "user", "content": "hello"}]}
    assert fake.requests() == []


def test_supervisor_high_max_hops_is_reachable(fake, chat):
    result = SupervisorAgent(chat, {}, max_hops=14).invoke(forever("handoff", worker="nobody", message="x"))
    assert result["iterations"] == 14


@pytest.mark.parametrize("make, exception, message", [
    (lambda chat, worker: SupervisorAgent(chat, [worker]), TypeError, r"^argument 'workers': "),
    (lambda chat, worker: SupervisorAgent(chat, {"a": worker}, system_prompt=1), TypeError,
     r"^argument 'system_prompt': "),
    (lambda chat, worker: SupervisorAgent(chat, {"a": worker}, max_hops=-1), OverflowError, None),
    (lambda chat, worker: SupervisorAgent(chat, {"a": worker}, max_hops=2 ** 32), OverflowError, None),
    (lambda chat, worker: SupervisorAgent("gpt", {"a": "not an agent"}), ValueError, "^" + MODEL_TEXT + "$"),
    (lambda chat, worker: SupervisorAgent(chat, {1: worker}), TypeError, None),
    (lambda chat, worker: SupervisorAgent(chat, {"a": add}), ValueError, r"^worker must be a ReactAgent$"),
])
def test_supervisor_constructor_errors(chat, make, exception, message):
    with pytest.raises(exception, match=message):
        make(chat, ReactAgent(chat, []))


def test_supervisor_surface(chat):
    assert SupervisorAgent.__module__ == "tarnwick.agents"
    assert SupervisorAgent.__text_signature__ == "(model, workers, system_prompt=None, max_hops=6)"
    worker = ReactAgent(chat, [])
    assert sorted(SupervisorAgent(chat, {"b": worker, "a": worker}).worker_names()) == ["a", "b"]
    assert SupervisorAgent(chat, {}).worker_names() == []
    with pytest.raises(TypeError, match=r"^argument 'user': "):
        SupervisorAgent(chat, {}).invoke(42)


# ---- PlanAndExecuteAgent ------------------------------------------------------------


def test_plan_of_three_steps_runs_each_with_the_outputs_before_it(fake, chat):
    fake.script(completion("Here you go:\n1. Add the numbers\n2) Shout the sum\n3. Report"),
                completion("five"), completion("FIVE"), completion("Result: FIVE"))
    agent = PlanAndExecuteAgent(chat, tools=[add, shout], executor_system="Execute.")
    result = agent.invoke("Add 2 and 3, then shout it")
    assert result == {
        "plan": ["Add the numbers", "Shout the sum", "Report"],
        "steps": [{"step": "Add the numbers", "output": "five"}, {"step": "Shout the sum", "output": "FIVE"},
                  {"step": "Report", "output": "Result: FIVE"}],
        "final_answer": "Result: FIVE",
    }
    assert list(result) == ["plan", "steps", "final_answer"]
    bodies = fake.bodies()
    assert len(bodies) == 4
    assert bodies[0]["messages"][1] == {"role": "user",
                                        "content": "Task:\nAdd 2 and 3, then shout it\n\nProvide the numbered plan."}
    assert bodies[0]["messages"][0]["content"].startswith("You are a planning assistant.")
    assert "tools" not in bodies[0]
    assert [t["function"]["name"] for t in bodies[1]["tools"]] == ["add", "shout"]
    assert bodies[1]["messages"][0] == {"role": "system", "content": "Execute."}
    first, third = bodies[1]["messages"][1]["content"], bodies[3]["messages"][1]["content"]
    assert "Prior step outputs:" not in first
    assert third == ("Original task:\nAdd 2 and 3, then shout it\n\nFull plan:\n1. Add the numbers\n2. Shout the sum\n"
                     "3. Report\n\nPrior step outputs:\n\nStep 1 output:\nfive\n\nStep 2 output:\nFIVE\n"
                     "\nNow execute step 3 of 3:\nReport\n\nOutput ONLY the result of this step.")


def test_plan_cut_fallback_and_empty_plans(fake, chat):
    fake.script(completion("\n".join(f"{n}. step {n}" for n in range(1, 9))))
    result = PlanAndExecuteAgent(chat, max_steps=2, max_iterations_per_step=0).invoke("t")
    assert result == {"plan": ["step 1", "step 2"], "steps": [{"step": "step 1", "output": ""},
                                                              {"step": "step 2", "output": ""}], "final_answer": ""}
    assert len(fake.requests()) == 1  # a cap of 0 never calls the executor
    fake.reset()
    fake.script(completion("- fetch\n* read"), completion("a"), completion("b"))
    assert PlanAndExecuteAgent(chat).invoke("t")["plan"] == ["fetch", "read"]
    fake.reset()
    fake.script(completion("1. never run"))
    assert PlanAndExecuteAgent(chat, max_steps=0).invoke("t") == {"plan": [], "steps": [], "final_answer": ""}


def test_plan_failures_raise_runtime_error(fake, chat):
    fake.script({"status": 500, "json": {"error": {"message": "down"}}})
    with pytest.raises(RuntimeError, match=r"^provider error: 500"):
        PlanAndExecuteAgent(chat).invoke("t")
    fake.script(completion("1. a\n2. b"), completion("ok"), {"status": 500, "json": {"error": {"message": "down"}}})
    with pytest.raises(RuntimeError, match=r"^other: plan_execute: step: model error: provider error: 500"):
        PlanAndExecuteAgent(chat).invoke("t")


@pytest.mark.parametrize("make, exception, message", [
    (lambda chat: PlanAndExecuteAgent(chat, tools=(add,)), TypeError, r"^argument 'tools': "),
    (lambda chat: PlanAndExecuteAgent(chat, planner_system=1), TypeError, r"^argument 'planner_system': "),
    (lambda chat: PlanAndExecuteAgent(chat, max_steps=-1), OverflowError, None),
    (lambda chat: PlanAndExecuteAgent(chat, max_iterations_per_step=2 ** 32), OverflowError, None),
    (lambda chat: PlanAndExecuteAgent("gpt"), ValueError, "^" + MODEL_TEXT + "$"),
    (lambda chat: PlanAndExecuteAgent(chat, executor="gpt"), ValueError, "^" + MODEL_TEXT + "$"),
    (lambda chat: PlanAndExecuteAgent(chat, tools=[add, print]), ValueError, TOOL_TEXT),
])
def test_plan_constructor_errors(chat, make, exception, message):
    with pytest.raises(exception, match=message):
        make(chat)


def test_plan_surface(chat):
    assert PlanAndExecuteAgent.__text_signature__ == (
        "(planner, executor=None, tools=None, planner_system=None, executor_system=None, max_steps=7, "
        "max_iterations_per_step=5)")
    assert repr(PlanAndExecuteAgent(chat, tools=[add])) == "PlanAndExecuteAgent()"
    assert '"final_answer"' in PlanAndExecuteAgent.__doc__


# ---- SubagentTool -------------------------------------------------------------------


def test_subagent_runs_inside_a_parent_in_a_fresh_context(fake, chat):
    inner = ReactAgent(chat, [add], system_prompt="Inner.")
    research = SubagentTool("math_agent", "Does sums.", inner)
    assert repr(research) == 'SubagentTool(name="math_agent")'
    assert research.name == "math_agent"
    task = plan([call("add", a=1, b=2)], answer="three")
    result = ReactAgent(chat, [research]).invoke(plan([call("math_agent", task=task), call("math_agent", task=" ")],
                                                      answer="parent done"))
    tool_results = [m["content"] for m in result["messages"] if m["role"] == "tool"]
    assert tool_results == ['{"answer":"three | 3","iterations":2,"message_count":4}',
                            "error: invalid input: subagent: `task` is empty"]
    assert result["messages"][-1]["content"].startswith("parent done | {")
    bodies = fake.bodies()
    parent_tools = bodies[0]["tools"][0]["function"]
    assert parent_tools["description"].startswith("Does sums.\n\nDelegate a self-contained task to a subagent")
    assert parent_tools["parameters"]["required"] == ["task"]
    inner_bodies = [b for b in bodies if b["messages"][0] == {"role": "system", "content": "Inner."}]
    assert len(inner_bodies) == 2
    assert inner_bodies[0]["messages"][1:] == [{"role": "user", "content": task}]


def test_subagent_constructor_and_escaped_repr(chat):
    with pytest.raises(TypeError, match=r"^argument 'agent': "):
        SubagentTool("a", "b", PlanningTool())
    assert repr(SubagentTool('q"\n\\', "", ReactAgent(chat, []))) == 'SubagentTool(name="q\\"\\n\\\\")'


# ---- create_deep_agent --------------------------------------------------------------


def test_deep_agent_keeps_todos_and_files_across_runs(fake, chat):
    agent = create_deep_agent(chat)
    assert type(agent) is ReactAgent
    first = agent.invoke(plan(
        [call("planning", action="add", items=["write notes", "review"]),
         call("vfs", action="write", path="notes/a.md", content="hello")],
        [call("vfs", action="read", path="notes/a.md")], answer="ok"))
    assert first["messages"][-1]["content"] == 'ok | {"content":"hello","path":"notes/a.md","size":5}'
    body = fake.bodies()[0]
    assert body["messages"][0] == {"role": "system", "content": DEFAULT_DEEP_PROMPT}
    assert len(DEFAULT_DEEP_PROMPT) == 383
    assert [t["function"]["name"] for t in body["tools"]] == ["planning", "vfs"]
    second = agent.invoke(plan([call("planning", action="list"), call("vfs", action="list")]))
    listed, files = (json.loads(m["content"]) for m in second["messages"][2:4])
    assert [item["content"] for item in listed["items"]] == ["write notes", "review"]
    assert files == {"count": 1, "paths": ["notes/a.md"]}


def test_deep_agent_default_cap_is_reached(fake, chat):
    result = create_deep_agent(chat).invoke(forever("planning", action="list"))
    assert result["iterations"] == 15


def test_deep_agent_prompt_from_memory_and_skills(fake, chat, tmp_path):
    (tmp_path / "AGENTS.md").write_text("Use tabs.\n\n")
    skills = tmp_path / "skills"
    skills.mkdir()
    (skills / "deploy.md").write_text("---\nname: deploy\ndescription: Ship it.\n---\nRun make deploy.\n")
    sub = SubagentTool("helper", "Helps.", ReactAgent(chat, []))
    agent = create_deep_agent(chat, tools=[add, sub], system_prompt="Base.  ", agents_md_path=str(tmp_path / "AGENTS.md"),
                              skills_dir=str(skills), with_vfs=False)
    agent.invoke("hi")
    body = fake.bodies()[0]
    assert body["messages"][0]["content"] == (
        "Base.\n\n## Memory (AGENTS.md)\n\nUse tabs.\n\n## Skills\n\n"
        "Available reusable skills \u2014 invoke when their description matches the task.\n\n"
        "### deploy\n\nShip it.\n\nRun make deploy.")
    assert [t["function"]["name"] for t in body["tools"]] == ["add", "helper", "planning"]
    fake.reset()
    create_deep_agent(chat, system_prompt="", agents_md_path=str(tmp_path / "missing.md"), with_planning=False,
                      with_vfs=False).invoke("hi")
    body = fake.bodies()[0]
    assert body["messages"] == [{"role": "user", "content": "hi"}]
    assert "tools" not in body


@pytest.mark.parametrize("arguments, exception, message", [
    ({"tools": (add,)}, TypeError, r"^argument 'tools': "),
    ({"with_vfs": 1}, TypeError, r"^argument 'with_vfs': "),
    ({"max_iterations": -1}, OverflowError, r"^out of range integral type conversion attempted$"),
    ({"tools": [add, print]}, ValueError, TOOL_TEXT),
    ({"agents_md_path": "/"}, OSError, r"^agents_md: Is a directory \(os error 21\)$"),
])
def test_deep_agent_argument_errors(chat, arguments, exception, message):
    with pytest.raises(exception, match=message):
        create_deep_agent(chat, **arguments)


def test_deep_agent_surface():
    import tarnwick.deep_agent
    assert tarnwick.deep_agent.__all__ == ["create_deep_agent"]
    assert create_deep_agent.__text_signature__ == (
        "(model, tools=None, system_prompt=None, agents_md_path=None, skills_dir=None, max_iterations=15, "
        "with_planning=True, with_vfs=True)")
    with pytest.raises(ValueError, match="^" + MODEL_TEXT + "$"):
        create_deep_agent("gpt")


# ---- reference cycles -----------------------------------------------------------------


@pytest.mark.parametrize("build", [
    lambda chat, tool: SupervisorAgent(chat, {"w": ReactAgent(chat, [tool])}),
    lambda chat, tool: PlanAndExecuteAgent(chat, tools=[tool]),
    lambda chat, tool: SubagentTool("sub", "d", ReactAgent(chat, [tool])),
    lambda chat, tool: create_deep_agent(chat, tools=[SubagentTool("sub", "d", ReactAgent(chat, [tool]))]),
], ids=["SupervisorAgent", "PlanAndExecuteAgent", "SubagentTool", "create_deep_agent"])
def test_a_cycle_through_a_tool_function_and_the_delegating_object_is_collected(chat, build):
    import gc
    import weakref

    class Holder:
        built = None

    holder = Holder()

    def uses_holder(**kwargs):
        return holder.built

    holder.built = build(chat, FunctionTool("uses_holder", "d", {}, uses_holder))
    reference = weakref.ref(holder)
    del holder, uses_holder
    gc.collect()
    assert reference() is None
