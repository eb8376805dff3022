"""The user guide's examples run as written.

Every ```python block of a docs/*.md page runs, in page order, in one fresh
namespace per page (later blocks build on earlier ones) and in a temporary
working directory, so saved databases land there. Blocks fenced as
```python-norun need something a test run does not have (a model download,
a progress bar library); they are only compiled. The guide promises to use nothing but the package's public names,
so no block may reach an underscore name or write the engine's tagged JSON.
"""

from __future__ import annotations

import ast
import linecache
import re
import traceback
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[2] / "docs"
PAGES = sorted(DOCS.glob("*.md"))
FENCE = re.compile(r"^```([^\s`]*)[^\n]*\n(.*?)^```[ \t]*$", re.S | re.M)
RUNNABLE = "python"
COMPILED_ONLY = "python-norun"
# The tags of the engine's record batch JSON, which the public classes write
# for their callers.
TAGS = {"Null", "Bool", "I64", "F64", "String", "List", "Map",
        "Integer", "Float", "Boolean", "TimestampMillis"}


def blocks(page: Path) -> list[tuple[int, int, str, str]]:
    """(number, first line, language, code) of each python block of a page,
    numbered from 1 in page order, whether it runs or is only compiled."""
    text = page.read_text(encoding="utf-8")
    found = [(text.count("\n", 0, match.start(2)) + 1, match.group(1), match.group(2))
             for match in FENCE.finditer(text) if match.group(1) in (RUNNABLE, COMPILED_ONLY)]
    return [(number, line, language, code)
            for number, (line, language, code) in enumerate(found, 1)]


def compiled(page: Path, line: int, code: str):
    """The block compiled so that tracebacks name the page and its line
    numbers, and show the page's text."""
    name = f"docs/{page.name}"
    source = page.read_text(encoding="utf-8")
    linecache.cache[name] = (len(source), None, source.splitlines(keepends=True), name)
    return compile("\n" * (line - 1) + code, name, "exec")


def private_uses(tree: ast.AST) -> list[str]:
    """Underscore names and tagged JSON values that a block reaches."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute):
            if node.attr.startswith("_") and not node.attr.startswith("__"):
                found.append(f"attribute {node.attr}")
        elif isinstance(node, ast.ImportFrom) and node.module:
            if any(part.startswith("_") for part in node.module.split(".")):
                found.append(f"module {node.module}")
            if node.module.startswith("orrimund_graph"):
                found.extend(f"import {alias.name}" for alias in node.names
                             if alias.name.startswith("_"))
        elif isinstance(node, ast.Import):
            found.extend(f"module {alias.name}" for alias in node.names
                         if any(part.startswith("_") for part in alias.name.split(".")))
        elif isinstance(node, ast.Dict):
            found.extend(f"tagged value {key.value!r}" for key in node.keys
                         if isinstance(key, ast.Constant) and key.value in TAGS)
    return found


def test_every_page_has_examples():
    assert PAGES, f"no pages in {DOCS}"
    empty = [page.name for page in PAGES
             if not any(language == RUNNABLE for _, _, language, _ in blocks(page))]
    assert not empty, f"pages without a runnable python block: {empty}"


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_page_examples_run(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": f"docs_{page.stem.replace('-', '_')}"}
    for number, line, language, code in blocks(page):
        if language != RUNNABLE:
            continue
        failure = None
        try:
            exec(compiled(page, line, code), namespace)
        except Exception:
            failure = traceback.format_exc()
        if failure is not None:
            pytest.fail(f"{page.name} block {number} (line {line}) failed:\n{failure}",
                        pytrace=False)


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_page_examples_use_public_names_only(page):
    for number, line, _, code in blocks(page):
        try:
            tree = ast.parse(code)
        except SyntaxError as error:
            pytest.fail(f"{page.name} block {number} (line {line}): {error}", pytrace=False)
        uses = private_uses(tree)
        assert not uses, f"{page.name} block {number} (line {line}) uses {', '.join(uses)}"


def anchors(page: Path) -> set[str]:
    """The anchors of a page's headings, as Markdown renderers make them."""
    text = FENCE.sub("", page.read_text(encoding="utf-8"))
    headings = re.findall(r"^#{1,6}[ \t]+(.+?)[ \t]*$", text, re.M)
    return {re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-") for heading in headings}


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_page_links_resolve(page):
    text = page.read_text(encoding="utf-8")
    broken = []
    for target, anchor in re.findall(r"\]\(([^)#\s]*\.md)?(?:#([^)\s]+))?\)", text):
        linked = page if not target else page.parent / target
        if not linked.is_file():
            broken.append(target)
        elif anchor and anchor not in anchors(linked):
            broken.append(f"{target}#{anchor}")
    assert not broken, f"{page.name} has broken links: {sorted(set(broken))}"
