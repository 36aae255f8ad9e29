"""Every path of the repository that README.md and ARCHITECTURE.md name (in
backticks, a command's arguments aside) exists: a reader who follows one
finds the file. Patterns (`src/<c>/...`, `{a,b}`, globs) are not paths."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAMED = re.compile(r"`((?:src|scripts|examples|tests|bench|fuzz|cmake)/[^`\s]*)[^`]*`")


def named_paths(document: str) -> list[str]:
    text = (ROOT / document).read_text()
    return sorted({path for path in NAMED.findall(text) if not re.search(r"[<{*]", path)})


@pytest.mark.parametrize("document", ["README.md", "ARCHITECTURE.md"])
def test_named_paths_exist(document):
    paths = named_paths(document)
    assert paths, document
    assert [path for path in paths if not (ROOT / path).exists()] == []
