"""Texts for the demo: docstrings of the Python standard library, or a file of texts.

Standard-library docstrings are read from the source files with `ast` (nothing is imported):
the first paragraph of every module, public class and public function docstring. Files are
visited in a fixed pseudo-random order, so the first N texts are spread over the whole
library and a larger N extends a smaller one.
"""

from __future__ import annotations

import ast
import hashlib
import json
import pathlib
import random
import sysconfig
from dataclasses import dataclass
from typing import Callable, Iterator

from .errors import CliError

MIN_CHARS = 24  # shorter first paragraphs ("Constructor.", "Return self.") say little
SKIPPED_DIRS = {"test", "tests", "idle_test", "idlelib", "site-packages", "dist-packages", "__pycache__",
                "lib2to3", "turtledemo", "encodings"}


@dataclass(frozen=True)
class Text:
    id: str
    kind: str
    body: str


def first_paragraph(doc: str) -> str:
    """The docstring's first paragraph on one line."""
    lines = []
    for line in doc.strip().splitlines():
        if not line.strip():
            break
        lines.append(line.strip())
    return " ".join(lines)


def stdlib_root() -> pathlib.Path:
    return pathlib.Path(sysconfig.get_paths()["stdlib"])


def stdlib_files(root: pathlib.Path) -> list[pathlib.Path]:
    files = [p for p in root.rglob("*.py")
             if not SKIPPED_DIRS.intersection(p.relative_to(root).parts[:-1])]
    files.sort()
    random.Random(0).shuffle(files)
    return files


def module_name(root: pathlib.Path, path: pathlib.Path) -> str:
    parts = list(path.relative_to(root).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def file_docstrings(source: bytes, module: str) -> Iterator[Text]:
    """(qualified name, kind, first paragraph) of the module and its public classes and
    functions, in source order. A file that does not parse gives nothing."""
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError):
        return

    def visit(node: ast.AST, prefix: str) -> Iterator[Text]:
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                if child.name.startswith("_"):
                    continue
                name = f"{prefix}.{child.name}"
                doc = ast.get_docstring(child)
                if doc:
                    kind = "class" if isinstance(child, ast.ClassDef) else "function"
                    yield Text(name, kind, first_paragraph(doc))
                if isinstance(child, ast.ClassDef):
                    yield from visit(child, name)

    doc = ast.get_docstring(tree)
    if doc:
        yield Text(module, "module", first_paragraph(doc))
    yield from visit(tree, module)


def stdlib_texts(limit: int, progress: Callable[[int], None] | None = None) -> list[Text]:
    """The first `limit` usable docstring paragraphs (duplicates and short ones dropped)."""
    root = stdlib_root()
    out: list[Text] = []
    seen: set[str] = set()
    for path in stdlib_files(root):
        if len(out) >= limit:
            break
        for text in file_docstrings(path.read_bytes(), module_name(root, path)):
            if len(text.body) < MIN_CHARS or text.body in seen:
                continue
            seen.add(text.body)
            out.append(text)
            if progress:
                progress(1)
            if len(out) >= limit:
                break
    return out


def stdlib_signature() -> str:
    return f"python-stdlib-docstrings:{sysconfig.get_python_version()}"


def file_texts(path: pathlib.Path, limit: int | None = None) -> list[Text]:
    """Texts of a file: one text per line, or JSON lines with a "text" field (and optional
    "id" and "kind"), chosen by the first non-empty line. Empty lines are skipped."""
    try:
        raw = path.read_bytes()
    except OSError as e:
        raise CliError(f"cannot read {path}: {e.strerror or e}") from None
    out: list[Text] = []
    json_lines: bool | None = None
    for number, line in enumerate(raw.splitlines(), start=1):
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError as e:
            raise CliError(f"{path}: line {number} is not valid UTF-8 (byte {e.start + 1} of the line: "
                           f"{line[e.start:e.start + 1]!r}); save the file as UTF-8") from None
        text = text.strip()
        if not text:
            continue
        if json_lines is None:
            json_lines = text.startswith("{")
        if json_lines:
            try:
                item = json.loads(text)
            except json.JSONDecodeError as e:
                raise CliError(f"{path}: line {number} is not valid JSON: {e.msg}") from None
            if not isinstance(item, dict) or not isinstance(item.get("text"), str):
                raise CliError(f'{path}: line {number} has no "text" string field')
            out.append(Text(str(item.get("id", f"line-{number}")), str(item.get("kind", "text")),
                            item["text"]))
        else:
            out.append(Text(f"line-{number}", "text", text))
        if limit is not None and len(out) >= limit:
            break
    if not out:
        raise CliError(f"{path}: no texts (the file is empty)")
    return out


def file_signature(path: pathlib.Path) -> str:
    return "file:" + hashlib.sha256(path.read_bytes()).hexdigest()[:16]
