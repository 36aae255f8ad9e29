"""The type stubs: written at build time from the module table, in step with
it (the generator's checks), true to the module (mypy's stubtest) and
documented for every public name."""
import ast
import copy
import importlib
import json
import os
import pathlib
import subprocess
import sys

import pytest

import tarnwick

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "src" / "py" / "stubs"))
import generate  # noqa: E402
import stub_rules  # noqa: E402

# The stubs lie beside the module they describe: tarnwick/ next to tarnwick.abi3.so.
STUBS = pathlib.Path(tarnwick.__file__).resolve().parent / "tarnwick"
ROWS = pathlib.Path(os.environ.get("TARNWICK_BUILD_DIR", ROOT / "build" / "dev")) / "stubgen" / "_tarnwick_stub_rows.abi3.so"


@pytest.fixture(scope="module")
def rows():
    if not ROWS.exists():
        pytest.skip("the build-time rows of the module table are not built here (an installed module)")
    return generate.load_rows(str(ROWS))


@pytest.fixture(scope="module")
def shapes():
    return generate.read_shapes()[1]


def test_table_rows_pass_the_checks(rows, shapes):
    assert stub_rules.check(rows, shapes) == []


def first(rows, predicate):
    for module in rows["modules"]:
        for entry in module["entries"]:
            for candidate in [entry, *entry.get("members", [])]:
                if predicate(candidate):
                    return candidate
    raise AssertionError("no row fits")


def annotated_method(row):
    return row.get("kind") == "method" and row["types"] and "($self, " in (row["doc"] or "")


def rename_parameter(row):
    head, rest = row["doc"].split("($self, ", 1)
    row["doc"] = f"{head}($self, renamed_{rest}"


def add_parameter(row):
    row["doc"] = row["doc"].replace(")\n--\n\n", ", added=None)\n--\n\n", 1)


def drop_annotation(row):
    row["types"] = None


def name_unknown_type(row):
    row["types"] = row["types"].split("\n")[0].rsplit("->", 1)[0] + "-> NoSuchShape"


def add_entry(rows):
    rows["modules"][1]["entries"].append(
        {"kind": "function", "name": "added_function", "doc": "added_function(a)\n--\n\nDoes a thing.",
         "types": None})
    return "added_function"


@pytest.mark.parametrize("change", [rename_parameter, add_parameter, drop_annotation, name_unknown_type])
def test_checks_name_an_entry_changed_without_its_annotation(rows, shapes, change):
    before = set(stub_rules.check(rows, shapes))
    changed = copy.deepcopy(rows)
    row = first(changed, annotated_method)
    change(row)
    found = set(stub_rules.check(changed, shapes)) - before
    assert found and all(f".{row['name']}()" in problem for problem in found), found


def test_checks_name_an_entry_added_without_annotation(rows, shapes):
    before = set(stub_rules.check(rows, shapes))
    changed = copy.deepcopy(rows)
    name = add_entry(changed)
    found = set(stub_rules.check(changed, shapes)) - before
    assert [problem for problem in found if f".{name}()" in problem and "no annotation" in problem], found


def test_checks_name_a_property_without_type_or_documentation(rows, shapes):
    before = set(stub_rules.check(rows, shapes))
    changed = copy.deepcopy(rows)
    row = first(changed, lambda row: row.get("kind") == "getter" and row["types"] and row["stub_doc"])
    row["types"] = row["stub_doc"] = None
    found = set(stub_rules.check(changed, shapes)) - before
    assert len(found) == 2 and all(f".{row['name']}:" in problem for problem in found), found


def test_every_submodule_has_a_stub():
    expected = {"__init__.pyi", "py.typed"} | {f"{name}.pyi" for name in tarnwick.__all__[2:]}
    assert {path.name for path in STUBS.iterdir()} == expected


def undocumented(tree: ast.Module | ast.ClassDef, where: str) -> list[str]:
    """The public names of a stub's module or class body without a docstring:
    classes, functions, methods, properties, and a module's constants (a
    string after the assignment documents one)."""
    missing = []
    body = tree.body
    for index, node in enumerate(body):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            if node.name.startswith("_"):
                continue
            if ast.get_docstring(node) is None:
                missing.append(f"{where}.{node.name}")
            if isinstance(node, ast.ClassDef):
                missing += undocumented(node, f"{where}.{node.name}")
        elif isinstance(tree, ast.Module) and isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            following = body[index + 1] if index + 1 < len(body) else None
            documented = (isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant)
                          and isinstance(following.value.value, str))
            if not node.target.id.startswith("_") and not documented:
                missing.append(f"{where}.{node.target.id}")
    return missing


def exported(tree: ast.Module) -> list[str]:
    """The names a stub offers for import: its public classes, functions and
    constants, the names it re-exports (`import x as x`) and its __all__.
    A class marked @type_check_only is offered for annotations only."""
    names = []
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            only_typing = any(isinstance(decorator, ast.Name) and decorator.id == "type_check_only"
                              for decorator in node.decorator_list)
            if not only_typing:
                names.append(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.append(node.target.id)
        elif isinstance(node, ast.ImportFrom):
            names += [alias.asname for alias in node.names if alias.asname == alias.name]
        elif isinstance(node, ast.Assign) and [getattr(target, "id", None) for target in node.targets] == ["__all__"]:
            names += ast.literal_eval(node.value)
    return sorted({name for name in names if not name.startswith("_")})


def test_every_name_the_stubs_export_can_be_imported_at_run_time():
    # What type-checks as `from tarnwick import ChatModel` must import: the
    # shapes and role types exist as placeholders.
    missing = []
    for path in sorted(STUBS.glob("*.pyi")):
        module_name = "tarnwick" if path.stem == "__init__" else f"tarnwick.{path.stem}"
        module = importlib.import_module(module_name)
        missing += [f"{module_name}.{name}" for name in exported(ast.parse(path.read_text()))
                    if not hasattr(module, name)]
    assert missing == []


def test_placeholders_behave_as_their_kinds_and_stay_out_of_all():
    from tarnwick import ChatModel, Document, ScoredDocument

    def resilient(models: list[ChatModel]) -> list[ChatModel]:
        return models

    assert resilient.__annotations__["models"] == list[ChatModel]
    assert Document(content="a") == {"content": "a"} and type(Document(content="a")) is dict
    assert (ChatModel.__module__, ChatModel.__name__, ScoredDocument.__module__) == ("tarnwick", "ChatModel", "tarnwick")
    assert "chat model" in ChatModel.__doc__
    with pytest.raises(TypeError):
        isinstance({}, Document)
    assert not isinstance(object(), ChatModel)  # the classes of a role do not derive from it at run time
    assert tarnwick.ChatModel is ChatModel  # made once
    assert "ChatModel" not in tarnwick.__all__ and "Document" not in tarnwick.__all__
    with pytest.raises(AttributeError, match="^module 'tarnwick' has no attribute 'NoSuchShape'$"):
        tarnwick.NoSuchShape
    with pytest.raises(ImportError):
        from tarnwick import NoSuchShape  # noqa: F401


def test_importing_the_module_makes_no_placeholder():
    code = "import tarnwick; print('Document' in vars(tarnwick) or 'ChatModel' in vars(tarnwick))"
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment, timeout=120)
    assert result.stdout.split()[-1] == "False", result.stderr


PYRIGHT = ROOT / "build" / "deps" / "npm" / "node_modules" / ".bin" / "pyright"


def test_pyright_reads_the_promised_types(tmp_path):
    # A second checker over the same code as mypy, in its strict mode, with
    # what only it reports: a key read that a shape does not promise.
    if not PYRIGHT.exists():
        pytest.skip("pyright is not installed (scripts/install-deps installs it)")
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({
        "extraPaths": [str(STUBS.parent)], "typeCheckingMode": "strict", "pythonVersion": "3.11",
        "reportMissingModuleSource": False}))
    sample = tmp_path / "stub_usage.py"
    sample.write_text(pathlib.Path(__file__).with_name("stub_usage.py").read_text())
    result = subprocess.run([str(PYRIGHT), "--project", str(tmp_path), str(sample)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-5000:]


def test_every_public_name_of_the_stubs_has_a_docstring():
    missing = []
    for path in sorted(STUBS.glob("*.pyi")):
        module = "tarnwick" if path.stem == "__init__" else f"tarnwick.{path.stem}"
        tree = ast.parse(path.read_text())
        if ast.get_docstring(tree) is None:
            missing.append(module)
        missing += undocumented(tree, module)
    assert missing == []


@pytest.mark.parametrize("source, expected", [
    ("list[Checkpoint]", "builtins.list[Checkpoint]"),
    ('dict[str, list[int]] | Literal["list"]', 'dict[str, builtins.list[int]] | Literal["list"]'),
    ("builtins.list[int]", "builtins.list[int]"),
])
def test_a_builtin_a_member_shadows_is_named_through_builtins(source, expected):
    assert generate.qualify_builtins(source, {"list"}) == expected


def test_no_annotation_names_a_builtin_that_its_class_shadows():
    # Inside a class, a bare `list` after `def list` is the method to a type checker.
    import builtins
    found = []
    for path in sorted(STUBS.glob("*.pyi")):
        for cls in [node for node in ast.walk(ast.parse(path.read_text())) if isinstance(node, ast.ClassDef)]:
            members = {node.name for node in cls.body if isinstance(node, ast.FunctionDef)}
            shadowed = {name for name in members if hasattr(builtins, name)}
            for function in [node for node in cls.body if isinstance(node, ast.FunctionDef)]:
                annotations = [argument.annotation for argument in function.args.args] + [function.returns]
                names = {node.id for annotation in annotations if annotation is not None
                         for node in ast.walk(annotation) if isinstance(node, ast.Name)}
                found += [f"{path.stem}.{cls.name}.{function.name}: {name}" for name in sorted(names & shadowed)]
    assert found == []


def test_stubtest_finds_the_stubs_true_to_the_module():
    # The stubs are found where the module is: beside it on the path.
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "MYPYPATH": str(STUBS.parent)}
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tarnwick"], capture_output=True, text=True,
                            env=environment, timeout=600)
    assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-5000:]


def test_typed_code_reads_the_promised_types():
    # mypy --strict over code written against the stubs: the dict shapes, the
    # overloads, and the arguments that take the shapes or plain dicts.
    environment = {**os.environ, "MYPYPATH": str(STUBS.parent)}
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             str(pathlib.Path(__file__).with_name("stub_usage.py"))],
                            capture_output=True, text=True, env=environment, timeout=600)
    assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-5000:]


@pytest.mark.parametrize("source, expected", [
    ("list[ChatModel]", "list[_ChatModelT]"),
    ("list[Tool] | None", "list[_ToolT] | None"),
    ("list[tuple[str, ChatModel]]", "list[tuple[str, _ChatModelT]]"),
    ("builtins.list[Tool]", "builtins.list[_ToolT]"),
    ("ChatModel", "ChatModel"),                       # not in a list: any object of the role passes
    ("dict[str, ChatModel]", "dict[str, ChatModel]"),
    ("list[str]", "list[str]"),
])
def test_a_list_of_a_role_is_taken_through_a_type_variable(source, expected):
    writer = generate.ModuleWriter("agents", {}, {"ChatModel", "Tool"}, frozenset({"ChatModel", "Tool"}))
    assert writer.parameter_type(source, {}) == expected


def test_two_list_parameters_of_one_role_get_a_type_variable_each():
    writer = generate.ModuleWriter("agents", {}, {"Tool"}, frozenset({"Tool"}))
    taken: dict[str, int] = {}
    assert [writer.parameter_type("list[Tool]", taken) for _ in range(2)] == ["list[_ToolT]", "list[_ToolT2]"]
    assert writer.type_variables() == ('_ToolT = TypeVar("_ToolT", bound="Tool")\n'
                                       '_ToolT2 = TypeVar("_ToolT2", bound="Tool")\n')


def stub_methods():
    """Every method of the stubs' classes as "module.Class.method": its docstring."""
    found = {}
    for path in sorted(STUBS.glob("*.pyi")):
        module = "tarnwick" if path.stem == "__init__" else path.stem
        for cls in [node for node in ast.parse(path.read_text()).body if isinstance(node, ast.ClassDef)]:
            for function in [node for node in cls.body if isinstance(node, ast.FunctionDef)]:
                found[f"{module}.{cls.name}.{function.name}"] = ast.get_docstring(function) or ""
    return found


def test_every_note_of_the_stub_writer_reaches_a_method():
    import notes
    methods = stub_methods()
    unmatched = [key for key in notes.NOTES
                 if not any(notes.notes_for(where) and key_matches(notes, key, where) for where in methods)]
    assert unmatched == []


def key_matches(notes, key, where):
    import fnmatch
    return any(fnmatch.fnmatchcase(where, pattern) for pattern in notes.patterns(key))


def main_calls(methods):
    """The calls a user reaches for first: what each returns and raises is to be read in its documentation."""
    providers = ["OpenAIChat", "OpenAIResponses", "AnthropicChat", "GeminiChat", "BedrockChat", "BedrockConverseChat",
                 "CohereChat"]
    calls = [f"providers.{name}.{method}" for name in providers for method in ("invoke", "stream")]
    calls += [f"graph.CompiledGraph.{method}" for method in ("invoke", "stream", "resume")]
    calls += [where for where in methods
              if where.startswith("retrieval.") and where.rsplit(".", 1)[1] in ("add", "similarity_search")]
    calls += [where for where in methods if where.startswith("loaders.") and where.endswith(".load")]
    return [call for call in calls if call in methods]


def test_the_main_calls_say_what_they_return_and_raise():
    methods = stub_methods()
    calls = main_calls(methods)
    assert len(calls) > 40
    silent = [call for call in calls
              if "return" not in methods[call].lower() or "raise" not in methods[call].lower()]
    assert silent == []
    # A failed request, and the interrupt that ends a graph run.
    assert "provider error" in methods["providers.OpenAIChat.invoke"]
    assert all("interrupt" in methods[f"graph.CompiledGraph.{name}"] for name in ("invoke", "stream", "resume"))
