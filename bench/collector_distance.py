#!/usr/bin/env python3
"""Delivery at a distance: a collector on loopback that answers each document D ms late.

One connection carries one document per round trip; the workers open more
while a backlog waits (ZELKAGENT_MAX_CONNECTIONS caps them, 32 by default).
Two parts, each with the development collector (tools/dev_collector.py,
--reply-delay) and 2 KB documents:

* throughput: an agent process queues a backlog, activates and calls
  flush(); documents a second between the first and the last arrival, with
  one connection (ZELKAGENT_MAX_CONNECTIONS=1) and with the default cap, at
  each delay. The cases run interleaved over the rounds, in a shuffled
  order; the figure is the median over the rounds.
* producers: an agent process ends R transactions a second for T seconds at
  D = 20 ms, then idles. Reported: documents made, delivered and lost, the
  most connections open at once, how long after the load's end the last
  document arrived and the connections were back to one, and the CPU time
  of the agent's threads other than the producing one per document (the
  output workers and the module's other threads).

    python bench/collector_distance.py [--quick] [--rounds 3] [--only throughput|producers]
                                       [--write]

--write puts the tables into BENCHMARKS.md, in the section between its
distance markers (bench/run_all.py keeps that section when it rewrites the
rest). Needs zelkagent_core installed in the running interpreter.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path
from typing import Dict, List

import platform

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT))

from tools.dev_collector import DEFAULT_DOMAIN, DevCollector  # noqa: E402

TOKEN = "bench-token"
SECTION_START, SECTION_END = "<!-- distance -->", "<!-- /distance -->"
REPORT: List[str] = []


def say(line: str = "") -> None:
    """Prints a line of the report and keeps it for --write."""
    print(line, flush=True)
    REPORT.append(line)
DOC_BYTES = 2048
DELAYS_MS = (0, 5, 20, 50)
MODES = {"one connection": "1", "grown (default cap)": None}
# Documents per throughput case: about 4 s at the rate expected for it.
BACKLOG = {("one connection", 0): 20_000, ("one connection", 5): 800,
           ("one connection", 20): 200, ("one connection", 50): 80,
           ("grown (default cap)", 0): 20_000, ("grown (default cap)", 5): 6000,
           ("grown (default cap)", 20): 6000, ("grown (default cap)", 50): 4000}

# A transaction whose document is about DOC_BYTES long.
_MAKE = """
import json, os, sys, time
import zelkagent_core as z

def pad_for(size):
    # Measured on a transaction left open: dropped, it would be queued too.
    z.set_transaction(1, "bench", "")
    base = len(z.dump_transaction(1).encode())
    return "p" * max(0, size - base)

PAD = pad_for(DOC_BYTES)

def end_one(n):
    z.set_transaction(n, "bench", PAD)
    z.drop_transaction(n)

def other_threads_cpu():
    # The process's CPU time, ended threads included, less this thread's.
    import resource
    every = resource.getrusage(resource.RUSAGE_SELF)
    mine = resource.getrusage(resource.RUSAGE_THREAD)
    return (every.ru_utime + every.ru_stime) - (mine.ru_utime + mine.ru_stime)
"""

_THROUGHPUT = _MAKE + """
address, count, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
for n in range(count):
    end_one(n + 10)
z.activate(TOKEN, address)
left = z.flush(limit)
print(json.dumps({"left": left}), flush=True)
"""
# The exit's window: a backlog that flush(5) must clear at D = 20 ms.
EXIT_BACKLOG = 2000

_PRODUCER = _MAKE + """
address, rate, seconds, idle = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
z.activate(TOKEN, address)
start = time.monotonic()
made = 0
while True:
    now = time.monotonic()
    if now - start >= seconds:
        break
    due = int((now - start) * rate)
    while made < due:
        end_one(made + 10)
        made += 1
    time.sleep(0.002)
ended = time.monotonic()
print(json.dumps({"made": made, "load_end": ended}), flush=True)
time.sleep(idle)
print(json.dumps({"cpu": other_threads_cpu()}), flush=True)
"""


def agent(script: str, collector: DevCollector, cap, *args) -> subprocess.Popen:
    env = dict(os.environ, SSL_CERT_FILE=str(collector.ca_path), ZELKAGENT_LEVEL_LOG="0")
    env.pop("SSL_CERT_DIR", None)
    env.pop("ZELKAGENT_MAX_CONNECTIONS", None)
    if cap is not None:
        env["ZELKAGENT_MAX_CONNECTIONS"] = cap
    code = f"TOKEN = {TOKEN!r}\nDOC_BYTES = {DOC_BYTES}\n" + textwrap.dedent(script)
    return subprocess.Popen([sys.executable, "-c", code, collector.address, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)


def collector_at(delay_ms: float, ca_dir: Path) -> DevCollector:
    return DevCollector(token=TOKEN, ca_dir=ca_dir, cert_name=DEFAULT_DOMAIN,
                        reply_delay=delay_ms / 1000)


def arrivals(collector: DevCollector) -> List[float]:
    return sorted(t for c in collector.connections() for t in c.document_times)


def throughput_case(mode: str, delay: int, scale: float, ca_dir: Path) -> Dict[str, float]:
    count = max(40, int(BACKLOG[(mode, delay)] * scale))
    with collector_at(delay, ca_dir) as collector:
        process = agent(_THROUGHPUT, collector, MODES[mode], count, 600)
        out, _ = process.communicate(timeout=900)
        times = arrivals(collector)
        peak = collector.most_open_at_once()
    if len(times) < count:
        raise SystemExit(f"{mode} at {delay} ms: {len(times)} of {count} arrived\n{out}")
    return {"rate": (len(times) - 1) / (times[-1] - times[0]), "peak": peak}


def exit_window_case(ca_dir: Path) -> int:
    """Documents flush(5) leaves of EXIT_BACKLOG queued, the collector 20 ms away."""
    with collector_at(20, ca_dir) as collector:
        process = agent(_THROUGHPUT, collector, None, EXIT_BACKLOG, 5)
        out, _ = process.communicate(timeout=120)
    return json.loads(out.strip().splitlines()[-1])["left"]


def run_throughput(rounds: int, scale: float, ca_dir: Path) -> None:
    cases = [(mode, delay) for delay in DELAYS_MS for mode in MODES]
    results: Dict[tuple, List[Dict[str, float]]] = {case: [] for case in cases}
    left: List[int] = []
    for round_index in range(rounds):
        order = cases[:]
        random.shuffle(order)
        for mode, delay in order:
            results[(mode, delay)].append(throughput_case(mode, delay, scale, ca_dir))
        left.append(exit_window_case(ca_dir))
        print(f"  throughput round {round_index + 1} of {rounds} done", file=sys.stderr)
    say()
    say(f"Documents a second through `flush()`, first to last arrival, median of {rounds} "
        "rounds (the most connections open at once in brackets):")
    say()
    say("| collector's delay | one connection | grown (default cap) | grown / one |")
    say("| --- | --- | --- | --- |")
    for delay in DELAYS_MS:
        one = statistics.median(r["rate"] for r in results[("one connection", delay)])
        grown = statistics.median(r["rate"] for r in results[("grown (default cap)", delay)])
        peak = max(r["peak"] for r in results[("grown (default cap)", delay)])
        say(f"| {delay} ms | {one:,.0f} | {grown:,.0f} ({peak}) | {grown / one:.2f} |")
    say()
    say(f"`flush(5)` with {EXIT_BACKLOG:,} documents queued, the collector 20 ms away (the "
        f"exit's window): left undelivered, each round: {', '.join(map(str, left))}.")


def run_producer(rate: int, seconds: float, delay: int, ca_dir: Path) -> Dict[str, float]:
    idle = 90.0
    with collector_at(delay, ca_dir) as collector:
        process = agent(_PRODUCER, collector, None, rate, seconds, idle)
        assert process.stdout is not None
        made = json.loads(process.stdout.readline())
        load_end = time.monotonic()  # within a few ms of the agent's own
        back_to_one = None
        while time.monotonic() - load_end < idle - 1:
            if collector.open_connections() <= 1 and collector.document_count() >= made["made"]:
                back_to_one = time.monotonic() - load_end
                break
            time.sleep(0.1)
        cpu = json.loads(process.stdout.readline())["cpu"]
        process.wait(timeout=60)
        times = arrivals(collector)
        documents = collector.documents()
        peak = collector.most_open_at_once()
    names = {json.loads(d)["base_name"] for d in documents}
    return {"made": made["made"], "delivered": len(documents), "unique": len(names),
            "drained": (times[-1] - load_end) if times else float("nan"),
            "back_to_one": back_to_one, "peak": peak,
            "cpu_per_doc_us": cpu / max(1, len(documents)) * 1e6}


def run_producers(seconds: float, ca_dir: Path) -> None:
    say()
    say(f"Producers at D = 20 ms for {seconds:.0f} s, one `activate`, default cap:")
    say()
    say("| rate | made | delivered | lost | most open | last arrival after the load | "
        "back to one connection after | CPU of the other threads per document |")
    say("| --- | --- | --- | --- | --- | --- | --- | --- |")
    for rate in (200, 1000):
        r = run_producer(rate, seconds, 20, ca_dir)
        back = "not within 89 s" if r["back_to_one"] is None else f"{r['back_to_one']:.1f} s"
        drained = max(0.0, r["drained"])
        say(f"| {rate}/s | {r['made']:,} | {r['delivered']:,} | {r['made'] - r['delivered']:,} "
            f"| {r['peak']} | {drained:.1f} s | {back} | {r['cpu_per_doc_us']:.0f} µs |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true",
                        help="one round, smaller backlogs, 20 s producers")
    parser.add_argument("--only", choices=("throughput", "producers"))
    parser.add_argument("--write", action="store_true",
                        help="put the tables into BENCHMARKS.md's distance section")
    args = parser.parse_args()
    rounds = 1 if args.quick else args.rounds
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="zelk-distance-") as tmp:
        ca_dir = Path(tmp) / "ca"
        if args.only in (None, "throughput"):
            run_throughput(rounds, 0.5 if args.quick else 1.0, ca_dir)
        if args.only in (None, "producers"):
            run_producers(20.0 if args.quick else 60.0, ca_dir)
    if args.write:
        write_section(" ".join(["python bench/collector_distance.py", *sys.argv[1:]]),
                      time.monotonic() - started)
    return 0


def write_section(command: str, elapsed: float) -> None:
    path = ROOT / "BENCHMARKS.md"
    text = path.read_text("utf-8")
    section = "\n".join([
        SECTION_START,
        "## Delivery at a distance",
        "",
        f"Made by `{command.replace(' --write', '')}` in {elapsed:.0f} s on "
        f"{os.cpu_count()} cores ({platform.machine()}), apart from the table above: the "
        "development collector on loopback answers the token and each document D ms late, "
        f"the documents are {DOC_BYTES} bytes. One connection carries one document per round "
        "trip; the workers open more while a backlog waits "
        "([docs/output.md](docs/output.md#connections)). The producers' CPU column counts "
        "the whole run (handshakes, idle polls and 90 s of idling included): at a distance "
        "each answer wakes its worker from a wait of D ms, which costs more than the "
        "loopback exchange of `bench/output_floor.py` (about 20 µs a document there).",
        *REPORT,
        "",
        SECTION_END,
    ])
    if SECTION_START in text:
        before = text[:text.index(SECTION_START)]
        after = text[text.index(SECTION_END) + len(SECTION_END):]
        text = before + section + after
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    path.write_text(text, "utf-8")
    print("wrote the distance section of BENCHMARKS.md", file=sys.stderr)


if __name__ == "__main__":
    raise SystemExit(main())
