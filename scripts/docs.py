"""Builds the HTML API reference of the module with pdoc, and checks it.

Run through scripts/docs, which puts the project's Python first. The module is
the one built in build/dev/python (TARNWICK_BUILD_DIR picks another tree),
else the one installed in that Python (TARNWICK_USE_INSTALLED=1 takes the
installed one in any case); with neither, the script says what to run first.
Its stubs are the .pyi files beside it (tarnwick/<submodule>.pyi), which pdoc
reads for the annotations and the documentation the module itself does not
carry. Without stubs the reference still builds, from the text signatures
and docstrings alone.

pdoc shows a class's constructor only when the class defines a documented
`__init__` or `__new__` of its own; the module's classes are built in C, and
their stubs' `__new__` carry no docstring (a class's docstring holds the
constructor's text). The constructor of each class is therefore added to its
page from its stub's `__new__`: its parameters, their types and defaults.

The index page is the project's (scripts/docs-index.html.jinja2): title,
introduction, version, quick start and the modules with their summaries.

pdoc's own command line does not serve: the submodules are attributes of one
extension module, not files of a package, so it finds none of them. This
script hands pdoc the module objects one by one, under their dotted names,
and writes an index page that lists them all.

Checks, each failing the script: a warning while the pages are made (when the
stubs are present), an index page without a link to every submodule, a class
page that does not name each parameter of the class's constructor (when the
stubs are present), and,
unless --no-screenshot, a headless Chromium screenshot of the index page that
is not a PNG or shows one colour only."""
from __future__ import annotations

import __future__
import argparse
import html.parser
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import types
import typing
import warnings
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[1]


def module_directory() -> pathlib.Path | None:
    if os.environ.get("TARNWICK_USE_INSTALLED") == "1":
        return None
    return pathlib.Path(os.environ.get("TARNWICK_BUILD_DIR", ROOT / "build" / "dev")) / "python"


def load_module() -> tuple[types.ModuleType, dict[str, types.ModuleType]]:
    """The root module and its submodules by dotted name, in the module's order:
    the built one when there is one, else the installed one."""
    directory = module_directory()
    if directory is not None:
        if any(directory.glob("tarnwick*.so")):
            sys.path.insert(0, str(directory))
        elif "TARNWICK_BUILD_DIR" in os.environ:
            raise SystemExit(f"docs: no module built in {directory} (TARNWICK_BUILD_DIR); "
                             "build it there first, or unset TARNWICK_BUILD_DIR for build/dev")
    try:
        import tarnwick
    except ModuleNotFoundError as error:
        if error.name != "tarnwick":
            raise
        raise SystemExit(
            "docs: no tarnwick module to document: none built in build/dev/python and none installed "
            f"in {sys.executable}. Build it first with `bash scripts/example` (or `scripts/build dev`), "
            "or install the wheel (`scripts/wheel`, then `pip install dist/tarnwick-*.whl`), "
            "and run scripts/docs again") from None

    modules = {"tarnwick": tarnwick}
    for name, value in vars(tarnwick).items():
        if isinstance(value, types.ModuleType):
            # A submodule's own __name__ is its short name; pdoc names pages and
            # links after it, so it gets the dotted one, for this process only.
            value.__name__ = f"tarnwick.{name}"
            modules[value.__name__] = value
    return tarnwick, modules


def stubs_beside(root: types.ModuleType) -> pathlib.Path | None:
    stubs = pathlib.Path(root.__file__).parent / "tarnwick" / "__init__.pyi"
    return stubs.parent if stubs.is_file() else None


def run_stubs(stubs: pathlib.Path, modules: dict[str, types.ModuleType]) -> dict[str, types.ModuleType]:
    """Runs the stubs as Python, each in a module object of its own, and gives
    the module objects, for this process, the names that only their stubs
    define (the dict shapes, protocols and aliases). Returns the stub modules
    by name.

    pdoc reads a stub by running it, but a stub is not written to run: its
    annotations name classes defined further down, and it imports such
    stub-only names from its siblings (`from tarnwick import ChatModel`). Here
    the annotations are left unevaluated, as in a stub, the stub modules stand
    in for the real ones while the stubs run, and the stubs run in as many
    passes as their imports of each other need."""
    if not hasattr(typing, "type_check_only"):
        # A name of the typing stubs only: the stubs import it to mark the
        # names that do not exist at run time.
        typing.type_check_only = lambda marked: marked  # type: ignore[attr-defined]
    stand_ins = {name: types.ModuleType(name) for name in modules}
    files = {name: stubs / ("__init__.pyi" if name == "tarnwick" else f"{name.split('.')[-1]}.pyi") for name in modules}
    pending = [name for name in modules if files[name].is_file()]
    real = {name: sys.modules[name] for name in modules}
    sys.modules.update(stand_ins)
    try:
        while pending:
            failed = []
            for name in pending:
                namespace = vars(stand_ins[name])
                namespace.update(__file__=str(files[name]), __package__="tarnwick")
                code = compile(files[name].read_text(encoding="utf-8"), files[name], "exec",
                               flags=__future__.annotations.compiler_flag, dont_inherit=True)
                try:
                    exec(code, namespace)
                except ImportError:
                    failed.append(name)
            if len(failed) == len(pending):
                raise SystemExit(f"docs: the stubs of {', '.join(failed)} import names no stub defines")
            pending = failed
    finally:
        sys.modules.update(real)
    for name, module in modules.items():
        namespace = vars(stand_ins[name])
        for key, value in namespace.items():
            if isinstance(value, typing.TypeVar) and isinstance(value.__bound__, typing.ForwardRef):
                # The stubs take a list of a role's objects through a type
                # variable bound to the role (a list of one class passes
                # the type check); the reference names the role itself.
                value = namespace.get(value.__bound__.__forward_arg__, value)
            if not key.startswith("__") and not hasattr(module, key):
                setattr(module, key, value)
    if "tarnwick" in stand_ins:
        # The root's page documents the shapes and protocols its stub defines.
        root = stand_ins["tarnwick"]
        root.__all__ = [*getattr(root, "__all__", []),
                        *(key for key, value in vars(root).items()
                          if not key.startswith("_") and isinstance(value, type) and value.__module__ == "tarnwick")]
    return stand_ins


def add_constructors(documented: dict[str, typing.Any], stub_modules: dict[str, types.ModuleType]) -> dict[str, list[str]]:
    """Adds to each class's documentation the constructor its stub declares;
    returns each such class's parameter names by the
    class's dotted name."""
    import pdoc.doc

    expected: dict[str, list[str]] = {}
    for name, module_doc in documented.items():
        stub = stub_modules.get(name)
        if stub is None:
            continue
        for member in module_doc.members.values():
            if not isinstance(member, pdoc.doc.Class):
                continue
            stub_class = vars(stub).get(member.name)
            constructor = vars(stub_class).get("__new__") if isinstance(stub_class, type) else None
            if constructor is None:
                continue  # made by other calls only (CompiledGraph by StateGraph.compile)
            if isinstance(constructor, staticmethod):
                constructor = constructor.__func__
            origin, qualname = member.taken_from
            function = pdoc.doc.Function(member.modulename, f"{member.qualname}.__init__", constructor,
                                         (origin, f"{qualname}.__init__"))
            # Its source is the stub's one line, not the module's code.
            function.source = ""
            parameters = list(function.signature_without_self.parameters)
            if not parameters:
                # pdoc shows a constructor with parameters or a docstring.
                function.docstring = "Takes no arguments."
            # In place of what pdoc found: object's __init__, which it hides.
            member.members = {"__init__": function, **{key: value for key, value in member.members.items()
                                                      if key != "__init__"}}
            expected[f"{name}.{member.qualname}"] = parameters
    return expected


def summary(docstring: str) -> str:
    """A module's documentation cut to its first sentence."""
    paragraph = " ".join(docstring.strip().split("\n\n")[0].split())
    sentence, stop, _ = paragraph.partition(". ")
    return sentence + ("." if stop else "")


def render_index(output: pathlib.Path, documented: dict[str, typing.Any], version: str) -> None:
    import pdoc.render

    template = pdoc.render.env.from_string((ROOT / "scripts" / "docs-index.html.jinja2").read_text(encoding="utf-8"))
    modules = {name: summary(module.docstring) for name, module in documented.items()}
    (output / "index.html").write_text(template.render(modules=modules, version=version), encoding="utf-8")


def build(output: pathlib.Path, modules: dict[str, types.ModuleType],
          stub_modules: dict[str, types.ModuleType], version: str) -> tuple[list[str], dict[str, list[str]]]:
    """Writes the pages; returns the warnings pdoc gave while making them and
    the parameter names of the constructors added from the stubs."""
    try:
        import pdoc.doc
        import pdoc.doc_pyi
        import pdoc.render
    except ImportError:
        raise SystemExit("docs: pdoc is not installed (scripts/install-deps installs it)") from None

    # pdoc takes the stubs as run_stubs ran them (its own reader runs a stub
    # as a module, which a stub is not written to be). pdoc is pinned in
    # scripts/install-deps: this is its reader's name in that release.
    read_stub = pdoc.doc_pyi._import_stub_file
    pdoc.doc_pyi._import_stub_file = lambda name, path: stub_modules.get(name) or read_stub(name, path)

    pdoc.render.configure(docformat="markdown", footer_text="tarnwick API reference")
    if output.exists():
        shutil.rmtree(output)
    output.mkdir(parents=True)
    # The root's page is its stub's: the compiled root holds little beside
    # the submodules, while its stub defines the dict shapes and protocols
    # the whole API speaks of. pdoc reads their fields from the stub's source,
    # which it finds through the module registered under the root's name.
    real_root = sys.modules["tarnwick"]
    pages = dict(modules)
    if "tarnwick" in stub_modules:
        pages["tarnwick"] = sys.modules["tarnwick"] = stub_modules["tarnwick"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        documented = {name: pdoc.doc.Module(module) for name, module in pages.items()}
        # The submodules first: pdoc reads a module's stub when it first
        # lists the module's members, and the root's page lists the
        # submodules' members (in its links) while a stub stands in for it.
        in_order = sorted(documented.items(), key=lambda item: item[0] == "tarnwick")
        for _, module in in_order:
            module.members  # noqa: B018 (read with the stubs patched in, before the constructors join)
        constructors = add_constructors(documented, stub_modules)
        for name, module in in_order:
            page = output / f"{name.replace('.', '/')}.html"
            page.parent.mkdir(parents=True, exist_ok=True)
            page.write_text(pdoc.render.html_module(module, documented), encoding="utf-8")
        # pdoc's own index of modules that share one root only redirects to
        # the root's page; this one introduces the library and lists every module.
        render_index(output, documented, version)
        search = pdoc.render.search_index(documented)
        if search:
            (output / "search.js").write_text(search, encoding="utf-8")
    sys.modules["tarnwick"] = real_root
    return [f"{warning.category.__name__}: {warning.message}" for warning in caught], constructors


class Links(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.targets: set[str] = set()

    def handle_starttag(self, tag: str, attributes: list[tuple[str, str | None]]) -> None:
        if tag == "a":
            self.targets.update(value for name, value in attributes if name == "href" and value)


def missing_from_index(output: pathlib.Path, modules: dict[str, types.ModuleType]) -> list[str]:
    links = Links()
    links.feed((output / "index.html").read_text(encoding="utf-8"))
    missing = []
    for name in modules:
        page = f"{name.replace('.', '/')}.html"
        if page not in links.targets or not (output / page).is_file():
            missing.append(name)
    return missing


def constructors_unnamed(output: pathlib.Path, constructors: dict[str, list[str]]) -> list[str]:
    """The classes whose page does not show their constructor with each of its
    parameters' names, as "tarnwick.graph.StateGraph(max_parallel)"."""
    missing = []
    for dotted, parameters in constructors.items():
        module, _, qualname = dotted.rpartition(".")
        page = (output / f"{module.replace('.', '/')}.html").read_text(encoding="utf-8")
        start = page.find(f'id="{qualname}.__init__"')
        # The constructor's entry ends where the class's next member begins.
        end = page.find('class="classattr"', page.find(">", start)) if start >= 0 else -1
        text = re.sub(r"<[^>]+>", " ", page[start:end if end >= 0 else len(page)]) if start >= 0 else ""
        absent = [name for name in parameters if not re.search(rf"\b{re.escape(name)}\b", text)]
        if start < 0 or absent:
            missing.append(f"{dotted}({', '.join(absent if start >= 0 else parameters) or 'no constructor'})")
    return missing


def chromium() -> str | None:
    for name in ("chromium", "chromium-browser", "google-chrome"):
        if found := shutil.which(name):
            return found
    return None


def screenshot(output: pathlib.Path, picture: pathlib.Path) -> None:
    browser = chromium()
    if browser is None:
        raise SystemExit("docs: no Chromium to take the screenshot with (scripts/install-deps installs it)")
    with tempfile.TemporaryDirectory() as profile:
        # The profile and crash folders are the run's own, so that the run
        # leaves nothing behind and two runs do not share a browser.
        subprocess.run(
            [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
             f"--user-data-dir={profile}", "--window-size=1280,900", f"--screenshot={picture}",
             (output / "index.html").resolve().as_uri()],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def png_colours(picture: pathlib.Path) -> int:
    """How many distinct pixel values the PNG holds (counted up to 2). Raises
    ValueError when the file is not a PNG the check can read."""
    data = picture.read_bytes()
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        raise ValueError("not a PNG")
    width, height, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", data[16:29])
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour_type)
    if depth != 8 or channels is None or interlace != 0:
        raise ValueError(f"a PNG of depth {depth}, colour type {colour_type}, interlace {interlace}")
    compressed, at = b"", 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            compressed += data[at + 8:at + 8 + length]
        at += 12 + length
    rows = zlib.decompress(compressed)
    stride = width * channels
    seen: set[bytes] = set()
    previous = bytearray(stride)
    for row_index in range(height):
        start = row_index * (stride + 1)
        kind, row = rows[start], bytearray(rows[start + 1:start + 1 + stride])
        for at in range(stride):
            left = row[at - channels] if at >= channels else 0
            up = previous[at]
            corner = previous[at - channels] if at >= channels else 0
            if kind == 1:
                row[at] = (row[at] + left) & 0xFF
            elif kind == 2:
                row[at] = (row[at] + up) & 0xFF
            elif kind == 3:
                row[at] = (row[at] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                distances = (abs(estimate - left), abs(estimate - up), abs(estimate - corner))
                row[at] = (row[at] + (left, up, corner)[distances.index(min(distances))]) & 0xFF
        seen.update(bytes(row[at:at + channels]) for at in range(0, stride, channels * 7))
        if len(seen) > 1:
            return len(seen)
        previous = row
    return len(seen)


def main() -> int:
    parser = argparse.ArgumentParser(description="Builds the HTML API reference into build/docs and checks it.")
    parser.add_argument("--output", type=pathlib.Path, default=ROOT / "build" / "docs")
    parser.add_argument("--no-screenshot", action="store_true", help="skip the headless Chromium screenshot")
    options = parser.parse_args()

    root, modules = load_module()
    stubs = stubs_beside(root)
    stub_modules = run_stubs(stubs, modules) if stubs else {}
    caught, constructors = build(options.output, modules, stub_modules, getattr(root, "__version__", "?"))
    print(f"docs: {len(modules)} modules from {root.__file__}, "
          f"{'stubs from ' + str(stubs) if stubs else 'no stubs beside it'} -> {options.output}")
    failures = []
    for warning in caught:
        print(f"docs: {warning}", file=sys.stderr)
    if caught and stubs:
        failures.append(f"{len(caught)} warnings while making the pages")
    if missing := missing_from_index(options.output, modules):
        failures.append(f"the index page does not link to {', '.join(missing)}")
    if stubs and (unnamed := constructors_unnamed(options.output, constructors)):
        failures.append(f"{len(unnamed)} class pages do not show their constructor's parameters: {', '.join(unnamed)}")
    elif stubs:
        print(f"docs: {len(constructors)} constructors shown with the names of all their parameters")
    if not options.no_screenshot:
        picture = options.output / "index.png"
        screenshot(options.output, picture)
        try:
            if png_colours(picture) < 2:
                failures.append(f"the screenshot {picture} is blank")
        except (ValueError, OSError, zlib.error, struct.error) as error:
            failures.append(f"the screenshot {picture} cannot be read: {error}")
        else:
            print(f"docs: screenshot of the index page in {picture}")
    for failure in failures:
        print(f"docs: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
