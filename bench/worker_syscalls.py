#!/usr/bin/env python3
"""System calls of the output worker per document: `strace -c` on its thread alone.

An agent process queues the documents and calls `activate`, as in
bench/output_floor.py; once its worker has made the first connection,
strace attaches to the worker's thread and counts its system calls until
the native collector has every document. The counts include the replacing
connection (one connect and handshake), which weighs nothing per document
over thousands of them.

    python bench/worker_syscalls.py [--size '1 KB'] [--count N] [--baseline DIR]

--baseline DIR counts another build of zelkagent_core too (a directory put
on PYTHONPATH), after this one. Needs strace (Debian's package of that name)
and what bench/output_floor.py needs.
"""
from __future__ import annotations

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path
from typing import Dict, Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import output_floor  # noqa: E402


def count_calls(tools: Path, cert: Path, key: Path, env: dict, size: int,
                count: int) -> Dict[str, int]:
    """The worker thread's system calls while it sends `count` documents."""
    collector = output_floor.Collector(tools / "floor_collector", cert, key, count)
    agent = subprocess.Popen([sys.executable, "-c", textwrap.dedent(output_floor.AGENT),
                              str(count), str(size), collector.address],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        if agent.stdout.readline().strip() != "ready":
            raise RuntimeError("the agent did not start its worker")
        workers = [t for t in os.listdir(f"/proc/{agent.pid}/task") if int(t) != agent.pid]
        with tempfile.NamedTemporaryFile(mode="r", suffix=".strace") as table:
            tracer = subprocess.Popen(
                ["strace", "-c", "-o", table.name] + [a for t in workers for a in ("-p", t)],
                stderr=subprocess.DEVNULL)
            collector.wait_done()
            tracer.send_signal(signal.SIGINT)
            tracer.wait()
            return parse_table(table.read())
    finally:
        agent.kill()
        agent.wait()
        collector.close()


def parse_table(text: str) -> Dict[str, int]:
    """Calls per system call from strace -c's table."""
    calls: Dict[str, int] = {}
    for line in text.splitlines():
        words = line.split()
        # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(words) >= 5 and words[3].isdigit() and words[-1] != "total":
            calls[words[-1]] = int(words[3])
    return calls


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", choices=list(output_floor.SIZES), default="1 KB")
    parser.add_argument("--count", type=int, help="documents (default: the --quick count of "
                                                  "bench/output_floor.py)")
    parser.add_argument("--baseline", type=Path, help="another build of zelkagent_core")
    args = parser.parse_args()
    if shutil.which("strace") is None:
        print("strace is missing: apt-get install strace", file=sys.stderr)
        return 1
    size, _, quick = output_floor.SIZES[args.size]
    count = args.count or quick
    tools = output_floor.build_floor()
    builds: Dict[str, Optional[Path]] = {"this build": None}
    if args.baseline:
        builds["baseline"] = args.baseline
    with tempfile.TemporaryDirectory() as work:
        work_dir = Path(work)
        domain = os.environ.get("ZELK_COLLECTOR_DOMAIN", output_floor.DEFAULT_DOMAIN)
        cert, key = output_floor.make_server_certificate(work_dir / "ca", domain)
        env = dict(os.environ, SSL_CERT_FILE=str(work_dir / "ca" / "ca.pem"),
                   ZELKAGENT_LEVEL_LOG="0")
        counted = {name: count_calls(tools, cert, key,
                                     dict(env, PYTHONPATH=str(path)) if path else env,
                                     size, count)
                   for name, path in builds.items()}
    names = sorted({call for calls in counted.values() for call in calls},
                   key=lambda call: -max(calls.get(call, 0) for calls in counted.values()))
    print(f"{count:,} documents of {args.size}: calls (per document)")
    print("| System call | " + " | ".join(counted) + " |")
    print("|---|" + "---|" * len(counted))
    for call in names:
        cells = [f"{calls.get(call, 0):,} ({calls.get(call, 0) / count:.2f})"
                 for calls in counted.values()]
        print(f"| {call} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
