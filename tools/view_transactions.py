#!/usr/bin/env python3
"""Draws transaction documents as call trees with a waterfall bar per node.

    python tools/view_transactions.py received.jsonl      # the collector's JSON-lines file
    python -c '...print(core.dump_transaction(t))' | python tools/view_transactions.py

Each node shows its kind, its main detail (function name; method, host and
path; operation and target; cache operation), a bar placed at its start
offset with its duration to scale, its duration and its exclusive time.
Colours are used only when standard output is a terminal (or --color always);
NO_COLOR turns them off.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Iterable, Iterator, List, Optional, TextIO, Tuple

KINDS = ("Func", "External", "Database", "Cache")
_KIND_COLOURS = {"Func": "34", "External": "35", "Database": "33", "Cache": "36"}
_DURATION_WIDTH = 10
_MIN_BAR = 16

# A transaction document, or one node of it, as json.loads gives it.
Json = Dict[str, Any]


@dataclass(frozen=True)
class Row:
    """One node, flattened for drawing."""

    guides: str  # the tree lines left of the node
    kind: str
    detail: str
    start: Optional[float]  # seconds after the transaction's first start
    duration: Optional[float]
    exclusive: Optional[float]
    open: bool


@dataclass(frozen=True)
class Glyphs:
    bar: str
    open_bar: str
    branch: str
    last: str
    pipe: str
    micro: str
    ellipsis: str


UNICODE = Glyphs("█", "░", "├─ ", "└─ ", "│  ", "µs", "…")
ASCII = Glyphs("#", "-", "|- ", "`- ", "|  ", "us", "~")


# --- reading ---------------------------------------------------------------------------------


def read_documents(lines: Iterable[str], source: str = "<stdin>") -> Tuple[List[Json], List[str]]:
    """The transaction documents among the lines, and a warning for each line that is not one."""
    documents: List[Json] = []
    warnings: List[str] = []
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            document = json.loads(line)
        except ValueError as error:
            warnings.append(f"{source}:{number}: not JSON ({error})")
            continue
        if not isinstance(document, dict) or not isinstance(document.get("nodes_stack"), list):
            warnings.append(f"{source}:{number}: not a transaction document")
            continue
        documents.append(document)
    return documents, warnings


# --- layout ----------------------------------------------------------------------------------


def _number(value: Any) -> Optional[float]:
    """A finite number, or None for null and anything else."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return float(value) if math.isfinite(value) else None


def is_open(node: Json) -> bool:
    """Open nodes carry end_time and duration 0.0 until they are closed."""
    return node.get("end_time") == 0 and node.get("duration") == 0 and _number(
        node.get("start_time")) not in (None, 0.0)


def detail(node: Json) -> str:
    kind = node.get("type")
    if kind == "Func":
        return str(node.get("func_name") or "(unnamed)")
    if kind == "External":
        port = node.get("port") or 0
        host = f"{node.get('host', '')}:{port}" if port else str(node.get("host", ""))
        return f"{node.get('method', '')} {host}{node.get('path', '')} ({node.get('library', '')})"
    if kind == "Database":
        return (f"{node.get('operation', '')} {node.get('target', '')} "
                f"({node.get('database_product', '')})")
    if kind == "Cache":
        return (f"{node.get('operation', '')} {node.get('database_name', '')} "
                f"({node.get('database_product', '')})")
    return "(unknown kind)"


def _walk(nodes: List[Any], prefix: str, glyphs: Glyphs) -> Iterator[Tuple[str, Json]]:
    for index, node in enumerate(nodes):
        last = index == len(nodes) - 1
        yield prefix + (glyphs.last if last else glyphs.branch), node
        yield from _walk(_children(node), prefix + ("   " if last else glyphs.pipe), glyphs)


def _children(node: Json) -> List[Json]:
    children = node.get("childrens")
    return [n for n in children if isinstance(n, dict)] if isinstance(children, list) else []


def _display_root(document: Json) -> Optional[Json]:
    """The root with the still-open nodes hung in: each open node on the stack was
    pushed while the one below it was on top, so it is that node's last child."""
    stack = [n for n in document.get("nodes_stack", []) if isinstance(n, dict)]
    above: Optional[Json] = None
    for node in reversed(stack):
        children = _children(node) + ([above] if above is not None else [])
        above = dict(node, childrens=children)
    return above


def _all_nodes(document: Json) -> Iterator[Json]:
    pending = [n for n in document.get("nodes_stack", []) if isinstance(n, dict)]
    while pending:
        node = pending.pop()
        yield node
        pending.extend(_children(node))


def timeline(document: Json) -> Tuple[float, float]:
    """(origin, span): the first start, and the time from it to the last known end."""
    starts, ends = [], []
    for node in _all_nodes(document):
        start = _number(node.get("start_time"))
        if start is None:
            continue
        starts.append(start)
        if not is_open(node):
            end = _number(node.get("end_time"))
            ends.append(end if end is not None else start)
    if not starts:
        return 0.0, 0.0
    origin = min(starts)
    return origin, max(ends + starts) - origin


def layout(document: Json, glyphs: Glyphs = UNICODE) -> List[Row]:
    """The nodes of the transaction in drawing order, depth first from the root."""
    root = _display_root(document)
    if root is None:
        return []
    origin, _ = timeline(document)
    rows = []
    for guides, node in [("", root), *_walk(_children(root), "", glyphs)]:
        start = _number(node.get("start_time"))
        rows.append(Row(
            guides=guides,
            kind=str(node.get("type", "?")),
            detail=detail(node),
            start=None if start is None else start - origin,
            duration=_number(node.get("duration")),
            exclusive=_number(node.get("exclusive")),
            open=is_open(node),
        ))
    return rows


# --- drawing ---------------------------------------------------------------------------------


def format_seconds(value: Optional[float], glyphs: Glyphs = UNICODE) -> str:
    if value is None:
        return "?"
    magnitude = abs(value)
    if magnitude == 0:
        return "0"
    if magnitude < 1e-3:
        return f"{value * 1e6:.0f} {glyphs.micro}"
    if magnitude < 1:
        return f"{value * 1e3:.2f} ms"
    return f"{value:.3f} s"


def bar_cells(start: float, duration: float, span: float, width: int) -> Tuple[int, int]:
    """The first cell and the cell count of a bar: to scale, at least one cell, inside width."""
    if span <= 0:
        return 0, 1
    first = min(width - 1, max(0, int(start / span * width)))
    last = max(first + 1, math.ceil((start + max(duration, 0.0)) / span * width - 1e-9))
    return first, min(width, last) - first


def _bar(row: Row, span: float, width: int, glyphs: Glyphs) -> str:
    if row.start is None:
        return "?".ljust(width)
    if row.open:
        first, count = bar_cells(row.start, span - row.start, span, width)
        fill = glyphs.open_bar
    elif row.duration is None:
        return (" " * bar_cells(row.start, 0.0, span, width)[0] + "?").ljust(width)
    else:
        first, count = bar_cells(row.start, row.duration, span, width)
        fill = glyphs.bar
    return (" " * first + fill * count).ljust(width)


def _fit(text: str, width: int, glyphs: Glyphs) -> str:
    return text.ljust(width) if len(text) <= width else text[: width - 1] + glyphs.ellipsis


class _Paint:
    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled

    def __call__(self, text: str, code: str) -> str:
        return f"\x1b[{code}m{text}\x1b[0m" if self.enabled and text else text


def render(document: Json, width: int = 120, color: bool = False,
           glyphs: Glyphs = UNICODE) -> List[str]:
    """The transaction drawn as text lines, at most `width` columns wide (colour codes aside)."""
    paint = _Paint(color)
    rows = layout(document, glyphs)
    _, span = timeline(document)
    label_width = max(24, min(64, width // 2))
    bar_width = max(_MIN_BAR, width - label_width - 2 * (_DURATION_WIDTH + 1) - 2)
    node_count = len(rows)
    root = rows[0] if rows else None
    total = format_seconds(root.duration if root and not root.open else span, glyphs)
    header = (f"{document.get('base_name', '')}  path {document.get('path', '') or '-'}  "
              f"guid {document.get('guid', '')}  {total}  {node_count} "
              f"node{'s' if node_count != 1 else ''}")
    lines = [paint(header, "1")]
    scale = f"0{format_seconds(span, glyphs).rjust(bar_width - 1)}" if bar_width > 12 else ""
    lines.append(paint(f"{'':<{label_width}} {scale:<{bar_width}} "
                       f"{'duration':>{_DURATION_WIDTH}} {'exclusive':>{_DURATION_WIDTH}}", "2"))
    for row in rows:
        label = _fit(f"{row.kind:<9}{row.guides}{row.detail}", label_width, glyphs)
        kind_end = min(len(row.kind), len(label))
        label = paint(label[:kind_end], _KIND_COLOURS.get(row.kind, "0")) + label[kind_end:]
        bar = paint(_bar(row, span, bar_width, glyphs), "2;" + _KIND_COLOURS.get(row.kind, "0")
                    if row.open else _KIND_COLOURS.get(row.kind, "0"))
        duration = "open" if row.open else format_seconds(row.duration, glyphs)
        lines.append(f"{label} {bar} {duration:>{_DURATION_WIDTH}} "
                     f"{format_seconds(row.exclusive, glyphs):>{_DURATION_WIDTH}}")
    if not rows:
        lines.append("(no nodes)")
    return lines


# --- command line ----------------------------------------------------------------------------


def _use_color(choice: str, stream: TextIO) -> bool:
    if choice != "auto":
        return choice == "always"
    return stream.isatty() and "NO_COLOR" not in os.environ


def _can_encode(text: str, stream: TextIO) -> bool:
    try:
        text.encode(stream.encoding or "ascii")
        return True
    except (UnicodeEncodeError, LookupError):
        return False


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", type=Path,
                        help="JSON-lines files (default: standard input; '-' for it too)")
    parser.add_argument("--width", type=int, default=None,
                        help="columns to use (default: the terminal's, or 120)")
    parser.add_argument("--color", choices=("auto", "always", "never"), default="auto")
    parser.add_argument("--ascii", action="store_true", help="draw with ASCII characters only")
    args = parser.parse_args(argv)

    out = sys.stdout
    width = args.width or shutil.get_terminal_size((120, 24)).columns
    glyphs = ASCII if args.ascii or not _can_encode("█░├─└│µ…", out) else UNICODE
    color = _use_color(args.color, out)

    documents: List[Json] = []
    for path in args.files or [Path("-")]:
        if str(path) == "-":
            found, warnings = read_documents(sys.stdin, "<stdin>")
        else:
            try:
                with path.open(encoding="utf-8", errors="replace") as source:
                    found, warnings = read_documents(source, str(path))
            except OSError as error:
                print(f"{path}: {error.strerror}", file=sys.stderr)
                return 2
        documents.extend(found)
        for warning in warnings:
            print(warning, file=sys.stderr)

    try:
        for index, document in enumerate(documents):
            if index:
                print()
            for line in render(document, max(60, width), color, glyphs):
                print(line)
        out.flush()
    except BrokenPipeError:
        # The reader (head, less) has gone: stop quietly, as other tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
        return 0
    if not documents:
        print("no transactions", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
