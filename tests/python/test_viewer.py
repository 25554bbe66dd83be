"""The waterfall viewer: layout of the tree, bars to scale, details per kind, colours only on a tty."""
import json
import os
import pty
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tools import view_transactions as view

TOOLS = Path(__file__).resolve().parents[2] / "tools"

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def node(kind, node_id, start, end, children=(), **fields):
    duration = None if None in (start, end) else 0.0 if end == 0.0 else end - start
    own = None if duration is None else duration - sum(c["duration"] for c in children)
    return {"type": kind, "node_id": node_id, "childrens": list(children), "start_time": start,
            "end_time": end, "exclusive": own, "node_count": 0, "duration": duration, **fields}


def func(node_id, start, end, name, children=()):
    return node("Func", node_id, start, end, children, func_name=name)


def external(node_id, start, end, host="h", port=8080, path="/p"):
    return node("External", node_id, start, end, host=host, port=port, library="L",
                method="GET", path=path)


def document(*stack, name="index", path="/users"):
    return {"base_name": name, "nodes_stack": list(stack), "trace_node_count": 2, "guid": "1f",
            "path": path}


# The worked example: root view 10.0-10.5 with one external child 10.1-10.3.
WORKED = document(func(7, 10.0, 10.5, "view", [external(9, 10.1, 10.3)]))


@pytest.mark.parametrize("item, expected", [
    (func(1, 1.0, 2.0, "app.views.index"), "app.views.index"),
    (func(1, 1.0, 2.0, ""), "(unnamed)"),
    (external(1, 1.0, 2.0), "GET h:8080/p (L)"),
    (external(1, 1.0, 2.0, host="[::1]", port=0, path="/"), "GET [::1]/ (L)"),
    (node("Database", 1, 1.0, 2.0, host="", port=0, database_product="SQLite",
          database_name="/tmp/shop.db", operation="SELECT", target="books", sql="SELECT 1"),
     "SELECT books (SQLite)"),
    (node("Cache", 1, 1.0, 2.0, host="", port=0, database_product="Redis",
          database_name="sessions", operation="get"), "get sessions (Redis)"),
    (node("Mystery", 1, 1.0, 2.0), "(unknown kind)"),
])
def test_main_detail_of_each_kind(item, expected):
    assert view.detail(item) == expected


def test_layout_walks_the_tree_with_offsets_from_the_first_start():
    rows = view.layout(WORKED)
    assert [(r.guides, r.kind, r.detail, r.open) for r in rows] == [
        ("", "Func", "view", False),
        ("└─ ", "External", "GET h:8080/p (L)", False),
    ]
    assert [r.start for r in rows] == pytest.approx([0.0, 0.1])
    assert [r.duration for r in rows] == pytest.approx([0.5, 0.2])
    assert [r.exclusive for r in rows] == pytest.approx([0.3, 0.2])


def test_open_nodes_on_the_stack_hang_under_the_node_below_them():
    # Root A is open with a closed child B; C was pushed on A and is still open,
    # and D was pushed on C and is open too.
    stack = [func(1, 1.0, 0.0, "a", [func(2, 1.1, 1.2, "b")]), func(3, 1.3, 0.0, "c"),
             func(4, 1.4, 0.0, "d")]
    rows = view.layout(document(*stack))
    assert [(r.guides, r.detail, r.open) for r in rows] == [
        ("", "a", True), ("├─ ", "b", False), ("└─ ", "c", True), ("   └─ ", "d", True)]
    lines = view.render(document(*stack), width=100)
    # Open nodes say so instead of a duration, and their bar runs to the last known time.
    assert [re.sub(r" +", " ", line[-21:]).strip() for line in lines[2:]] == [
        "open -100.00 ms", "100.00 ms 100.00 ms", "open 0", "open 0"]
    runs = bar_runs(lines, "░")
    assert runs[1] is None and runs[0][0] + runs[0][1] == runs[2][0] + runs[2][1]
    assert runs[3][1] == 1


@pytest.mark.parametrize("start, duration, span, width, expected", [
    (0.0, 1.0, 1.0, 40, (0, 40)),       # the root spans the whole width
    (0.5, 0.25, 1.0, 40, (20, 10)),     # to scale
    (0.1, 0.2, 0.5, 50, (10, 20)),
    (0.2, 1e-9, 1.0, 40, (8, 1)),       # a tiny call still shows as one cell
    (1.0, 0.0, 1.0, 40, (39, 1)),       # starting at the very end stays inside
    (0.0, 0.0, 0.0, 40, (0, 1)),        # a transaction of no length
    (0.5, -1.0, 1.0, 40, (20, 1)),      # a negative duration draws as a point
])
def test_bar_cells(start, duration, span, width, expected):
    assert view.bar_cells(start, duration, span, width) == expected


def bar_runs(lines, glyph="█"):
    """For each node row: (first column, length) of its bar."""
    runs = []
    for line in lines[2:]:
        match = re.search(f"{glyph}+", line)
        runs.append((match.start(), len(match.group())) if match else None)
    return runs


def test_render_draws_bars_to_scale_with_durations():
    lines = view.render(WORKED, width=100)
    (root_at, bar_width), (child_at, child_len) = bar_runs(lines)
    assert child_at - root_at == round(0.2 * bar_width)
    assert child_len == pytest.approx(0.4 * bar_width, abs=1)
    assert lines[0].startswith("index  path /users  guid 1f  500.00 ms  2 nodes")
    assert re.search(r"500\.00 ms +300\.00 ms$", lines[2])
    assert re.search(r"200\.00 ms +200\.00 ms$", lines[3])
    assert all(len(line) <= 100 for line in lines)
    assert not any(ANSI.search(line) for line in lines)


def test_render_colours_only_when_asked():
    lines = view.render(WORKED, width=100, color=True)
    assert ANSI.search(lines[2]) and ANSI.search(lines[3])
    assert [ANSI.sub("", line) for line in lines] == view.render(WORKED, width=100)


def test_render_survives_nulls_and_long_details():
    broken = func(1, None, None, "x" * 300, [external(2, 5.0, 6.0)])
    lines = view.render(document(broken), width=80)
    assert "?" in lines[2]  # unknown start: no bar, a question mark
    assert all(len(line) <= 80 for line in lines)
    assert "…" in lines[2]


def test_render_of_a_transaction_without_nodes():
    lines = view.render(document(), width=80)
    assert "0 nodes" in lines[0] and lines[-1] == "(no nodes)"


@pytest.mark.parametrize("value, expected", [
    (None, "?"), (0.0, "0"), (0.000_004_2, "4 µs"), (0.0125, "12.50 ms"), (-0.0005, "-500 µs"),
    (2.5, "2.500 s"),
])
def test_format_seconds(value, expected):
    assert view.format_seconds(value) == expected


def test_read_documents_keeps_documents_and_names_bad_lines():
    lines = [json.dumps(WORKED), "", "{not json", json.dumps([1, 2]), json.dumps(WORKED) + "\n"]
    documents, warnings = view.read_documents(lines, "r.jsonl")
    assert documents == [WORKED, WORKED]
    assert [w.split(":")[:2] for w in warnings] == [["r.jsonl", "3"], ["r.jsonl", "4"]]


def run_viewer(args, stdin="", env=None, tty=False):
    """Runs the viewer's command line; with tty=True its standard output is a terminal."""
    command = [sys.executable, str(TOOLS / "view_transactions.py"), *args]
    full_env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    full_env.update(env or {})
    if not tty:
        result = subprocess.run(command, input=stdin, capture_output=True, text=True,
                                env=full_env, timeout=30)
        return result.returncode, result.stdout
    controller, terminal = pty.openpty()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=terminal,
                               stderr=subprocess.DEVNULL, env=full_env)
    os.close(terminal)
    chunks = []
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal closes with the process
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(controller)
    return process.wait(timeout=30), b"".join(chunks).decode("utf-8")


@pytest.mark.parametrize("tty, args, env, coloured", [
    (False, [], {}, False),
    (False, ["--color", "always"], {}, True),
    (True, [], {}, True),
    (True, [], {"NO_COLOR": "1"}, False),
    (True, ["--color", "never"], {}, False),
])
def test_command_line_colours_only_on_a_terminal(tmp_path, tty, args, env, coloured):
    received = tmp_path / "received.jsonl"
    received.write_text(json.dumps(WORKED) + "\n" + json.dumps(WORKED) + "\n", "utf-8")
    status, out = run_viewer([str(received), "--width", "90", *args], env=env, tty=tty)
    assert status == 0
    assert out.count("index  path /users") == 2
    assert bool(ANSI.search(out)) == coloured


def test_command_line_reads_standard_input_and_fails_on_nothing():
    status, out = run_viewer(["--ascii"], stdin=json.dumps(WORKED) + "\n")
    assert status == 0 and "#" in out and "█" not in out and "External `- GET" in out
    assert run_viewer([], stdin="")[0] == 1
    assert run_viewer(["/nonexistent/received.jsonl"])[0] == 2
