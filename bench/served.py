#!/usr/bin/env python3
"""Whole requests in real servers: no agent, this module, the OpenTelemetry SDK and ddtrace.

The route of bench/served_app.py under gunicorn (sync, and gthread with four
threads) and under uvicorn (Starlette), the server pinned to one core
(taskset), wrk on two others (`-t2 -c8`). Each round runs every server with
every agent once, in an order shuffled each round. This module's documents
go over TLS to tools/dev_collector.py on loopback, and the collector's count
is checked against the requests served; the peers export to
bench/served_sink.py (OTLP/HTTP, or ddtrace's agent API), which answers.

Per run: requests/s and p50/p99 (wrk), and the serving process's CPU per
request by thread from /proc/<pid>/task/*/schedstat and stat: the serving
threads (the main thread, and gthread's pool) apart from the output threads
(every other thread: the module's worker and its helpers, the peers'
exporters), with the serving threads' context switches per request. Figures
are medians over the rounds; "+µs" is the wall time per request against no
agent, 1e6/rps - 1e6/rps(no agent), from the medians.

Run it through bench/served.sh, which installs wrk and makes the virtualenv:

    bash bench/served.sh [--rounds 3] [--duration 20] [--only SERVER ...] [--agents ...]
"""
from __future__ import annotations

import argparse
import json
import os
import random
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from typing import Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BIN = os.path.dirname(sys.executable)
TOKEN = "served-bench-token"
PATH = "/api/users/7/orders"

SERVERS = {
    "gunicorn sync": ("wsgi", ["gunicorn", "-w", "1", "-k", "sync"]),
    "gunicorn gthread x4": ("wsgi", ["gunicorn", "-w", "1", "-k", "gthread", "--threads", "4"]),
    "uvicorn + Starlette": ("asgi", ["uvicorn"]),
}
AGENTS = ("none", "zelk", "otel", "ddtrace", "zelk-off")
AGENT_NAMES = {"none": "no agent", "zelk": "this module", "otel": "OpenTelemetry SDK",
               "ddtrace": "ddtrace", "zelk-off": "this module, not activated"}
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url: str, timeout: float = 2.0) -> bytes:
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read()


# --- /proc ---------------------------------------------------------------------------------------


def task_stats(pid: int) -> Dict[int, Dict[str, float]]:
    """Each thread's CPU and run-queue wait (ns, from schedstat), user and system ticks, and
    context switches."""
    out: Dict[int, Dict[str, float]] = {}
    base = f"/proc/{pid}/task"
    for name in os.listdir(base):
        try:
            with open(f"{base}/{name}/schedstat") as f:
                cpu_ns, queued_ns = (int(x) for x in f.read().split()[:2])
            with open(f"{base}/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"{base}/{name}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except (OSError, ValueError):
            continue  # ended between the listing and the read
        out[int(name)] = {
            "cpu_ns": cpu_ns, "queued_ns": queued_ns, "user": int(fields[11]), "system": int(fields[12]),
            "voluntary": int(status["voluntary_ctxt_switches"]),
            "involuntary": int(status["nonvoluntary_ctxt_switches"]),
        }
    return out


def children(pid: int) -> List[int]:
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


# --- wrk -----------------------------------------------------------------------------------------

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def run_wrk(url: str, duration: float, cores: str) -> Dict[str, float]:
    out = subprocess.run(["taskset", "-c", cores, "wrk", "-t2", "-c8", f"-d{duration:g}s",
                          "--latency", url], capture_output=True, text=True, check=True).stdout
    if "Non-2xx" in out:
        raise SystemExit(f"the server answered errors:\n{out}")
    result = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
              "requests": int(re.search(r"(\d+) requests in", out).group(1))}
    for pct in ("50", "99"):
        value, unit = re.search(rf"\s{pct}%\s+([\d.]+)(us|ms|s)\b", out).groups()
        result[f"p{pct}_ms"] = float(value) * _UNITS[unit]
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    result["socket_errors"] = sum(int(x) for x in errors.groups()) if errors else 0
    return result


# --- one run -------------------------------------------------------------------------------------


class Services:
    """The peers' sink, shared by every run; a fresh collector for each run of this module."""

    def __init__(self, work: str, cores: str) -> None:
        self.work, self.cores = work, cores
        self.sink = subprocess.Popen(["taskset", "-c", cores, sys.executable,
                                      os.path.join(HERE, "served_sink.py")],
                                     stdout=subprocess.PIPE, text=True)
        self.sink_address = self.sink.stdout.readline().split()[-1]

    def sink_counts(self) -> Dict[str, Dict[str, int]]:
        return json.loads(get(f"http://{self.sink_address}/_counts"))

    def collector(self, out: str) -> Tuple[subprocess.Popen, str, str]:
        proc = subprocess.Popen(
            ["taskset", "-c", self.cores, sys.executable,
             os.path.join(ROOT, "tools", "dev_collector.py"), "--out", out,
             "--ca-dir", os.path.join(self.work, "ca")],
            stdout=subprocess.PIPE, text=True, env=dict(os.environ, ZELK_COLLECTOR_TOKEN=TOKEN))
        words = proc.stdout.readline().split()
        return proc, words[2], words[3].split("=", 1)[1]

    def close(self) -> None:
        self.sink.terminate()
        self.sink.wait()


_counted: Dict[str, Tuple[int, int]] = {}  # path -> (bytes read so far, lines in them)


def lines_in(path: str) -> int:
    """The lines of a file the collector appends to, reading only what came since the last look.

    Reading the whole file at each look (every 50 ms, over 100 MB at the end
    of a run) kept a core busy while the output threads were being counted.
    """
    offset, lines = _counted.get(path, (0, 0))
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            more = f.read()
    except FileNotFoundError:
        return 0
    _counted[path] = (offset + len(more), lines + more.count(b"\n"))
    return lines + more.count(b"\n")


def wait_for_documents(path: str, served: int, log_path: str) -> int:
    """Waits until every request served so far has its document at the collector."""
    deadline = time.monotonic() + 120
    count = lines_in(path)
    while count < served and time.monotonic() < deadline:
        time.sleep(0.05)
        count = lines_in(path)
    # wrk does not count the requests in flight when it stops (at most 8 a run).
    if not served <= count <= served + 16:
        raise SystemExit(f"the collector has {count} documents for {served} requests "
                         f"(see {log_path})")
    return count


def output_worker(threads: dict, before: dict, drained: dict) -> Optional[int]:
    """The module's output worker: of the threads activate started, the one that ran most."""
    started = threads.get("module") or []
    ran = {tid: drained.get(tid, {}).get("cpu_ns", 0) - before.get(tid, {}).get("cpu_ns", 0)
           for tid in started}
    return max(ran, key=ran.get) if ran else None


def classify(pid: int, tid: int, threads: dict, server: str, worker: Optional[int]) -> str:
    """serving: the main thread and gthread's pool; worker: the module's output worker; output: the rest."""
    if tid == pid:
        return "serving"
    name = threads["python"].get(str(tid))
    if name is not None and name.startswith("ThreadPoolExecutor") and "gthread" in server:
        return "serving"
    if tid == worker:
        return "worker"
    return "output"


def one_run(server: str, agent: str, services: Services, args: argparse.Namespace,
            log_dir: str) -> dict:
    kind, command = SERVERS[server]
    port = free_port()
    env = dict(os.environ, SERVED_AGENT=agent, SERVED_KIND=kind, SERVED_TOKEN=TOKEN,
               SERVED_SINK=services.sink_address, ZELKAGENT_LEVEL_LOG="0",
               PYTHONDONTWRITEBYTECODE="1")
    # The peers send only traces: no telemetry, remote configuration or profiling.
    env.update(DD_TRACE_AGENT_URL=f"http://{services.sink_address}",
               DD_INSTRUMENTATION_TELEMETRY_ENABLED="false", DD_REMOTE_CONFIGURATION_ENABLED="false",
               DD_TRACE_STARTUP_LOGS="false", DD_SERVICE="served", DD_CRASHTRACKING_ENABLED="false",
               OTEL_SERVICE_NAME="served")
    collector = None
    docs_path = os.path.join(log_dir, f"docs-{port}.jsonl")
    if agent == "zelk":
        collector, address, ca = services.collector(docs_path)
        env.update(SERVED_COLLECTOR=address, SSL_CERT_FILE=ca)
    if command[0] == "gunicorn":
        argv = [os.path.join(BIN, "gunicorn"), *command[1:], "-b", f"127.0.0.1:{port}",
                "--chdir", HERE, "--log-level", "warning", "served_app:wsgi_app"]
    else:
        argv = [os.path.join(BIN, "uvicorn"), "served_app:asgi_app", "--app-dir", HERE,
                "--host", "127.0.0.1", "--port", str(port), "--no-access-log", "--loop", "uvloop",
                "--http", "httptools", "--log-level", "warning"]
    log_path = os.path.join(log_dir, f"{server.split()[0]}-{agent}-{port}.log")
    log = open(log_path, "w")
    proc = subprocess.Popen(["taskset", "-c", args.core, *argv], env=env, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True)
    base = f"http://127.0.0.1:{port}"
    try:
        probes = 0
        deadline = time.monotonic() + 60
        while True:
            try:
                get(base + PATH)
                probes += 1
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"{server} with {agent} did not start: see {log_path}")
                time.sleep(0.1)
        pid = children(proc.pid)[0] if command[0] == "gunicorn" else proc.pid
        if agent == "zelk":
            # The worker replaces its first connection 10 s after activate before it sends
            # anything: measure once the probe's document has arrived.
            deadline = time.monotonic() + 40
            while lines_in(docs_path) < probes:
                if time.monotonic() > deadline:
                    raise SystemExit(f"{server}: no document arrived (see {log_path})")
                time.sleep(0.2)
        if agent == "zelk" and (args.worker_core or args.worker_batch):
            module = json.loads(get(base + "/_threads"))["module"]
            # Before any load, the worker is the one that has made the connection.
            stats = task_stats(pid)
            worker = max(module, key=lambda t: stats.get(t, {}).get("cpu_ns", 0))
            if args.worker_core:  # an experiment: the module's worker off the server's core
                subprocess.run(["taskset", "-p", "-c", args.worker_core, str(worker)], check=True,
                               capture_output=True)
            if args.worker_batch:  # an experiment: a worker that never pre-empts on waking
                subprocess.run(["chrt", "-b", "-p", "0", str(worker)], check=True,
                               capture_output=True)
        warm = run_wrk(base + PATH, args.warmup, args.load_cores)
        served = probes + warm["requests"]
        if agent == "zelk":
            wait_for_documents(docs_path, served, log_path)
        else:
            time.sleep(1)  # the peers' exporters send what the warm-up left
        sink_before = services.sink_counts()
        before = task_stats(pid)
        measured = run_wrk(base + PATH, args.duration, args.load_cores)
        after = task_stats(pid)
        requests = measured["requests"]
        served += requests
        # The output threads are counted until what the run queued has gone out.
        if agent == "zelk":
            count = wait_for_documents(docs_path, served, log_path)
        else:
            time.sleep(1)
        drained = task_stats(pid)
        threads = json.loads(get(base + "/_threads"))
        result = dict(measured)
        groups: Dict[str, Dict[str, float]] = {}
        worker = output_worker(threads, before, drained)
        for tid, now in after.items():
            role = classify(pid, tid, threads, server, worker)
            if role != "serving":
                now = drained.get(tid, now)
            then = before.get(tid, {k: 0 for k in now})
            group = groups.setdefault(role, {k: 0.0 for k in now})
            for k in now:
                group[k] += now[k] - then[k]
            group["ran"] = group.get("ran", 0) + (now["cpu_ns"] > then["cpu_ns"])
        for name, g in groups.items():
            result[f"{name}_cpu_us"] = g["cpu_ns"] / 1e3 / requests
            result[f"{name}_user_us"] = g["user"] / CLK_TCK * 1e6 / requests
            result[f"{name}_system_us"] = g["system"] / CLK_TCK * 1e6 / requests
            result[f"{name}_voluntary"] = g["voluntary"] / requests
            result[f"{name}_involuntary"] = g["involuntary"] / requests
            result[f"{name}_queued_us"] = g["queued_ns"] / 1e3 / requests
            result[f"{name}_threads_ran"] = g["ran"]
        result.setdefault("worker_cpu_us", 0.0)
        result.setdefault("output_cpu_us", 0.0)
        result["threads"] = len(after)
        if agent == "zelk":
            result["documents"] = count
            result["requests_served"] = served
        elif agent in ("otel", "ddtrace"):
            after_sink = services.sink_counts()
            result["sink_requests"] = sum(v["requests"] for v in after_sink.values()) - sum(
                v["requests"] for v in sink_before.values())
        return result
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        log.close()
        if collector is not None:
            collector.terminate()
            collector.wait()
        with open(log_path) as f:
            text = f.read()
        if "[WARN]" in text or "[ERROR]" in text or "Traceback" in text:
            sys.stderr.write(f"{server} with {agent} logged:\n{text[-3000:]}\n")


# --- the table -----------------------------------------------------------------------------------


def med(runs: List[dict], key: str) -> float:
    return statistics.median(r.get(key, 0.0) for r in runs)


def table(results: Dict[str, Dict[str, List[dict]]], agents: List[str]) -> str:
    lines = ["| server | " + " | ".join(AGENT_NAMES[a] for a in agents) + " |",
             "| --- |" + " --- |" * len(agents)]
    for server, by_agent in results.items():
        none = by_agent.get("none")
        base_us = 1e6 / med(none, "rps") if none else None
        cells = []
        for agent in agents:
            runs = by_agent.get(agent)
            if not runs:
                cells.append("—")
                continue
            rps = med(runs, "rps")
            cell = f"{rps:,.0f}"
            if base_us is not None and agent != "none":
                cell += f" ({1e6 / rps - base_us:+,.0f} µs, {rps / med(none, 'rps'):.0%})"
            cells.append(cell)
        lines.append(f"| {server}: requests/s | " + " | ".join(cells) + " |")
        lines.append(f"| {server}: p50 / p99 ms | " + " | ".join(
            f"{med(by_agent[a], 'p50_ms'):.2f} / {med(by_agent[a], 'p99_ms'):.2f}"
            if by_agent.get(a) else "—" for a in agents) + " |")
        cells = []
        for agent in agents:
            runs = by_agent.get(agent)
            if not runs:
                cells.append("—")
                continue
            serving = med(runs, "serving_cpu_us")
            cell = f"{serving:.1f}"
            if none and agent != "none":
                cell += f" ({serving - med(none, 'serving_cpu_us'):+.1f})"
            cell += f" / {med(runs, 'worker_cpu_us') + med(runs, 'output_cpu_us'):.1f}"
            cells.append(cell)
        lines.append(f"| {server}: CPU µs a request, serving (added) / output | "
                     + " | ".join(cells) + " |")
        lines.append(f"| {server}: serving thread pre-empted a request (involuntary) | " + " | ".join(
            f"{med(by_agent[a], 'serving_involuntary'):.3f}" if by_agent.get(a) else "—"
            for a in agents) + " |")
    return "\n".join(lines)


def delivery_lines(results: Dict[str, Dict[str, List[dict]]]) -> str:
    out = []
    for server, by_agent in results.items():
        runs = by_agent.get("zelk")
        if not runs:
            continue
        out.append(
            f"- {server}: output worker {med(runs, 'worker_cpu_us'):.1f} µs CPU a document "
            f"(user {med(runs, 'worker_user_us'):.1f}, system {med(runs, 'worker_system_us'):.1f}; "
            f"{med(runs, 'worker_voluntary'):.2f} voluntary / {med(runs, 'worker_involuntary'):.2f} "
            f"involuntary switches, {med(runs, 'worker_queued_us'):.0f} µs waiting to run, a "
            f"document); the module's other threads {med(runs, 'output_cpu_us'):.2f} µs "
            f"({med(runs, 'output_threads_ran'):.0f} of them ran); documents at the collector "
            + ", ".join(f"{r['documents']}/{r['requests_served']}" for r in runs))
    return "\n".join(out)


SECTION = "## Whole requests in real servers"
NOTES = """\
What the columns are: bench/served.py's docstring. *+µs* is the wall time a request adds
against no agent, from the medians of requests/s, with every thread of the server on one core
(so the output threads' CPU is in it too); the percentage is the share of the no-agent
requests/s kept. *Serving* is the CPU of the threads that serve requests (the main thread;
gthread's pool too), *output* that of every other thread of the process (this module's worker
and helpers, the peers' exporters), counted until what the run queued has been delivered;
*pre-empted* counts the serving threads' involuntary context switches. Documents at the
collector are checked against the requests served in every run of this module."""


def write_section(text: str, arguments: str, measured_now: bool = True) -> None:
    """Puts this run's table into BENCHMARKS.md, in place of the section's last one."""
    arguments = " ".join(a for a in arguments.split() if a != "--write")
    path = os.path.join(ROOT, "BENCHMARKS.md")
    with open(path) as f:
        current = f.read()
    head = current.split(SECTION, 1)[0].rstrip("\n")
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, text=True,
                            capture_output=True).stdout.strip() or "?"
    with open("/proc/loadavg") as f:
        load = ", ".join(f.read().split()[:3])
    made = f"Made by `bash bench/served.sh {arguments}` at {commit}"
    made += f"; load average when it ended: {load}." if measured_now else " (the table of that run)."
    section = f"{SECTION}\n\n{made}\n\n{text}\n\n{NOTES}\n"
    with open(path, "w") as f:
        f.write(head + "\n\n" + section)
    print("wrote BENCHMARKS.md's section", SECTION, file=sys.stderr)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--duration", type=float, default=20, help="seconds of wrk a run")
    parser.add_argument("--warmup", type=float, default=2, help="seconds of wrk before each run")
    parser.add_argument("--only", nargs="*", choices=list(SERVERS), default=list(SERVERS))
    parser.add_argument("--agents", nargs="*", choices=AGENTS, default=list(AGENTS[:4]))
    parser.add_argument("--core", default="2", help="the core the server runs on")
    parser.add_argument("--load-cores", default="3,4", help="wrk's cores")
    parser.add_argument("--service-cores", default="5,6", help="the collector's and sink's cores")
    parser.add_argument("--worker-core", default=None,
                        help="an experiment: move this module's output worker to this core")
    parser.add_argument("--worker-batch", action="store_true",
                        help="an experiment: run this module's output worker as SCHED_BATCH")
    parser.add_argument("--result", help="write every run's figures as JSON to this file")
    parser.add_argument("--table-from", metavar="JSON",
                        help="run nothing: the table of an earlier run's --result file")
    parser.add_argument("--write", action="store_true",
                        help=f"also rewrite BENCHMARKS.md's section {SECTION!r} from this run")
    args = parser.parse_args()

    if args.table_from:
        with open(args.table_from) as f:
            saved = json.load(f)
        text = "\n\n".join([
            table(saved, args.agents), delivery_lines(saved),
            f"{args.rounds} rounds of {args.duration:g} s a run, medians; server on core "
            f"{args.core}, wrk on {args.load_cores}, collector and sink on {args.service_cores}."])
        print(text)
        if args.write:
            argv = sys.argv[1:]
            at = argv.index("--table-from")
            write_section(text, " ".join(argv[:at] + argv[at + 2:]), measured_now=False)
        return 0
    cases = [(s, a) for s in args.only for a in args.agents]
    results: Dict[str, Dict[str, List[dict]]] = {s: {} for s in args.only}
    order = random.Random(20270103)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="zelk-served-") as work:
        services = Services(work, args.service_cores)
        try:
            for round_no in range(args.rounds):
                order.shuffle(cases)
                for server, agent in cases:
                    r = one_run(server, agent, services, args, work)
                    results[server].setdefault(agent, []).append(r)
                    print(f"  round {round_no + 1}: {server}, {AGENT_NAMES[agent]}: "
                          f"{r['rps']:,.0f} requests/s, p99 {r['p99_ms']:.2f} ms, serving "
                          f"{r['serving_cpu_us']:.1f} µs, output "
                          f"{r['worker_cpu_us'] + r['output_cpu_us']:.1f} µs a request",
                          file=sys.stderr, flush=True)
        finally:
            services.close()
    text = "\n\n".join([
        table(results, args.agents), delivery_lines(results),
        f"{args.rounds} rounds of {args.duration:g} s a run, medians, in "
        f"{time.monotonic() - started:.0f} s; server on core {args.core}, wrk on "
        f"{args.load_cores}, collector and sink on {args.service_cores}."])
    print(text)
    if args.write:
        write_section(text, " ".join(sys.argv[1:]))
    if args.result:
        with open(args.result, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
