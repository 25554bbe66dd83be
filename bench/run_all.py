"""Every benchmark in one run: prints one table of ratios; with --write, writes BENCHMARKS.md and its chart.

Run it through bench/run.sh, which makes the virtualenv it needs. Each
section runs in its own interpreter (so one section's threads, imports and
freed memory do not disturb another) and interleaves its cases round by
round; a figure and the one it is set against always come from the same
rounds. Ratios are of the minima over those rounds (the least disturbed
figure of each side on a shared machine); the ratio of the medians stands
beside it.

    python bench/run_all.py [--quick] [--write] [--only SECTION ...]
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from importlib import metadata
from typing import List, Optional, Tuple

from support import HERE, ROOT

import output_floor
import output_throughput

# Sections written elsewhere, kept as they are between their markers: the
# one bench/collector_distance.py writes, and PyPy's, written by hand.
KEPT_SECTIONS = (("<!-- distance -->", "<!-- /distance -->"), ("<!-- pypy -->", "<!-- /pypy -->"))
SECTIONS = ("calls", "push_pop", "layer", "documents", "drop_at_bound", "memory")
OUTPUT_RUNS = {"1 KB": (1024, 20_000, 5_000), "100 KB": (102_400, 600, 150)}  # size, full, quick
CHART = os.path.join("bench", "per_call.png")
# The floor's figures swing with this machine's load from run to run: more rounds than 3.
FLOOR_ROUNDS = 5
SAME_THREAD = "discarded on the request's thread"  # push_pop's fourth path
# The heading of bench/served.py's section, which that script writes (bash bench/served.sh --write).
SERVED_SECTION = "## Whole requests in real servers"
PEERS = ("orjson", "opentelemetry-sdk", "ddtrace", "matplotlib")

Row = Tuple[str, str, str, str, str]  # what, figure, against, ratio of minima, ratio of medians


def run_section(name: str, quick: bool) -> dict:
    with tempfile.TemporaryDirectory() as work:
        result_path = os.path.join(work, "result.json")
        command = [sys.executable, os.path.join(HERE, name + ".py"), "--result", result_path]
        if quick:
            command.append("--quick")
        env = dict(os.environ, ZELKAGENT_LEVEL_LOG="0")
        started = time.monotonic()
        done = subprocess.run(command, env=env, capture_output=True, text=True, cwd=HERE)
        if done.returncode != 0:
            sys.stderr.write(done.stdout + done.stderr)
            raise SystemExit(f"section {name} failed")
        if "[WARN]" in done.stdout or "[ERROR]" in done.stdout:
            # Such a line means the run did something the figures do not expect
            # (say, a queue over its bound): show it rather than hide it.
            sys.stderr.write(f"section {name} logged:\n{done.stdout}")
        print(f"  {name}: {time.monotonic() - started:.0f} s", file=sys.stderr)
        with open(result_path) as result:
            return json.load(result)


def ns(value: float) -> str:
    if value >= 10_000_000:
        return f"{value / 1e6:,.1f} ms"
    if value >= 10_000:
        return f"{value / 1e3:,.1f} µs"
    return f"{value:,.0f} ns"


def ratio(a: float, b: float) -> str:
    return f"{a / b:.2f}" if b else "—"


def call_rows(calls: dict) -> List[Row]:
    rows = []
    for name, f in calls["functions"].items():
        label = f"`{name}`"
        if name == "push_current + pop_current":
            label += ", nodes come back (as in every row below)"
        rows.append((label, ns(f["ns"]["min"]),
                     f"no-op, same arguments: {ns(f['floor_ns']['min'])}",
                     ratio(f["ns"]["min"], f["floor_ns"]["min"]),
                     ratio(f["ns"]["median"], f["floor_ns"]["median"])))
    return rows


def push_pop_rows(paths: dict) -> List[Row]:
    """The pair on each path a process meets, each in its own interpreter against its own no-op.

    Each round sums a side over its batches; the medians' ratio is the median of the rounds'
    ratios, so that a round's now-and-then costs (fresh pages, a dry pool) stay in it."""
    rows = []
    for label, p in paths.items():
        pair, noop = p["pair_ns"], p["noop_ns"]
        rows.append((f"`push_current + pop_current`, {label}", ns(pair["median"]),
                     f"no-op, same arguments: {ns(noop['median'])}",
                     ratio(pair["min"], noop["min"]), f"{p['median_ratio']:.2f}"))
    return rows


def drop_at_bound_rows(drop: dict) -> List[Row]:
    room, bound = drop["room_ns"], drop["bound_ns"]
    return [(f"`drop_transaction`, {drop['nodes']:,} nodes, queue at its bound: interpreter "
             "lock held", ns(bound["min"]), f"with room in the queue: {ns(room['min'])}",
             ratio(bound["min"], room["min"]), ratio(bound["median"], room["median"]))]


def added(cases: dict, name: str, stat: str) -> float:
    return cases[name][stat] - cases["bare call"][stat]


def layer_rows(layer: dict) -> List[Row]:
    cases = layer["cases"]
    pair = cases["push_current + pop_current"]
    rows = [("`@traced` call (whole call)", ns(cases["@traced"]["min"]),
             f"bare Python call: {ns(cases['bare call']['min'])}",
             ratio(cases["@traced"]["min"], cases["bare call"]["min"]),
             ratio(cases["@traced"]["median"], cases["bare call"]["median"]))]
    for name, label in (("@traced", "`@traced`"), ("database_call", "`with database_call(...)`"),
                        ("external_call", "`with external_call(...)`"),
                        ("cache_call", "`with cache_call(...)`")):
        rows.append((f"{label}: time added to the call", ns(added(cases, name, "min")),
                     f"push_current + pop_current: {ns(pair['min'])}",
                     ratio(added(cases, name, "min"), pair["min"]),
                     ratio(added(cases, name, "median"), pair["median"])))
    rows.append(("an empty `with` block of the same shape (no module call, no clock): "
                 "time added", ns(added(cases, "empty block", "min")),
                 f"push_current + pop_current: {ns(pair['min'])}",
                 ratio(added(cases, "empty block", "min"), pair["min"]),
                 ratio(added(cases, "empty block", "median"), pair["median"])))
    # The same calls in a request of the ASGI middleware on an event loop, against the threaded path.
    for name, threaded, label in (
            ("@traced on an event loop", "@traced", "`@traced` called by async code on an event loop"),
            ("database_call in @traced on an event loop", "database_call",
             "`with database_call(...)` inside that call"),
            ("cache_call in async code", "cache_call", "`with cache_call(...)` in async code")):
        if name in cases:
            rows.append((f"{label}: time added", ns(added(cases, name, "min")),
                         f"threaded: {ns(added(cases, threaded, 'min'))}",
                         ratio(added(cases, name, "min"), added(cases, threaded, "min")),
                         ratio(added(cases, name, "median"), added(cases, threaded, "median"))))
    if "ASGI request" in cases:
        bare = cases["ASGI request, bare"]
        rows.append(("the ASGI middleware's request around an application that answers nothing: "
                     "time added", ns(cases["ASGI request"]["min"] - bare["min"]),
                     f"the bare application: {ns(bare['min'])}",
                     ratio(cases["ASGI request"]["min"], bare["min"]),
                     ratio(cases["ASGI request"]["median"], bare["median"])))
    for name in ("OpenTelemetry SDK", "ddtrace"):
        rows.append((f"{name} decorator: time added", ns(added(cases, name, "min")),
                     f"`@traced`: {ns(added(cases, '@traced', 'min'))}",
                     ratio(added(cases, name, "min"), added(cases, "@traced", "min")),
                     ratio(added(cases, name, "median"), added(cases, "@traced", "median"))))
    return rows


def document_rows(documents: dict) -> List[Row]:
    dumps = documents["dumps"]
    ours = dumps["dump_transaction"]
    mbps = lambda d, stat: d["bytes"] / d["ns"][stat] * 1e3  # noqa: E731  bytes per ns = GB/s
    rows = []
    for peer in ("orjson.dumps", "json.dumps"):
        theirs = dumps[peer]
        rows.append((f"`dump_transaction`, {documents['tree_nodes']:,}-node tree of mixed "
                     f"kinds ({ours['bytes'] / 1e6:.2f} MB)",
                     f"{ns(ours['ns']['min'])}, {mbps(ours, 'min'):,.0f} MB/s",
                     f"`{peer}` of the same tree: {ns(theirs['ns']['min'])}, "
                     f"{mbps(theirs, 'min'):,.0f} MB/s",
                     ratio(ours["ns"]["min"], theirs["ns"]["min"]),
                     ratio(ours["ns"]["median"], theirs["ns"]["median"])))
    for nodes, d in documents["drops"].items():
        rows.append((f"`drop_transaction`, {int(nodes):,} nodes: interpreter lock held",
                     ns(d["drop_ns"]["min"]),
                     f"recording that transaction: {ns(d['record_ns']['min'])}",
                     ratio(d["drop_ns"]["min"], d["record_ns"]["min"]),
                     ratio(d["drop_ns"]["median"], d["record_ns"]["median"])))
    return rows


def output_rows(outputs: dict) -> List[Row]:
    rows = []
    for label, o in outputs.items():
        per_doc = o["seconds_first_to_last"] / (o["documents"] - 1) * 1e6
        rate = o["documents_per_second"]
        rows.append((f"output worker, {label} documents: {rate:,} documents/s, "
                     f"{rate * o['document_bytes'] / 1e6:,.1f} MB/s",
                     f"worker CPU {o['worker_cpu_us_per_document']:,.1f} µs/document",
                     f"wall time {per_doc:,.1f} µs/document",
                     ratio(o["worker_cpu_us_per_document"], per_doc), "—"))
    return rows


def floor_rows(floor: dict) -> List[Row]:
    """The worker against the floor client, both to the native collector, same rounds."""
    rows = []
    for label, r in floor.items():
        w, f = r["worker"], r["floor"]
        rows.append((f"output worker, {label} documents, native collector: CPU per document "
                     f"(one handshake included), {w['documents_per_second']['median']:,.0f} "
                     "documents/s", f"{w['cpu_us']['min']:,.1f} µs",
                     f"floor client (one exchange per document): {f['cpu_us']['min']:,.1f} µs, "
                     f"{f['documents_per_second']['median']:,.0f} documents/s",
                     ratio(w["cpu_us"]["min"], f["cpu_us"]["min"]),
                     ratio(w["cpu_us"]["median"], f["cpu_us"]["median"])))
    return rows


def memory_rows(memory: dict) -> List[Row]:
    return [(f"resident bytes per closed {kind} node", f"{m['module_bytes']:,.0f} B",
             f"Python dict, same fields: {m['dict_bytes']:,.0f} B",
             ratio(m["module_bytes"], m["dict_bytes"]), "—")
            for kind, m in memory["kinds"].items()]


def table(rows: List[Row]) -> str:
    head = ("What", "Figure", "Against (same rounds)", "Ratio (minima)", "Ratio (medians)")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def machine() -> List[str]:
    model = "unknown"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    git = ["git", "-C", ROOT]
    commit = subprocess.run(git + ["rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    # What this command writes does not count as a change to what it measures.
    changed = subprocess.run(git + ["status", "--porcelain", "--untracked-files=no", "--", ".",
                                    ":(exclude)BENCHMARKS.md", f":(exclude){CHART}"],
                             capture_output=True, text=True).stdout.strip()
    if changed:
        commit += " with local changes"
    peers = ", ".join(f"{name} {metadata.version(name)}" for name in PEERS)
    return [f"- Cores: {os.cpu_count()}; CPU: {model}",
            f"- Python {platform.python_version()} ({platform.python_implementation()}), "
            f"{platform.system()} {platform.release()}",
            f"- Load average when the run started: {load}",
            f"- zelkagent_core built from commit {commit}; peers: {peers}"]


def chart(layer: dict, calls: dict, path: str, command: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cases = layer["cases"]
    bars = [("no-op C call, pair (floor)", calls["functions"]["push_current + pop_current"]
             ["floor_ns"]["min"], "#bbbbbb"),
            ("push_current + pop_current", calls["functions"]["push_current + pop_current"]["ns"]
             ["min"], "#1f77b4")]
    for name, f in calls["functions"].items():
        if name != "push_current + pop_current":
            bars.append((name, f["ns"]["min"], "#6baed6"))
    for name in ("@traced", "database_call", "external_call", "cache_call"):
        bars.append((f"example layer: {name} (added)", added(cases, name, "min"), "#2ca02c"))
    bars.append(("empty with block of the same shape (added)", added(cases, "empty block", "min"),
                 "#bbbbbb"))
    for name in ("OpenTelemetry SDK", "ddtrace"):
        bars.append((f"{name} decorator (added)", added(cases, name, "min"), "#d62728"))
    labels, values, colours = zip(*bars)
    fig, ax = plt.subplots(figsize=(9, 0.38 * len(bars) + 1.4))
    ax.barh(range(len(bars)), values, color=colours)
    ax.set_yticks(range(len(bars)), labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlim(min(values) / 1.5, max(values) * 3)  # room for the labels
    ax.set_xlabel("ns per call (minimum of interleaved rounds; log scale)")
    for i, value in enumerate(values):
        ax.text(value * 1.05, i, ns(value), va="center", fontsize=7)
    ax.set_title("Per-call cost: zelkagent_core, its example layer and two peers", fontsize=10)
    fig.text(0.01, 0.005, command, fontsize=7, family="monospace")
    fig.tight_layout(rect=(0, 0.02, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and documents")
    parser.add_argument("--write", action="store_true",
                        help="also rewrite BENCHMARKS.md and the chart (tracked files) from this run")
    parser.add_argument("--only", nargs="+", choices=SECTIONS + ("output",),
                        help="run these sections alone (nothing is written)")
    args = parser.parse_args(argv)
    if args.write and args.only:
        parser.error("--write needs every section: leave out --only")
    command = ("bash bench/run.sh" + (" --write" if args.write else "")
               + (" --quick" if args.quick else "")
               + (" --only " + " ".join(args.only) if args.only else ""))
    started = time.monotonic()
    header = machine()
    chosen = args.only or SECTIONS + ("output",)

    results = {name: run_section(name, args.quick) for name in SECTIONS if name in chosen}
    outputs = {}
    for label, (size, full, quick) in OUTPUT_RUNS.items():
        if "output" not in chosen:
            break
        section_start = time.monotonic()
        outcome = output_throughput.measure(quick if args.quick else full, size)
        if outcome is None:
            raise SystemExit(f"output run with {label} documents did not deliver them all")
        outputs[label] = outcome
        print(f"  output {label}: {time.monotonic() - section_start:.0f} s", file=sys.stderr)
    floor = {}
    if "output" in chosen:
        section_start = time.monotonic()
        floor = output_floor.measure(1 if args.quick else FLOOR_ROUNDS, args.quick,
                                     list(output_floor.SIZES))
        print(f"  output floor: {time.monotonic() - section_start:.0f} s", file=sys.stderr)

    rows: List[Row] = []
    for name, make_rows in (("push_pop", push_pop_rows), ("calls", call_rows),
                            ("layer", layer_rows),
                            ("documents", document_rows),
                            ("drop_at_bound", drop_at_bound_rows), ("output", output_rows),
                            ("floor", floor_rows),
                            ("memory", memory_rows)):
        figures = {"output": outputs, "floor": floor}.get(name, results.get(name))
        if figures:
            rows += make_rows(figures)
    text = table(rows)
    print(text)
    elapsed = time.monotonic() - started
    print(f"\n{command}: {elapsed:.0f} s", file=sys.stderr)
    if not args.write:
        print("(BENCHMARKS.md and the chart left as they are: --write rewrites them)",
              file=sys.stderr)
        return 0

    calls, push_pop, layer, documents, drop, memory = (results[n] for n in SECTIONS)
    chart(layer, calls, os.path.join(ROOT, CHART), command)
    notes = [
        f"Made by `{command}` in {elapsed:.0f} s. Each section ran in its own interpreter and "
        "ran all its cases once per round, in an order shuffled each round, so each figure and "
        "the one it is set against come from the same rounds. *Ratio (minima)* divides the "
        "smallest figure of each side "
        "over those rounds; *Ratio (medians)* their medians.",
        "",
        f"- Module calls: {calls['rounds']} rounds of {calls['calls']:,} calls (of "
        f"{calls['transactions']} for the functions that open or end transactions), each "
        "against the same loop calling a `METH_VARARGS|METH_KEYWORDS` C function that does "
        "nothing. A push is timed on its own while nodes nest, a pop while "
        "they close; `activate` is left out (each call starts a worker thread).",
        "- The pair on the paths a process meets: `bench/push_pop.py`, each path in its own "
        "interpreter; a request is a transaction whose 1,000 pairs close into its root, and a "
        f"round is {push_pop['live']['batches']} batches of 1,000 pairs against as many of the "
        "no-op, alternating, each side summed over its batches (so that fresh pages and a dry "
        "pool count); the figures are the sides' medians per pair and the median of the "
        "rounds' ratios. *Live*: activated, documents sent to the native collector of "
        "`bench/floor` on loopback, a request every 3 ms, so the worker frees each document's "
        "nodes on its thread "
        f"({push_pop['live']['pair_ns']['rounds']} rounds). *Filling*: no worker, fresh "
        "interpreters each filling the queue to three quarters of its bound, so every push "
        f"takes a fresh record ({push_pop['filling']['pair_ns']['rounds']} rounds). *At the "
        "bound*: no worker, the queue filled past its bound, then requests back to back for "
        "10 s, each drop evicting the oldest document "
        f"({push_pop['at the bound']['pair_ns']['rounds']} rounds). *Discarded on the "
        "request's thread*: each batch's nodes discarded by a pop on the thread that pushes "
        "next, which no running process does: the pool's best case "
        f"({push_pop[SAME_THREAD]['pair_ns']['rounds']} rounds).",
        f"- Traced calls: {layer['rounds']} rounds of {layer['calls']:,} calls of one small "
        "function inside an open request: a transaction for the example layer, a root span for "
        "the peers (OpenTelemetry SDK with a batch span processor and an exporter that discards; "
        "ddtrace with its agent URL on a closed port of 127.0.0.1, so nothing is sent). "
        "*Time added* is the traced loop less the bare-call loop. Ending the request is not "
        "timed, for any of the three. The empty block has the shape of the layer's blocks "
        "(a block function taking an idle object, enter, exit, state) without a module call or "
        "a clock: the part of a block's cost that is Python's.",
        f"- Documents: {documents['rounds']} rounds; the tree held as dicts and lists is "
        "`json.loads` of the dump, and `json.dumps` writes it with compact separators. "
        "`drop_transaction` never releases the interpreter lock, so its wall time "
        f"({documents['drop_rounds']} rounds, no worker running, in fresh interpreters that each "
        "stop well before the queue's bound) is the time it holds it.",
        f"- Drop at the bound: `bench/drop_at_bound.py`, one interpreter, no worker: "
        f"{drop['room_ns']['rounds']} drops with room in the queue, then the queue filled past "
        f"its bound and {drop['bound_ns']['rounds']} drops that each evict its oldest document "
        "(a process whose collector is down).",
        "- Output: documents queued before `activate`, sent over TLS on loopback to "
        "`tools/dev_collector.py` in the benchmark's process; the rate counts from the first "
        "document's arrival to the last. The ratio is the worker thread's CPU time (from its "
        "`schedstat`) over the wall time: its share of one core. One run each: the worker "
        "waits for the collector's answer to each document, so the rate follows the "
        "machine's scheduling more than the other figures do.",
        f"- Output floor: `bench/output_floor.py`, {FLOOR_ROUNDS} interleaved rounds; the worker "
        "and "
        "`bench/floor/floor_client.cpp` (one TLS exchange per document, nothing else) send the "
        "same documents to the native collector in `bench/floor`. CPU per document is the "
        "sending thread's, one connection's handshake included (the worker's from its "
        "`schedstat`, the floor's from `CLOCK_THREAD_CPUTIME_ID`); documents per second are "
        "medians, counted at the collector from the first document's arrival to the last.",
        f"- Memory: growth of the resident set of a fresh interpreter over "
        f"{memory['nodes']:,} closed nodes of one kind (smallest of {memory['rounds']} rounds), "
        "against dicts with the fields the document gives such a node, its strings shared.",
    ]
    path = os.path.join(ROOT, "BENCHMARKS.md")
    # Sections of their own (KEPT_SECTIONS between their markers, and
    # bench/served.py's at the end) are kept as they are.
    kept = ""
    if os.path.exists(path):
        with open(path) as current:
            old = current.read()
        for start, end in KEPT_SECTIONS:
            if start in old:
                kept += "\n" + old[old.index(start):old.index(end)] + end + "\n"
        if SERVED_SECTION in old:
            kept += "\n" + SERVED_SECTION + old.split(SERVED_SECTION, 1)[1]
    with open(path, "w") as out:
        out.write("# Benchmarks\n\n")
        out.write("\n".join(header) + "\n\n")
        out.write(text + "\n\n")
        out.write("\n".join(notes) + "\n\n")
        out.write(f"![Per-call cost]({CHART})\n")
        out.write(kept)
    print(f"wrote BENCHMARKS.md and {CHART}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
