"""Processes that exit while the output worker is in any of its states.

Each case runs many short agent processes against one collector, with a
trust store of realistic size (the system's bundle plus the test CA), and
exits spread over the first connection attempt and later. Every exit must
be clean (status 0, no signal), within the exit bound, and where the
collector answers, every document must arrive.
"""
import concurrent.futures
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from collector_harness import COLLECTOR_DOMAIN, DevCollector

TOKEN = "tok-exit-31"
SYSTEM_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
EXIT_BOUND_S = 5.0
# Interpreter start-up and import, on a loaded machine, on top of the bound.
START_SLACK_S = 4.0

# argv: tag, address, delay, transactions, workers, exit kind, imports first,
# document padding. Prints nothing; the exit status says everything.
_SHORT_JOB = """
    import sys
    tag, address, delay, count, workers, how, first, pad = sys.argv[1:9]
    if first == "ssl":
        import hashlib, ssl
        ssl.create_default_context()
        hashlib.sha256(b"x").hexdigest()
    import time
    import zelkagent_core as z
    for index in range(int(count)):
        tid = index + 1
        z.set_transaction(tid, f"{tag}-{index}", "/" + "p" * int(pad))
        z.drop_transaction(tid)
    for _ in range(int(workers)):
        z.activate(sys.argv[9], address)
    time.sleep(float(delay))
    if how == "c-exit":
        import ctypes
        ctypes.CDLL(None).exit(0)
    elif how == "sys-exit":
        sys.exit(0)
"""


def trust_bundle(tmp_path: Path, ca_path: Path) -> Path:
    bundle = tmp_path / "bundle.pem"
    system = SYSTEM_BUNDLE.read_bytes() if SYSTEM_BUNDLE.exists() else b""
    bundle.write_bytes(system + b"\n" + ca_path.read_bytes())
    return bundle


def run_job(env, tag, address, delay, count=3, workers=1, how="return", first="", pad=0):
    started = time.monotonic()
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(_SHORT_JOB), tag, address, str(delay), str(count),
         str(workers), how, first, str(pad), TOKEN],
        env=env, capture_output=True, text=True, timeout=60)
    return result, time.monotonic() - started


def refused_address() -> str:
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{probe.getsockname()[1]}"  # closed again: nothing listens


# mode: the collector's behaviour, or "refused" for a port nobody listens on.
# delivered: whether every document must arrive.
# repeats: how often the row's delays are run. The slow rows (the flush
# waits for a connection that never completes) are run less.
CASES = [
    # (mode, delivered, delays, repeats)
    ("normal", True, [0, 0, 0.02, 0.05, 0.1, 0.2, 0.4, 1.0], 12),
    ("refused", False, [0, 0.02, 0.1, 0.3, 1.0, 2.5], 6),  # backing off, the last one long
    ("no-handshake", False, [0, 0.1, 0.5], 3),  # stuck in the handshake
    ("never-answer", False, [0.1, 0.5], 4),  # waiting for the reply
    ("refuse-token", False, [0, 0.2], 4),  # ended
]
EXITS = ["return", "sys-exit", "c-exit"]


def job_plan():
    """About 200 runs: every delay of every mode, across exits, imports and worker counts."""
    plan = []
    for mode, delivered, delays, repeats in CASES:
        for repeat in range(repeats):
            for index, delay in enumerate(delays):
                n = len(plan)
                plan.append(dict(
                    mode=mode, delivered=delivered, delay=delay,
                    how=EXITS[(index + repeat) % len(EXITS)],
                    first="ssl" if (n % 2) else "",
                    workers=2 if n % 5 == 0 else 1,
                    # Some documents large enough to be mid-write at exit.
                    pad=200_000 if (mode == "never-answer" and repeat % 2) else 0,
                    tag=f"run{n}"))
    return plan


def test_short_processes_exit_cleanly_within_the_bound_in_every_worker_state(tmp_path):
    collectors = {}
    for mode, _, _, _ in CASES:
        if mode == "refused":
            continue
        collectors[mode] = DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", mode=mode,
                                        cert_name=COLLECTOR_DOMAIN).start()
    try:
        ca_path = next(iter(collectors.values())).ca_path
        env = dict(os.environ, SSL_CERT_FILE=str(trust_bundle(tmp_path, ca_path)),
                   ZELKAGENT_LEVEL_LOG="0")
        env.pop("SSL_CERT_DIR", None)
        refused = refused_address()
        plan = job_plan()
        assert len(plan) >= 150

        def run(job):
            address = refused if job["mode"] == "refused" else collectors[job["mode"]].address
            result, took = run_job(env, job["tag"], address, job["delay"], workers=job["workers"],
                                   how=job["how"], first=job["first"], pad=job["pad"])
            return job, result, took

        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            outcomes = list(pool.map(run, plan))

        failures = []
        for job, result, took in outcomes:
            if result.returncode != 0:
                failures.append((job, f"status {result.returncode}", result.stdout[-500:],
                                 result.stderr[-2000:]))
            elif took > job["delay"] + EXIT_BOUND_S + START_SLACK_S:
                failures.append((job, f"took {took:.1f} s"))
        assert failures == []

        received = b"\n".join(collectors["normal"].documents())
        missing = [job["tag"] for job, _, _ in outcomes if job["delivered"]
                   for index in range(3) if f'"{job["tag"]}-{index}"'.encode() not in received]
        assert missing == []
    finally:
        for collector in collectors.values():
            collector.stop()


def test_c_exit_while_other_threads_push_urls(tmp_path):
    # ctypes' exit() runs the C library's exit handlers and the destructors of
    # statics while the other Python threads go on pushing URLs (IDNA ones
    # included): nothing they reach may be torn down under them.
    code = textwrap.dedent("""
        import ctypes, sys, threading, time
        import zelkagent_core as z
        z.activate("t", sys.argv[1])
        # Small ids only: the interpreter caches small ints, so the threads
        # allocate nothing that LeakSanitizer could find in their frames
        # when exit() comes without finalization.
        def push(tid):
            urls = ("http://b\\u00fccher.example/x", "https://xn--nxasmq6b.example:8443/a?b",
                    "http://EXAMPLE.com:80/p")
            while True:
                z.set_transaction(tid, "GET /", "/")
                for node_id, url in enumerate(urls, 1):
                    z.push_current_external(tid, node_id, 1.0, url, "lib", "GET")
                    z.pop_current(tid, node_id, 2.0)
                z.drop_transaction(tid)
        for base in range(1, 5):
            threading.Thread(target=push, args=(base,), daemon=True).start()
        time.sleep(float(sys.argv[2]))
        ctypes.CDLL(None).exit(0)
    """)
    env = dict(os.environ, ZELKAGENT_LEVEL_LOG="0")
    address = refused_address()
    statuses = []
    for run in range(30):
        result = subprocess.run([sys.executable, "-c", code, address, str(0.05 + 0.01 * run)],
                                env=env, capture_output=True, text=True, timeout=60)
        statuses.append(result.returncode)
    assert statuses == [0] * len(statuses)


def test_fork_while_the_worker_reads_the_trust_store(tmp_path):
    # Each parent activates and forks while its worker builds its TLS context
    # (the delays spread the fork over that read); the child activates its
    # own worker and delivers its document, so it can use the TLS library at
    # once, and the parent exits cleanly too.
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN) as collector:
        env = dict(os.environ, SSL_CERT_FILE=str(trust_bundle(tmp_path, collector.ca_path)),
                   ZELKAGENT_LEVEL_LOG="0")
        env.pop("SSL_CERT_DIR", None)
        code = textwrap.dedent("""
            import os, sys, time
            import zelkagent_core as z
            address, tag, delay, token = sys.argv[1:5]
            z.activate(token, address)
            time.sleep(float(delay))
            pid = os.fork()
            if pid == 0:
                z.set_transaction(1, tag, "/")
                z.drop_transaction(1)
                z.activate(token, address)
                sys.exit(0)
            sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        """)

        def run(index):
            return subprocess.run(
                [sys.executable, "-c", code, collector.address, f"child-{index}",
                 str(0.01 * index), TOKEN],
                env=env, capture_output=True, text=True, timeout=120)

        runs = 16
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(run, range(runs)))
        assert [r.returncode for r in results] == [0] * runs, [r.stderr for r in results]
        received = b"\n".join(collector.documents())
        missing = [n for n in range(runs) if f'"child-{n}"'.encode() not in received]
        assert missing == []


# Daemon threads inside module calls when the interpreter exits: CPython
# ends each that takes the GIL back then (pthread_exit), and that must end
# the thread, never the process. argv: address, token, what the threads do.
_DAEMON_JOB = """
    import sys, threading, time
    import zelkagent_core as z
    address, token, call = sys.argv[1:4]
    z.activate(token, address)
    for tid in range(20):
        z.set_transaction(tid, "daemon", "/daemon")
        z.drop_transaction(tid)

    class Id:  # converted by calling back into Python, inside a module call
        def __index__(self):
            time.sleep(0)
            return 7

    def loop():
        while True:
            if call == "flush":
                z.flush(0.001)
            else:
                z.get_transaction(Id())

    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.05)
"""


@pytest.mark.parametrize("call", ["flush", "conversion"])
def test_daemon_threads_inside_a_module_call_at_exit_leave_the_host_alone(call):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # Its stack poisoning does not follow the unwind of a thread ended by
        # pthread_exit: it reports the next frames' locals as overflowed.
        pytest.skip("AddressSanitizer misreads the stacks of threads CPython ends")
    env = dict(os.environ, ZELKAGENT_LEVEL_LOG="0")

    def run(_):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(_DAEMON_JOB), refused_address(), TOKEN, call],
            env=env, capture_output=True, text=True, timeout=60)

    runs = 24  # before the unwind could pass, about 6 in 20 flushing runs aborted
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(run, range(runs)))
    assert [r.returncode for r in results] == [0] * runs, {r.stderr for r in results}
