"""The account of lost documents: the numbers in the loss lines and the
documents the collector answered add up to every document queued.

Each case runs one agent process: it queues documents, flushes or exits,
and the test sums the counts of its loss lines (the bound's, the second
failed exchange's, memory's and the exit's) against what the collector
acknowledged.
"""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

from collector_harness import COLLECTOR_DOMAIN, DevCollector
from test_exit import refused_address

TOKEN = "tok-losses-8"

# argv: address, documents, path bytes, then how it ends: "exit" at once,
# "late-exit" with two more documents queued by an exit callback of its own,
# "flush" until nothing is left (a worker waiting to reconnect is not waited
# for: the flush returns, and is called again), or "flushes": 200 short ones.
# Prints what the flushes returned, and how long the 200 took, as JSON.
_JOB = """
    import atexit, json, sys, time
    import zelkagent_core as z
    address, count, pad, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    path = "/" + "p" * pad
    if end == "late-exit":
        # Registered before activate, so run after the module's exit flush:
        # these come after its first moment.
        def drop_late():
            for tid in range(count, count + 2):
                z.set_transaction(tid, "late", path)
                z.drop_transaction(tid)
        atexit.register(drop_late)
    z.activate("%s", address)
    for tid in range(count):
        z.set_transaction(tid, "lost?", path)
        z.drop_transaction(tid)
    seen = {}
    if end == "flush":
        deadline = time.monotonic() + 60
        while z.flush(1) and time.monotonic() < deadline:
            time.sleep(0.2)
        seen["left"] = z.flush(0)
    elif end == "flushes":
        started = time.monotonic()
        seen["lefts"] = [z.flush(0.01) for _ in range(200)]
        seen["seconds"] = time.monotonic() - started
    print(json.dumps(seen), flush=True)
""" % TOKEN

LOSS_LINES = [
    re.compile(r"\[WARN\] Output queue is over its bound of \d+ bytes: dropped (\d+) oldest "
               r"documents$"),
    re.compile(r"\[WARN\] Dropped (\d+) documents after their second failed exchange$"),
    re.compile(r"\[ERROR\] Dropped (\d+) documents for lack of memory$"),
    re.compile(r"\[WARN\] Process exits with (\d+) documents undelivered: they are lost$"),
]


def loss_counts(output):
    """The count of each loss line, in the order of LOSS_LINES, one list each."""
    counts = [[] for _ in LOSS_LINES]
    for line in output.splitlines():
        for kind, pattern in enumerate(LOSS_LINES):
            if match := pattern.search(line):
                counts[kind].append(int(match.group(1)))
    return counts


def acknowledged(collector, close_after):
    """Documents the collector answered: all but the one each connection closed on."""
    if collector is None:
        return 0
    total = 0
    for connection in collector.connections():
        received = len(connection.documents)
        total += received - (1 if close_after and received >= close_after else 0)
    return total


def run_job(address, count, pad, end, collector_ca=None):
    env = dict(os.environ, ZELKAGENT_LEVEL_LOG="0")
    env.pop("SSL_CERT_DIR", None)
    if collector_ca:
        env["SSL_CERT_FILE"] = str(collector_ca)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(_JOB), address, str(count), str(pad), end],
        env=env, capture_output=True, text=True, timeout=180)


@pytest.mark.parametrize("mode, count, pad, end, lines", [
    # Nobody listens: 100,000 documents of about 1 KB pass the 64 MiB bound,
    # and what the bound kept is lost at exit. The bound's line comes at the
    # first drop and the rest at exit, and the exit says once what it leaves.
    pytest.param(None, 100_000, 1000, "exit", {0: (1, None), 3: (1, 1)}, id="bound"),
    # Each connection answers 4 documents and closes on the 5th, which goes
    # back; the next connection comes 10 s later, after the exit's 5 s.
    pytest.param("close-after=5", 20, 10, "exit", {3: (1, 1)}, id="exit"),
    # Two documents come after the exit's first moment: still one exit line,
    # with them.
    pytest.param(None, 3, 10, "late-exit", {3: (1, 1)}, id="queued during the exit"),
    # The collector closes on every document: sent twice, then dropped. The
    # flush waits for that, and the exit has nothing left.
    pytest.param("close-after=1", 1, 10, "flush", {1: (1, 1)}, id="second failure"),
    # It answers each document 100 ms late: more than the exit's window can
    # deliver, over every connection the backlog opens. The documents still
    # awaiting their reply when the exit closes the workers get it first:
    # none is both answered and in the exit's line.
    pytest.param("reply-delay=0.1", 3000, 10, "exit", {3: (1, 1)}, id="exit at a distance"),
])
def test_the_loss_lines_and_the_answered_documents_add_up_to_every_document(
        tmp_path, mode, count, pad, end, lines):
    close_after = int(mode.split("=")[1]) if mode and mode.startswith("close-after") else None
    delay = float(mode.split("=")[1]) if mode and mode.startswith("reply-delay") else 0.0
    if mode is None:
        result = run_job(refused_address(), count, pad, end)
        collector = None
    else:
        with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN,
                          mode="normal" if delay else mode, reply_delay=delay) as collector:
            result = run_job(collector.address, count, pad, end, collector.ca_path)
    assert result.returncode == 0, result.stdout + result.stderr
    counts = loss_counts(result.stdout)
    queued = count + (2 if end == "late-exit" else 0)
    assert sum(map(sum, counts)) + acknowledged(collector, close_after) == queued, result.stdout
    for kind, found in enumerate(counts):
        at_least, at_most = lines.get(kind, (0, 0))
        assert len(found) >= at_least, result.stdout
        assert at_most is None or len(found) <= at_most, result.stdout


def test_a_flush_called_in_a_loop_says_what_it_left_once_an_interval(tmp_path):
    result = run_job(refused_address(), 3, 10, "flushes")
    assert result.returncode == 0, result.stdout + result.stderr
    seen = json.loads(next(line for line in result.stdout.splitlines() if line.startswith("{")))
    assert set(seen["lefts"]) == {3}
    flush_lines = result.stdout.count("[WARN] Flush ended with 3 documents undelivered")
    # One line per 10 s that the 200 flushes lasted, and one to begin with.
    assert 1 <= flush_lines <= 1 + seen["seconds"] // 10, result.stdout
    assert result.stdout.count("Process exits with 3 documents undelivered: they are lost") == 1
