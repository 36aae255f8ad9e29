"""Reading the module table's rows for the type stubs, and the checks that
keep the annotations beside the table entries in step with them.

A row's annotation gives types only: "(a: int, b: str | None) -> Reply",
one line per overload (an overload that needs an argument with a default
wraps its type in Required[...]); the parameter names must be those of the
entry's text signature, in its order, which also gives the defaults. A getter's is its
type ("str"), an iterator's __next__ or __anext__ its item type, __add__'s
"(value: T) -> R". check() names every entry whose annotation is missing or
disagrees with its signature, every name an annotation uses that nothing
defines, and every public name the stubs would leave without documentation.
"""
from __future__ import annotations

import ast
import dataclasses
import keyword
import re
from typing import Any

# What annotations may name besides the module's classes, the shared dict
# shapes and the roles: the typing names, imported where used.
TYPING_NAMES = frozenset({
    "Any", "AsyncIterator", "Awaitable", "Callable", "Coroutine", "Final", "Iterable", "Iterator", "Literal",
    "Mapping", "NotRequired", "Required", "Self", "Sequence", "TypedDict",
})
BUILTIN_NAMES = frozenset({
    "None", "bool", "bytes", "dict", "float", "int", "list", "object", "str", "tuple", "type", "set", "frozenset",
    "BaseException", "Exception",
})

# An overload's parameter that the text signature defaults but the overload
# needs: "fail_fast: Required[Literal[True]]".
REQUIRED = re.compile(r"Required\[(.*)\]")
_SIGNATURE_LINE = re.compile(r"^([A-Za-z_]\w*)(\([^\n]*\))\n--\n\n", re.S)


@dataclasses.dataclass
class Parameter:
    name: str
    default: str | None  # Python source of the default, or None when required


@dataclasses.dataclass
class Overload:
    types: list[str]     # the annotation of each parameter, in order
    result: str | None   # None for a constructor


def parameters_of(parameter_list: str) -> list[Parameter]:
    """The parameters of a text signature's "(...)" part, less the receiver."""
    cleaned = re.sub(r"^\(\$\w+(, )?", "(", parameter_list)
    # A parameter named as a Python keyword ("class") can only be passed by
    # position; the stubs call it by the name with "_" added.
    cleaned = re.sub(r"(?:(?<=\()|(?<=, ))(%s)(?=[,=)])" % "|".join(keyword.kwlist), r"\1_", cleaned)
    function = ast.parse(f"def f{cleaned}: ...").body[0]
    assert isinstance(function, ast.FunctionDef)
    arguments = function.args.args
    defaults: list[ast.expr | None] = [None] * (len(arguments) - len(function.args.defaults))
    defaults += function.args.defaults
    return [Parameter(argument.arg, None if default is None else ast.unparse(default))
            for argument, default in zip(arguments, defaults)]


def split_docstring(doc: str | None, name: str) -> tuple[str | None, str]:
    """A method's or function's docstring as its "(...)" signature and its prose."""
    if doc is None:
        return None, ""
    matched = _SIGNATURE_LINE.match(doc)
    if matched is None or matched.group(1) != name:
        return None, doc
    return matched.group(2), doc[matched.end():]


def class_prose(row: dict[str, Any]) -> str:
    """A class's docstring less the "Name(...)\\n--\\n\\n" its constructor puts first."""
    doc = row["doc"]
    if row["constructor"] is not None:
        head = f"{row['name']}{row['constructor']}\n--\n\n"
        if doc.startswith(head):
            return doc[len(head):]
    return doc


def parse_annotation(types: str, constructor: bool) -> list[tuple[list[tuple[str, str]], str | None]]:
    """Each overload line of an annotation as its (name, type) pairs and result."""
    overloads = []
    for line in types.split("\n"):
        line = line.strip()
        if not line:
            continue
        source = f"def f{line}: ..."
        try:
            function = ast.parse(source).body[0]
        except SyntaxError as error:
            raise ValueError(f"cannot read the annotation {line!r}: {error.msg}") from None
        assert isinstance(function, ast.FunctionDef)
        if function.args.defaults or function.args.vararg or function.args.kwarg or function.args.kwonlyargs:
            raise ValueError(f"the annotation {line!r} gives more than names and types")
        pairs = []
        for argument in function.args.args:
            if argument.annotation is None:
                raise ValueError(f"the annotation {line!r} gives no type for {argument.arg!r}")
            pairs.append((argument.arg, ast.unparse(argument.annotation)))
        result = None if function.returns is None else ast.unparse(function.returns)
        if result is None and not constructor:
            raise ValueError(f"the annotation {line!r} gives no result type")
        if constructor and result not in (None, "None"):
            raise ValueError(f"a constructor's annotation {line!r} gives a result")
        overloads.append((pairs, None if constructor else result))
    if not overloads:
        raise ValueError("the annotation is empty")
    return overloads


def names_used(type_source: str) -> set[str]:
    """The bare names an annotation's type uses (what a stub must import)."""
    tree = ast.parse(type_source, mode="eval")
    used = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            used.add(node.id)
        elif isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name) and node.value.id == "Literal":
            # Literal's strings are values, not names.
            for inner in ast.walk(node.slice):
                if isinstance(inner, ast.Name):
                    used.add(inner.id)
    return used


def names_used_in_source(source: str) -> set[str]:
    """The bare names a whole stub source uses."""
    return {node.id for node in ast.walk(ast.parse(source)) if isinstance(node, ast.Name)}


@dataclasses.dataclass
class Signature:
    """One callable entry as the stubs write it."""
    name: str
    kind: str                      # "function", "method", "static method", "constructor"
    parameters: list[Parameter]
    overloads: list[Overload]
    doc: str


def callable_of(row: dict[str, Any], kind: str, where: str, problems: list[str]) -> Signature | None:
    """Reads a function, method or constructor row, naming its faults in `problems`."""
    if kind == "constructor":
        name, parameter_list, prose = "__new__", row["constructor"], ""
    else:
        name = row["name"]
        parameter_list, prose = split_docstring(row["doc"], name)
        if parameter_list is None:
            problems.append(f"{where}: its docstring does not begin with its text signature")
            return None
    parameters = parameters_of(parameter_list)
    types = row["constructor_types"] if kind == "constructor" else row["types"]
    if not types:
        problems.append(f"{where}: no annotation (the text signature is {parameter_list})")
        return None
    try:
        lines = parse_annotation(types, kind == "constructor")
    except ValueError as error:
        problems.append(f"{where}: {error}")
        return None
    overloads = []
    expected = [parameter.name for parameter in parameters]
    for pairs, result in lines:
        names = [pair[0] for pair in pairs]
        if names != expected:
            problems.append(f"{where}: the annotation names the parameters {names}, the text signature {expected}")
            return None
        overloads.append(Overload([pair[1] for pair in pairs], result))
    doc = prose.strip("\n")
    stub_doc = row.get("stub_doc")
    if kind != "constructor":
        if doc and stub_doc:
            problems.append(f"{where}: a stub-only doc beside a docstring with prose")
        doc = doc or (stub_doc or "")
        if not doc:
            problems.append(f"{where}: no documentation (no prose after the signature, no stub-only doc)")
    return Signature(name, kind, parameters, overloads, doc)


@dataclasses.dataclass
class Shared:
    """What every stub may name: the dict shapes and the roles' types."""
    shapes: set[str]
    roles: dict[str, list[str]]  # a role's type name: the classes that yield it


# What the faults that concern documentation say (the docstrings' prose is
# written apart from the annotations, so the build stops only on the others).
DOCUMENTATION_FAULTS = ("no documentation", "no stub-only doc", "a stub-only doc beside")


def is_documentation_fault(problem: str) -> bool:
    return any(phrase in problem for phrase in DOCUMENTATION_FAULTS)


def check(rows: dict[str, Any], shapes: set[str]) -> list[str]:
    """Every fault of the rows: an annotation missing, unreadable or naming
    other parameters than the text signature, a type no stub defines, a role
    without its type, a public name left without documentation."""
    problems: list[str] = []
    classes = {entry["name"] for module in rows["modules"] for entry in module["entries"]
               if entry["kind"] in ("class", "unattached class")}
    roles = role_types(rows, problems)
    known = TYPING_NAMES | BUILTIN_NAMES | shapes | classes | set(roles)
    if not rows.get("doc"):
        problems.append("the root module: no stub-only doc")
    for module in rows["modules"]:
        label = module["name"] or "tarnwick"
        if module["name"] and not module["doc"]:
            problems.append(f"module {label}: no stub-only doc")
        for entry in module["entries"]:
            for where, type_source in annotations_of(entry, label, problems):
                unknown = names_used_safely(type_source, where, problems) - known
                if unknown:
                    problems.append(f"{where}: the annotation names {sorted(unknown)}, which no stub defines")
    return problems


def names_used_safely(type_source: str, where: str, problems: list[str]) -> set[str]:
    try:
        return names_used(type_source)
    except SyntaxError:
        problems.append(f"{where}: cannot read the type {type_source!r}")
        return set()


def role_types(rows: dict[str, Any], problems: list[str]) -> dict[str, list[str]]:
    roles: dict[str, list[str]] = {}
    for module in rows["modules"]:
        for entry in module["entries"]:
            if entry["kind"] not in ("class", "unattached class"):
                continue
            for member in entry["members"]:
                if member["kind"] != "role":
                    continue
                if not member["types"]:
                    problems.append(f"role {member['name']!r} (yielded by {entry['name']}): no type name")
                    continue
                roles.setdefault(member["types"], []).append(entry["name"])
    return roles


def annotations_of(entry: dict[str, Any], label: str, problems: list[str]):
    """(where, type) of every type an entry's annotations give, checking the entry on the way."""
    kind = entry["kind"]
    if kind == "text":
        if not entry.get("stub_doc"):
            problems.append(f"{label}.{entry['name']}: no stub-only doc")
        return
    if kind == "function":
        found = callable_of(entry, "function", f"{label}.{entry['name']}()", problems)
        if found is not None:
            yield from overload_types(found, f"{label}.{entry['name']}()")
        return
    where = f"{label}.{entry['name']}"
    if not class_prose(entry) and not entry["stub_doc"]:
        problems.append(f"class {where}: no documentation (empty docstring, no stub-only doc)")
    if class_prose(entry) and entry["stub_doc"]:
        problems.append(f"class {where}: a stub-only doc beside a docstring with prose")
    if entry["constructor"] is not None:
        found = callable_of(entry, "constructor", f"{where}()", problems)
        if found is not None:
            yield from overload_types(found, f"{where}()")
    for member in entry["members"]:
        member_where = f"{where}.{member['name']}"
        if member["kind"] in ("method", "static method"):
            found = callable_of(member, member["kind"], f"{member_where}()", problems)
            if found is not None:
                yield from overload_types(found, f"{member_where}()")
        elif member["kind"] == "getter":
            if not member["types"]:
                problems.append(f"property {member_where}: no type")
            else:
                yield member_where, member["types"]
            if not member["stub_doc"]:
                problems.append(f"property {member_where}: no stub-only doc")
        elif member["kind"] == "slot" and member["name"] in ("__next__", "__anext__"):
            if not member["types"]:
                problems.append(f"{member_where}: no item type")
            else:
                yield member_where, member["types"]
        elif member["kind"] == "slot" and member["name"] == "__add__":
            try:
                [(pairs, result)] = parse_annotation(member["types"] or "", False)
                yield from ((member_where, type_source) for _, type_source in pairs)
                yield member_where, result
            except ValueError as error:
                problems.append(f"{member_where}: {error}")


def overload_types(found: Signature, where: str):
    for overload in found.overloads:
        for type_source in overload.types:
            yield where, type_source
        if overload.result is not None:
            yield where, overload.result
