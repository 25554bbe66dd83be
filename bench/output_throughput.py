#!/usr/bin/env python3
"""Throughput of the output worker to the development collector on loopback.

Queues N documents of about 1 KB in an agent process, activates the output
with one connection (ZELKAGENT_MAX_CONNECTIONS=1), and times the documents'
arrival at a development collector in this process.
The worker's first connection is replaced after 10 s before any document
goes out; the rate counts from the first document to the last.

Prints documents per second and the worker thread's CPU time per document
(from /proc/<pid>/task/<tid>/schedstat in nanoseconds, or from its stat at the
kernel's tick resolution where schedstat is missing).

    python bench/output_throughput.py [--documents 20000] [--size 1024]

Needs zelkagent_core installed in the running interpreter.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))

from dev_collector import DEFAULT_DOMAIN, DevCollector  # noqa: E402

AGENT = """
    import os, sys, time
    import zelkagent_core as z

    count, size, address = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    # Pad the path so that each document is `size` bytes.
    z.set_transaction(1, "bench", "")
    base = len(z.dump_transaction(1).encode())
    z.drop_transaction(1)
    for i in range(count):
        tid = 10 + i
        z.set_transaction(tid, "bench", "/" + "p" * max(0, size - base - 1 - len(str(i))) + str(i))
        z.drop_transaction(tid)
    before = set(os.listdir("/proc/self/task"))
    print("activated", z.activate("bench-token", address), flush=True)
    time.sleep(0.2)
    started = set(os.listdir("/proc/self/task")) - before
    sys.stdin.readline()  # the parent has every document

    def ran_ns(task):
        with open(f"/proc/self/task/{task}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    # activate starts the SIGTERM watch too: the worker is the one that ran.
    worker = max(started, key=ran_ns)
    try:
        with open(f"/proc/self/task/{worker}/schedstat") as schedstat:
            cpu = int(schedstat.read().split()[0]) / 1e9  # ns on the CPU
    except OSError:
        with open(f"/proc/self/task/{worker}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime
    print("worker_cpu_s", cpu, flush=True)
"""


def measure(documents: int, size: int) -> Optional[dict]:
    """Sends `documents` documents of about `size` bytes; None when they did not all arrive."""
    with tempfile.TemporaryDirectory() as workdir:
        collector = DevCollector(token="bench-token", ca_dir=Path(workdir) / "ca",
                                 cert_name=os.environ.get("ZELK_COLLECTOR_DOMAIN", DEFAULT_DOMAIN))
        with collector:
            # One worker and its connection: a backlog this size would open extra ones.
            env = dict(os.environ, SSL_CERT_FILE=str(collector.ca_path), ZELKAGENT_LEVEL_LOG="0",
                       ZELKAGENT_MAX_CONNECTIONS="1")
            agent = subprocess.Popen(
                [sys.executable, "-c", textwrap.dedent(AGENT), str(documents),
                 str(size), collector.address],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
            try:
                assert agent.stdout.readline().strip() == "activated True"
                cpu_before = resource.getrusage(resource.RUSAGE_SELF)
                if not collector.wait_until(lambda c: c.document_count() >= documents,
                                            timeout=30 + documents / 100):
                    print("timed out: the collector has", collector.document_count(), "documents")
                    return None
                cpu_after = resource.getrusage(resource.RUSAGE_SELF)
                agent.stdin.write("report\n")
                agent.stdin.flush()
                worker_cpu = float(agent.stdout.readline().split()[1])
            finally:
                agent.kill()
                agent.wait()
            times = [t for c in collector.connections() for t in c.document_times]
            sizes = [len(d) for d in collector.documents()]

    elapsed = max(times) - min(times)
    collector_cpu = (cpu_after.ru_utime + cpu_after.ru_stime) - (cpu_before.ru_utime +
                                                                  cpu_before.ru_stime)
    return {
        "documents": documents,
        "document_bytes": round(sum(sizes) / len(sizes)),
        "seconds_first_to_last": round(elapsed, 3),
        "documents_per_second": round((documents - 1) / elapsed),
        "worker_cpu_seconds": worker_cpu,
        "worker_cpu_us_per_document": round(worker_cpu / documents * 1e6, 1),
        "collector_process_cpu_seconds": round(collector_cpu, 2),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--documents", type=int, default=20000)
    parser.add_argument("--size", type=int, default=1024)
    args = parser.parse_args()
    result = measure(args.documents, args.size)
    if result is None:
        return 1
    print(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
