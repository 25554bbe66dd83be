#!/usr/bin/env python3
"""The output worker against a floor: the least a client does for one exchange per document.

Both send the same documents, one exchange each (the document and CR LF,
then one answer read), over one TLS connection on loopback to the native
collector in bench/floor (so that the collector is not what limits either),
and both are measured the same way: the CPU time of the sending thread per
document, one connection's handshake included, and documents per second
between the first and the last document's arrival at the collector.

* worker: an agent process queues the documents, calls `activate`, and
  reads its worker thread's schedstat once the first connection is made and
  again when the collector has them all, so the replacing connection (made
  10 s after the first, before any document goes out) is the one counted.
  For the exchanges alone, the first connection's CPU time stands in for
  the replacing one's.
* floor: bench/floor/floor_client.cpp, from before it connects to the last
  answer, from CLOCK_THREAD_CPUTIME_ID.

The cases run interleaved, in an order shuffled each round; the figures are
the minimum and the median over the rounds, and the ratio is worker / floor.

    python bench/output_floor.py [--rounds 3] [--quick] [--size '100 KB'] [--baseline DIR]

Needs zelkagent_core installed in the running interpreter, cmake and
OpenSSL's headers (it builds bench/floor into build/floor).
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
from typing import Dict, List, Optional

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tools"))

from dev_collector import DEFAULT_DOMAIN, make_server_certificate  # noqa: E402

TOKEN = "bench-token"
# label: (document bytes, documents per run, documents per run with --quick)
# The 100 KB runs stay under the queue's 64 MiB bound, past which it would drop documents.
SIZES = {"1 KB": (1024, 20_000, 5000), "100 KB": (102_400, 600, 300),
         # bench/served.py's request: its document is about this size.
         "2.5 KB": (2_500, 20_000, 5000)}

# Makes the documents the worker sends; the floor sends the first of them.
DOCUMENTS = """
    import zelkagent_core as z

    def make_documents(count, size):
        z.set_transaction(1, "bench", "")
        base = len(z.dump_transaction(1).encode())
        z.drop_transaction(1)
        for i in range(count):
            tid = 10 + i
            z.set_transaction(tid, "bench",
                              "/" + "p" * max(0, size - base - 1 - len(str(i))) + str(i))
            yield tid
"""

AGENT = DOCUMENTS + """
    import os, sys, time
    count, size, address = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    for tid in make_documents(count, size):
        z.drop_transaction(tid)

    def cpu_ns(task):
        with open(f"/proc/self/task/{task}/schedstat") as schedstat:
            return int(schedstat.read().split()[0])

    before = set(os.listdir("/proc/self/task"))
    assert z.activate("bench-token", address)
    time.sleep(2)  # the first connection is made; the worker waits 10 s to replace it
    # activate starts the SIGTERM watch too: the worker is the new thread that
    # has run most (it made the connection).
    worker = max(set(os.listdir("/proc/self/task")) - before, key=cpu_ns)
    start = cpu_ns(worker)  # about what one connection costs the worker
    print("ready", flush=True)
    sys.stdin.readline()  # the collector has every document
    print("worker_cpu_ns", cpu_ns(worker) - start, start, flush=True)
"""

FIRST_DOCUMENT = DOCUMENTS + """
    import sys
    tid = next(make_documents(1, int(sys.argv[1])))
    sys.stdout.write(z.dump_transaction(tid))
"""


def build_floor() -> Path:
    """Builds the floor client and the native collector; returns their directory."""
    build = ROOT / "build" / "floor"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DZELK_BUILD_BENCH=ON",
                    "-DZELK_BUILD_MODULE=OFF", "-DZELK_BUILD_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j2", "--target", "floor_client",
                    "floor_collector"], check=True, stdout=subprocess.DEVNULL)
    return build / "bench"


class Collector:
    """The native collector, expecting `documents` documents on each connection."""

    def __init__(self, binary: Path, cert: Path, key: Path, documents: int):
        self.process = subprocess.Popen([str(binary), str(cert), str(key), str(documents)],
                                        stdout=subprocess.PIPE, text=True)
        self.address = "127.0.0.1:" + self.process.stdout.readline().split()[1]

    def wait_done(self) -> Dict[str, int]:
        words = self.process.stdout.readline().split()
        if not words or words[0] != "done":
            raise RuntimeError("the collector did not receive every document")
        return {"document_bytes": int(words[1]), "first_to_last_ns": int(words[2])}

    def close(self) -> None:
        self.process.kill()
        self.process.wait()


def run_worker(tools: Path, cert: Path, key: Path, env: dict, size: int, count: int) -> dict:
    collector = Collector(tools / "floor_collector", cert, key, count)
    try:
        # One connection, as the floor: a backlog this size would open extra ones, and the
        # collector counts the documents of each connection apart.
        agent = subprocess.Popen([sys.executable, "-c", textwrap.dedent(AGENT), str(count),
                                  str(size), collector.address],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 env=dict(env, ZELKAGENT_MAX_CONNECTIONS="1"))
        try:
            if agent.stdout.readline().strip() != "ready":
                raise RuntimeError("the agent did not start its worker")
            arrived = collector.wait_done()
            agent.stdin.write("report\n")
            agent.stdin.flush()
            _, cpu_ns, connection_ns = agent.stdout.readline().split()
        finally:
            agent.kill()
            agent.wait()
    finally:
        collector.close()
    # The exchanges alone: less the replacing connection, taken to cost what
    # the first one did (an estimate; the floor measures its own directly).
    return {"cpu_us": int(cpu_ns) / count / 1e3,
            "exchange_cpu_us": (int(cpu_ns) - int(connection_ns)) / count / 1e3,
            **rate(arrived, count)}


def run_floor(tools: Path, cert: Path, key: Path, env: dict, document: Path, count: int) -> dict:
    collector = Collector(tools / "floor_collector", cert, key, count)
    try:
        host, port = collector.address.split(":")
        done = subprocess.run([str(tools / "floor_client"), host, port,
                               os.environ.get("ZELK_COLLECTOR_DOMAIN", DEFAULT_DOMAIN), TOKEN,
                               str(document), str(count)],
                              env=env, capture_output=True, text=True, check=True)
        arrived = collector.wait_done()
    finally:
        collector.close()
    figures = json.loads(done.stdout)
    return {"cpu_us": figures["cpu_ns"] / count / 1e3,
            "exchange_cpu_us": figures["exchange_cpu_ns"] / count / 1e3, **rate(arrived, count)}


def rate(arrived: Dict[str, int], count: int) -> dict:
    return {"document_bytes": arrived["document_bytes"],
            "documents_per_second": (count - 1) / (arrived["first_to_last_ns"] / 1e9)}


def measure(rounds: int, quick: bool, labels: List[str], baseline: Optional[Path] = None) -> dict:
    tools = build_floor()
    who_runs = ("worker", "floor") + (("baseline",) if baseline else ())
    results: Dict[str, Dict[str, List[dict]]] = {label: {who: [] for who in who_runs}
                                                 for label in labels}
    with tempfile.TemporaryDirectory() as work:
        work_dir = Path(work)
        domain = os.environ.get("ZELK_COLLECTOR_DOMAIN", DEFAULT_DOMAIN)
        cert, key = make_server_certificate(work_dir / "ca", domain)
        env = dict(os.environ, SSL_CERT_FILE=str(work_dir / "ca" / "ca.pem"),
                   ZELKAGENT_LEVEL_LOG="0")
        documents = {}
        for label in labels:
            size = SIZES[label][0]
            documents[label] = work_dir / f"document-{size}.json"
            documents[label].write_bytes(subprocess.run(
                [sys.executable, "-c", textwrap.dedent(FIRST_DOCUMENT), str(size)],
                env=env, capture_output=True, check=True).stdout)
        cases = [(label, who) for label in labels for who in who_runs]
        order = random.Random(20261216)
        for _ in range(rounds):
            order.shuffle(cases)
            for label, who in cases:
                size, full, short = SIZES[label]
                count = short if quick else full
                if who == "worker":
                    figures = run_worker(tools, cert, key, env, size, count)
                elif who == "baseline":
                    figures = run_worker(tools, cert, key, dict(env, PYTHONPATH=str(baseline)),
                                         size, count)
                else:
                    figures = run_floor(tools, cert, key, env, documents[label], count)
                results[label][who].append(figures)
    return {label: {who: summarize(runs) for who, runs in by_who.items()}
            for label, by_who in results.items()}


def summarize(runs: List[dict]) -> dict:
    return {key: {"min": min(r[key] for r in runs), "max": max(r[key] for r in runs),
                  "median": statistics.median(r[key] for r in runs), "rounds": len(runs)}
            for key in runs[0]}


def report(result: dict) -> str:
    lines = ["| Documents | CPU µs/doc | Worker | Floor | Ratio (minima) | Ratio (medians) |",
             "|" + "---|" * 6]
    for label, r in result.items():
        w, f = r["worker"], r["floor"]
        name = f"{label} ({w['document_bytes']['min']:,} B)"
        for key, what in (("cpu_us", "one handshake included"),
                          ("exchange_cpu_us", "exchanges alone")):
            lines.append(f"| {name} | {what} | {w[key]['min']:,.1f} | {f[key]['min']:,.1f} | "
                         f"{w[key]['min'] / f[key]['min']:.2f} | "
                         f"{w[key]['median'] / f[key]['median']:.2f} |")
        rates = w["documents_per_second"], f["documents_per_second"]
        lines.append(f"| {name} | documents/s (median) | {rates[0]['median']:,.0f} | "
                     f"{rates[1]['median']:,.0f} | {rates[0]['min'] / rates[1]['min']:.2f} | "
                     f"{rates[0]['median'] / rates[1]['median']:.2f} |")
    return "\n".join(lines)


def report_baseline(result: dict) -> str:
    lines = ["| Documents | CPU µs/doc, exchanges alone | This build | Baseline | "
             "This build / floor (minima) | Baseline / floor (minima) |", "|" + "---|" * 6]
    for label, r in result.items():
        w, b, f = (r[who]["exchange_cpu_us"] for who in ("worker", "baseline", "floor"))
        lines.append(f"| {label} | min / median | {w['min']:,.1f} / {w['median']:,.1f} | "
                     f"{b['min']:,.1f} / {b['median']:,.1f} | {w['min'] / f['min']:.2f} | "
                     f"{b['min'] / f['min']:.2f} |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="fewer documents per run")
    parser.add_argument("--json", action="store_true", help="print every figure as JSON too")
    parser.add_argument("--size", action="append", choices=list(SIZES),
                        help="only these document sizes (default: all)")
    parser.add_argument("--baseline", type=Path,
                        help="a directory holding another build of zelkagent_core, run as a "
                             "third case (before and after a change, in one run)")
    args = parser.parse_args()
    started = time.monotonic()
    result = measure(args.rounds, args.quick, args.size or list(SIZES), args.baseline)
    print(report(result))
    if args.baseline:
        print(report_baseline(result))
    if args.json:
        print(json.dumps(result, indent=1))
    print(f"{args.rounds} rounds in {time.monotonic() - started:.0f} s; CPU figures are minima "
          "over the rounds, documents per second medians", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
