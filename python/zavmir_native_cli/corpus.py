"""Texts for the demo: docstrings of the Python standard library, or a file of texts.

Standard-library docstrings are read from the source files with `ast` (nothing is imported):
the first paragraph of module, public class and public function docstrings, taken from the
top-level modules in turn so that no module dominates the first N texts.
"""

from __future__ import annotations

import ast
import codecs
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


def top_level_groups(root: pathlib.Path) -> list[list[pathlib.Path]]:
    """The files of each top-level module: its own file (module.py or package/__init__.py)
    first, then its other files in a fixed pseudo-random order; the groups also in a fixed
    pseudo-random order. Private modules (a leading underscore) are left out."""
    groups: dict[str, list[pathlib.Path]] = {}
    for path in stdlib_files(root):
        name = module_name(root, path)
        top = name.split(".")[0]
        if top.startswith("_") or not top or top == "this" or top == "antigravity":
            continue
        groups.setdefault(top, []).append(path)
    rng = random.Random(0)
    out = []
    for top in sorted(groups):
        files = groups[top]
        head = [p for p in files if module_name(root, p) == top]
        rest = [p for p in files if module_name(root, p) != top]
        rng.shuffle(rest)
        out.append(head + rest)
    rng.shuffle(out)
    return out


def group_texts(root: pathlib.Path, files: list[pathlib.Path]) -> Iterator[Text]:
    for path in files:
        try:
            source = path.read_bytes()
        except OSError:
            continue
        yield from file_docstrings(source, module_name(root, path))


def stdlib_texts(limit: int, progress: Callable[[int], None] | None = None) -> list[Text]:
    """`limit` usable docstring paragraphs (duplicates and short ones dropped), taken from the
    top-level modules in turn, one text of each per round: the first N texts spread over the
    whole library (a module's share only grows once smaller ones run out), and a larger N
    extends a smaller one. Files are parsed only as far as needed."""
    root = stdlib_root()
    streams = [group_texts(root, files) for files in top_level_groups(root)]
    out: list[Text] = []
    seen: set[str] = set()
    while streams and len(out) < limit:
        alive = []
        for stream in streams:
            for text in stream:
                if len(text.body) < MIN_CHARS or text.body in seen:
                    continue
                seen.add(text.body)
                out.append(text)
                if progress:
                    progress(1)
                alive.append(stream)
                break
            if len(out) >= limit:
                break
        streams = alive
    return out


def stdlib_signature() -> str:
    return f"python-stdlib-docstrings:{sysconfig.get_python_version()}"


def read_texts_bytes(path: pathlib.Path | None) -> tuple[bytes, str]:
    """The bytes of a texts file (standard input for None or "-") and its name for messages."""
    if path is None or str(path) == "-":
        import sys

        return sys.stdin.buffer.read(), "standard input"
    if path.is_dir():
        raise CliError(f"{path} is a folder, not a file of texts")
    try:
        return path.read_bytes(), str(path)
    except FileNotFoundError:
        raise CliError(f"no such file: {path}") from None
    except OSError as e:
        raise CliError(f"cannot read {path}: {e.strerror or e}") from None


def file_texts(path: pathlib.Path | None, limit: int | None = None,
               raw: bytes | None = None, kind: str = "text") -> list[Text]:
    """Texts of a file (or of `raw`, its bytes already read): one text per line, or JSON lines
    with a "text" field (and optional "id" and "kind"), chosen by the first non-empty line.
    A byte-order mark is dropped; empty lines and blank texts are skipped. Texts without a kind
    get `kind`; texts without an id get one from their content when stored."""
    name = str(path)
    if raw is None:
        raw, name = read_texts_bytes(path)
    if raw.startswith(codecs.BOM_UTF8):
        raw = raw[len(codecs.BOM_UTF8):]
    out: list[Text] = []
    json_lines: bool | None = None
    for number, line in enumerate(raw.splitlines(), start=1):
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError as e:
            raise CliError(f"{name}: line {number} is not valid UTF-8 (byte {e.start + 1} of the line: "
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
                raise CliError(f"{name}: line {number} is not valid JSON: {e.msg}") from None
            if not isinstance(item, dict) or not isinstance(item.get("text"), str):
                raise CliError(f'{name}: line {number} has no "text" string field')
            body = item["text"].strip()
            if not body:
                continue
            out.append(Text(str(item.get("id") or ""), str(item.get("kind") or kind), body))
        else:
            out.append(Text("", kind, text))
        if limit is not None and len(out) >= limit:
            break
    if not out:
        raise CliError(f"{name}: no texts (the file is empty or every text is blank)")
    return out


def file_signature(raw: bytes) -> str:
    return "file:" + hashlib.sha256(raw).hexdigest()[:16]
