"""Writes the type stubs of `tarnwick` from the module table's rows.

    generate.py ROWS_MODULE OUT_DIR [--strict]
    generate.py --shape-names OUT_FILE

ROWS_MODULE is the build-time extension that hands out the rows
(_tarnwick_stub_rows); OUT_DIR receives __init__.pyi, one .pyi per
submodule and py.typed (written last: the build's mark that the stubs are
whole). The dict shapes every stub may name come from shapes/*.pyi.in
beside this file, copied into the root stub. Every fault stub_rules.check
finds is printed (a fault of documentation only counted: the tests name
each); with --strict a fault of the annotations stops the generator, and
without it the entries concerned are written with Any.
"""
from __future__ import annotations

import ast
import importlib.machinery
import importlib.util
import io
import pathlib
import sys
import tokenize
from typing import Any

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import notes  # noqa: E402
import stub_rules  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
HEADER = "# Generated at build time from the module table and the annotations beside its entries: do not edit.\n"

# What the slots of a class return in Python, and what the stubs say of them.
SLOTS = {
    "__repr__": ("str", "The object's representation."),
    "__len__": ("int", "How many items it holds."),
    "__iter__": ("Self", "The object itself: it is its own iterator."),
    "__aiter__": ("Self", "The object itself: it is its own asynchronous iterator."),
}


def load_rows(path: str) -> dict[str, Any]:
    loader = importlib.machinery.ExtensionFileLoader("_tarnwick_stub_rows", path)
    spec = importlib.util.spec_from_file_location("_tarnwick_stub_rows", path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module.rows()


def read_shapes(folder: pathlib.Path = HERE / "shapes") -> tuple[str, set[str]]:
    """The shapes' definitions, less each file's imports and docstring, and
    the names they define."""
    sources, names = [], set()
    for path in sorted(folder.glob("*.pyi.in")):
        source = path.read_text()
        lines = source.splitlines(keepends=True)
        body = [node for node in ast.parse(source).body if not isinstance(node, (ast.Import, ast.ImportFrom))]
        if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant):
            body = body[1:]  # the file's own docstring
        if not body:
            continue
        first = body[0]
        start = min([first.lineno] + [node.lineno for node in getattr(first, "decorator_list", [])]) - 1
        sources.append("".join(lines[start:]).rstrip("\n") + "\n")
        names |= {node.name for node in body if isinstance(node, ast.ClassDef)}
        names |= {target.id for node in body if isinstance(node, ast.Assign) for target in node.targets
                  if isinstance(target, ast.Name)}
    return "\n\n".join(sources), names


def qualify_builtins(type_source: str, shadowed: set[str]) -> str:
    """`type_source` with each of the `shadowed` builtin names written as
    `builtins.<name>`: inside a class, a method or property of the same name
    is what the bare name means to a type checker."""
    return rename(type_source, {name: f"builtins.{name}" for name in shadowed})


# What a type names when the module gives it rather than takes it: a document
# the module returns always carries keys a caller may leave out.
RETURNED = {"Document": "ReturnedDocument"}


def returned(type_source: str) -> str:
    """`type_source`, the type of what a call gives, in the returned shapes."""
    return rename(type_source, RETURNED)


def rename(type_source: str, names: dict[str, str]) -> str:
    """`type_source` with each bare name (not an attribute) that `names`
    holds written as its value."""
    if not names:
        return type_source
    lines = type_source.splitlines(keepends=True)
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line))
    spans = []
    previous = None
    for token in tokenize.generate_tokens(io.StringIO(type_source).readline):
        if token.type == tokenize.NAME and token.string in names and previous != ".":
            (row, column), (end_row, end_column) = token.start, token.end
            spans.append((starts[row - 1] + column, starts[end_row - 1] + end_column))
        if token.type not in (tokenize.NL, tokenize.NEWLINE, tokenize.COMMENT):
            previous = token.string
    for start, end in reversed(spans):
        type_source = f"{type_source[:start]}{names[type_source[start:end]]}{type_source[end:]}"
    return type_source


def docstring(text: str, indent: str) -> str:
    """`text` as a docstring at `indent`, its lines after the first indented too."""
    escaped = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = escaped.split("\n")
    escaped = "\n".join([lines[0]] + [indent + line if line else "" for line in lines[1:]])
    if escaped.endswith('"'):
        escaped += "\n" + indent
    return f'{indent}"""{escaped}"""\n'


class ModuleWriter:
    """One stub file: its body, and the names it must import."""

    def __init__(self, name: str, owners: dict[str, str], shared: set[str], roles: frozenset[str] = frozenset()):
        self.name = name          # "" for the root
        self.owners = owners      # class name: its module's short name
        self.shared = shared      # shapes and role types, defined in the root
        self.roles = roles        # the role types: what a list parameter takes through a type variable
        self.type_vars: dict[str, str] = {}  # a type variable's name: the role type it is bound to
        self.known = set(owners) | shared | stub_rules.TYPING_NAMES | stub_rules.BUILTIN_NAMES
        self.used: set[str] = set()
        self.body: list[str] = []
        self.shadowed: set[str] = set()  # builtin names the class being written defines

    def use(self, type_source: str) -> str:
        """`type_source`, its names to be imported; Any when it names what no
        stub defines. A builtin that the class being written shadows is
        named through the builtins module."""
        try:
            used = stub_rules.names_used(type_source)
        except SyntaxError:
            used = {"?"}
        if not used <= self.known | {"final", "overload", "type_check_only"}:
            used, type_source = {"Any"}, "Any"
        shadowed = used & self.shadowed
        if shadowed:
            used = (used - shadowed) | {"builtins"}
            type_source = qualify_builtins(type_source, shadowed)
        self.used |= used
        return type_source

    def parameter_type(self, type_source: str, taken: dict[str, int]) -> str:
        """`type_source` (already through use()) with each role type inside
        a list written as a type variable bound to that role: `list` is
        invariant, so `list[ChatModel]` would refuse a `list[OpenAIChat]`,
        while the list itself stays required (the module refuses a tuple).
        `taken` counts the variables of each role the callable has used, so
        that two parameters never share one."""
        if not self.roles or "list" not in type_source:
            return type_source
        tree = ast.parse(type_source, mode="eval")
        changed: dict[str, str] = {}

        def rewrite(node: ast.AST, inside_list: bool) -> None:
            if isinstance(node, ast.Name) and inside_list and node.id in self.roles:
                if node.id not in changed:
                    taken[node.id] = taken.get(node.id, 0) + 1
                    suffix = "" if taken[node.id] == 1 else str(taken[node.id])
                    changed[node.id] = f"_{node.id}T{suffix}"
                node.id = changed[node.id]
                return
            if isinstance(node, ast.Subscript) and (
                    (isinstance(node.value, ast.Name) and node.value.id == "list")
                    or (isinstance(node.value, ast.Attribute) and node.value.attr == "list")):
                rewrite(node.slice, True)
                return
            for child in ast.iter_child_nodes(node):
                rewrite(child, inside_list)

        rewrite(tree, False)
        if not changed:
            return type_source
        for role, variable in changed.items():
            self.type_vars[variable] = role
        self.used.add("TypeVar")
        return ast.unparse(tree)

    def type_variables(self) -> str:
        """The definitions of the type variables the module's signatures use.
        The bound is a string: the role types are defined further down the
        root stub, and scripts/docs runs the stubs as Python."""
        return "".join(f'{variable} = TypeVar("{variable}", bound="{role}")\n'
                       for variable, role in sorted(self.type_vars.items()))

    def imports(self) -> str:
        lines = ["import builtins"] if "builtins" in self.used else []
        typing = sorted(self.used & (stub_rules.TYPING_NAMES | {"final", "overload", "type_check_only", "TypeVar"}))
        if typing:
            lines.append(f"from typing import {', '.join(typing)}")
        if self.name:
            shared = sorted(self.used & self.shared)
            if shared:
                lines.append(f"from tarnwick import {', '.join(shared)}")
        by_module: dict[str, list[str]] = {}
        for used in sorted(self.used):
            owner = self.owners.get(used)
            if owner is not None and owner != self.name:
                by_module.setdefault(owner, []).append(used)
        for owner, names in sorted(by_module.items()):
            lines.append(f"from tarnwick.{owner} import {', '.join(names)}")
        return "\n".join(lines) + ("\n" if lines else "")


def fallback(parameters: list[stub_rules.Parameter], constructor: bool) -> list[stub_rules.Overload]:
    return [stub_rules.Overload(["Any"] * len(parameters), None if constructor else "Any")]


def write_callable(writer: ModuleWriter, row: dict[str, Any], kind: str, indent: str, where: str) -> None:
    problems: list[str] = []
    found = stub_rules.callable_of(row, kind, where, problems)
    if found is None:
        if kind == "constructor":
            parameter_list, prose = row["constructor"], ""
            name = "__new__"
        else:
            name = row["name"]
            parameter_list, prose = stub_rules.split_docstring(row["doc"], name)
        if parameter_list is None:
            return
        parameters = stub_rules.parameters_of(parameter_list)
        found = stub_rules.Signature(name, kind, parameters, fallback(parameters, kind == "constructor"),
                                     prose.strip("\n") or (row.get("stub_doc") or ""))
    if kind != "constructor":
        # What the call returns and raises, where its own text does not say.
        found.doc = "\n\n".join([found.doc, *notes.notes_for(where.removesuffix("()"))]).strip("\n")
    receiver = {"method": ["self"], "constructor": ["cls"], "static method": [], "function": []}[kind]
    many = len(found.overloads) > 1
    for overload in found.overloads:
        taken: dict[str, int] = {}
        if many:
            writer.use("overload")
            writer.body.append(f"{indent}@overload\n")
        if kind == "static method":
            writer.body.append(f"{indent}@staticmethod\n")
        parts = list(receiver)
        defaulted = keyword_only = False
        for parameter, type_source in zip(found.parameters, overload.types):
            # An overload that needs an argument the text signature defaults
            # wraps its type in Required[...]; after a defaulted parameter it
            # can only be passed by keyword.
            required = stub_rules.REQUIRED.fullmatch(type_source)
            if required:
                type_source = required.group(1)
            default = None if required else parameter.default
            if default is None and defaulted and not keyword_only:
                parts.append("*")
                keyword_only = True
            part = f"{parameter.name}: {writer.parameter_type(writer.use(type_source), taken)}"
            if default is not None:
                part += " = ..." if many else f" = {default}"
                defaulted = True
            parts.append(part)
        result = writer.use("Self") if kind == "constructor" else writer.use(returned(overload.result or "Any"))
        head = f"{indent}def {found.name}({', '.join(parts)}) -> {result}:"
        if found.doc:
            writer.body.append(head + "\n" + docstring(found.doc, indent + "    "))
        else:
            writer.body.append(head + " ...\n")


def write_class(writer: ModuleWriter, row: dict[str, Any], roles: list[str]) -> None:
    where = f"{writer.name or 'tarnwick'}.{row['name']}"
    writer.use("final")
    decorators = "@final\n"
    if row["kind"] == "unattached class":
        writer.use("type_check_only")
        decorators += "@type_check_only\n"
    bases = f"({', '.join(roles)})" if roles else ""
    writer.used |= set(roles)
    writer.body.append(f"\n\n{decorators}class {row['name']}{bases}:\n")
    doc = stub_rules.class_prose(row) or row["stub_doc"] or ""
    if doc:
        writer.body.append(docstring(doc, "    "))
    writer.shadowed = {member["name"] for member in row["members"]} & (stub_rules.BUILTIN_NAMES - {"None"})
    try:
        write_members(writer, row, where)
    finally:
        writer.shadowed = set()


def write_members(writer: ModuleWriter, row: dict[str, Any], where: str) -> None:
    if row["constructor"] is not None:
        write_callable(writer, row, "constructor", "    ", f"{where}()")
    for member in row["members"]:
        kind = member["kind"]
        member_where = f"{where}.{member['name']}"
        if kind in ("method", "static method"):
            writer.body.append("\n")
            write_callable(writer, member, kind, "    ", f"{member_where}()")
        elif kind == "getter":
            type_source = writer.use(returned(member["types"] or "Any"))
            writer.body.append(f"\n    @property\n    def {member['name']}(self) -> {type_source}:\n")
            writer.body.append(docstring(member["stub_doc"] or "", "        ") if member["stub_doc"] else "        ...\n")
        elif kind == "slot":
            write_slot(writer, member)


def write_slot(writer: ModuleWriter, member: dict[str, Any]) -> None:
    name = member["name"]
    if name in SLOTS:
        result, doc = SLOTS[name]
        writer.body.append(f"\n    def {name}(self) -> {writer.use(result)}:\n" + docstring(doc, "        "))
        return
    if name == "__next__":
        item = writer.use(returned(member["types"] or "Any"))
        writer.body.append(f"\n    def __next__(self) -> {item}:\n" + docstring("The next item; StopIteration at the end.", "        "))
    elif name == "__anext__":
        item = writer.use(returned(member["types"] or "Any"))
        writer.use("Awaitable")
        writer.body.append(f"\n    def __anext__(self) -> Awaitable[{item}]:\n"
                           + docstring("An awaitable of the next item; StopAsyncIteration at the end.", "        "))
    elif name == "__add__":
        try:
            [(pairs, result)] = stub_rules.parse_annotation(member["types"] or "", False)
            (_, operand), = pairs
        except ValueError:
            operand, result = "Any", "Any"
        for method in ("__add__", "__radd__"):
            writer.body.append(f"\n    def {method}(self, value: {writer.use(operand)}, /) -> {writer.use(result or 'Any')}:\n"
                               + docstring("The two combined, in order: the left operand's first.", "        "))


def write_module(module: dict[str, Any], owners: dict[str, str], shared: set[str],
                 role_bases: dict[str, list[str]], roles: frozenset[str] = frozenset()) -> tuple[ModuleWriter, list[str]]:
    writer = ModuleWriter(module["name"], owners, shared, roles)
    names = []
    for entry in module["entries"]:
        kind = entry["kind"]
        if kind != "unattached class":
            names.append(entry["name"])
        if kind == "text":
            writer.use("Final")
            writer.body.append(f"\n{entry['name']}: Final = {entry['value']!r}\n")
            if entry.get("stub_doc"):
                writer.body.append(docstring(entry["stub_doc"], ""))
        elif kind == "function":
            writer.body.append("\n\n")
            write_callable(writer, entry, "function", "", f"{module['name'] or 'tarnwick'}.{entry['name']}()")
        else:
            write_class(writer, entry, role_bases.get(entry["name"], []))
    return writer, names


def role_bases_of(rows: dict[str, Any]) -> tuple[dict[str, list[str]], dict[str, tuple[str, list[str]]]]:
    """Each class's role types, and each role type's role name and classes."""
    bases: dict[str, list[str]] = {}
    roles: dict[str, tuple[str, list[str]]] = {}
    for module in rows["modules"]:
        for entry in module["entries"]:
            if entry["kind"] not in ("class", "unattached class"):
                continue
            for member in entry["members"]:
                if member["kind"] == "role" and member["types"]:
                    bases.setdefault(entry["name"], []).append(member["types"])
                    qualified = f"tarnwick.{module['name']}.{entry['name']}"
                    roles.setdefault(member["types"], (member["name"], []))[1].append(qualified)
    return bases, roles


def role_classes(roles: dict[str, tuple[str, list[str]]]) -> str:
    out = []
    for type_name, (role, classes) in roles.items():
        doc = (f"Any object that serves as a {role}: a parameter of this type takes an object of any of these "
               f"classes. {', '.join(classes)}. A name for annotations: at run time it is a placeholder.")
        out.append(f"\n\nclass {type_name}:\n" + docstring(doc, "    "))
    return "".join(out)


def generate(rows: dict[str, Any], out: pathlib.Path, strict: bool) -> list[str]:
    shapes_source, shapes = read_shapes()
    problems = stub_rules.check(rows, shapes)
    if strict and any(not stub_rules.is_documentation_fault(problem) for problem in problems):
        return problems
    owners = {entry["name"]: module["name"] for module in rows["modules"] for entry in module["entries"]
              if entry["kind"] in ("class", "unattached class")}
    bases, roles = role_bases_of(rows)
    shared = shapes | set(roles)
    out.mkdir(parents=True, exist_ok=True)
    (out / "py.typed").unlink(missing_ok=True)
    submodules = [module["name"] for module in rows["modules"] if module["name"]]
    for module in rows["modules"]:
        writer, names = write_module(module, owners, shared, bases, frozenset(roles))
        if not module["name"]:
            names += submodules
        text = HEADER
        doc = rows["doc"] if not module["name"] else module["doc"]
        if doc:
            text += docstring(doc, "")
        if not module["name"]:
            writer.used |= stub_rules.names_used_in_source(shapes_source)
            text += "\n" + writer.imports()
            text += "".join(f"from . import {name} as {name}\n" for name in submodules)
        else:
            text += "\n" + writer.imports()
        text += "\n__all__ = [\n" + "".join(f"    {name!r},\n" for name in names) + "]\n"
        if writer.type_vars:
            text += "\n" + writer.type_variables()
        if not module["name"]:
            text += "\n\n" + shapes_source.rstrip("\n") + "\n" + role_classes(roles)
        text += "".join(writer.body)
        target = out / ("__init__.pyi" if not module["name"] else f"{module['name']}.pyi")
        target.write_text(text)
    (out / "py.typed").write_text("")
    return problems


def write_shape_names(out: pathlib.Path) -> None:
    """The public shapes' names as a C++ initializer list (the module makes a
    placeholder for each at run time), rewritten only when they change."""
    _, names = read_shapes()
    text = "// Generated at build time from src/py/stubs/shapes: do not edit.\n" + "".join(f'"{name}",\n' for name in sorted(names) if not name.startswith("_"))
    if not out.exists() or out.read_text() != text:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text)


def main(argv: list[str]) -> int:
    if len(argv) == 2 and argv[0] == "--shape-names":
        write_shape_names(pathlib.Path(argv[1]))
        return 0
    strict = "--strict" in argv
    arguments = [argument for argument in argv if argument != "--strict"]
    if len(arguments) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = generate(load_rows(arguments[0]), pathlib.Path(arguments[1]), strict)
    fatal = [problem for problem in problems if not stub_rules.is_documentation_fault(problem)]
    for problem in fatal:
        print(f"stubs: {problem}", file=sys.stderr)
    if len(problems) > len(fatal):
        # The tests name each; a build only counts them.
        print(f"stubs: {len(problems) - len(fatal)} names without documentation", file=sys.stderr)
    return 1 if fatal and strict else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
