"""Delivery as a short job sees it: exit, fork and addresses that can never work.

Each test runs a small script in a fresh interpreter against the development
collector. A script waits until its output worker is connected (it reads its
own log) before it drops documents, since an exiting process flushes only
through a connected worker.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from collector_harness import COLLECTOR_DOMAIN, Agent, DevCollector

TOKEN = "tok-5d2e90"
# Longer than the exit flush's bound (5 s), shorter than a reply time-out
# (60 s): a process that waited for the reply would still be running.
EXIT_LIMIT_S = 40

_PRELUDE = """
import os, sys, time
import zelkagent_core as z

LOG, TOKEN, ADDRESS = sys.argv[1], sys.argv[2], sys.argv[3]
CONNECTED = b"Consume event output loop started"

def wait_for_line(text, log=LOG, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(log, "rb") as own:
            if text in own.read():
                return
        time.sleep(0.02)
    raise SystemExit(f"no {text!r} in the log")

def wait_connected(log=LOG):
    wait_for_line(CONNECTED, log)

def drop(tid, name):
    z.set_transaction(tid, name, "/" + name)
    z.drop_transaction(tid)
"""


@pytest.fixture
def script(tmp_path):
    """Runs a script body after _PRELUDE; returns (exit code, its output)."""
    runs = iter(range(1000))

    def run(collector, body, address=None):
        log = tmp_path / f"script-{next(runs)}.out"
        env = dict(os.environ, SSL_CERT_FILE=str(collector.ca_path), ZELKAGENT_LEVEL_LOG="3")
        env.pop("SSL_CERT_DIR", None)
        with open(log, "wb") as out:
            done = subprocess.run(
                [sys.executable, "-c", _PRELUDE + textwrap.dedent(body), str(log), TOKEN,
                 address or collector.address],
                stdout=out, stderr=subprocess.STDOUT, env=env, timeout=EXIT_LIMIT_S)
        return done.returncode, log.read_text("utf-8", "replace")

    return run


def collector_for(tmp_path, mode="normal"):
    return DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", mode=mode, cert_name=COLLECTOR_DOMAIN)


def names(documents):
    return sorted(json.loads(document)["base_name"] for document in documents)


@pytest.mark.parametrize("ending", [
    "pass",                                  # the script simply ends
    "sys.exit(0)",
    "raise RuntimeError('uncaught')",
    # The C library's exit() without finalizing the interpreter.
    "import ctypes; ctypes.CDLL(None).exit(0)",
])
def test_a_short_job_delivers_what_it_queued_when_it_exits(tmp_path, script, ending):
    with collector_for(tmp_path) as collector:
        status, output = script(collector, f"""
            z.activate(TOKEN, ADDRESS)
            wait_connected()
            for n in range(5):
                drop(n, f"job {{n}}")
            {ending}
            """)
        assert status == (1 if "raise" in ending else 0), output
        # Sent at once on the first connection, each once, in order.
        [first] = collector.connections()
        assert [json.loads(doc)["base_name"] for doc in first.documents] == [
            f"job {n}" for n in range(5)]
    assert "[ERROR]" not in output and "[WARN]" not in output, output


def test_exit_is_bounded_when_the_collector_never_answers(tmp_path, script):
    with collector_for(tmp_path, "never-answer") as collector:
        # subprocess.run's time-out fails the test if the exit waits for the reply.
        status, output = script(collector, """
            z.activate(TOKEN, ADDRESS)
            wait_connected()
            for n in range(3):
                drop(n, f"job {n}")
            """)
        assert status == 0, output
        # The first document went out and was never answered; the others waited behind it.
        assert names(collector.documents()) == ["job 0"]


def test_exit_with_a_worker_stuck_in_its_handshake_neither_hangs_nor_crashes(tmp_path, script):
    with collector_for(tmp_path, "no-handshake") as collector:
        status, output = script(collector, """
            z.activate(TOKEN, ADDRESS)
            wait_for_line(b"TCPStream is connect")  # the handshake has begun
            drop(1, "queued")
            """)
        assert status == 0, output
        assert collector.documents() == []
    # The process ended with its worker inside the handshake.
    assert "TCPStream is connect" in output and "Return TLS STREAM" not in output, output


def test_documents_queued_before_a_fork_are_sent_once_by_the_parent(tmp_path, script):
    child_log = tmp_path / "child.out"
    with collector_for(tmp_path) as collector:
        status, output = script(collector, f"""
            z.activate(TOKEN, ADDRESS)
            wait_connected()
            for n in range(3):
                drop(n, f"parent before fork {{n}}")
            pid = os.fork()
            if pid == 0:
                # The module's log goes to file descriptor 1: the child's to its own file.
                fd = os.open({str(child_log)!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                os.dup2(fd, 1)
                z.activate(TOKEN, ADDRESS)
                wait_connected({str(child_log)!r})
                drop(10, "child")
                sys.exit(0)
            drop(20, "parent after fork")
            _, child_status = os.waitpid(pid, 0)
            sys.exit(os.waitstatus_to_exitcode(child_status))
            """)
        assert status == 0, output + child_log.read_text("utf-8", "replace")
        assert names(collector.documents()) == [
            "child", "parent after fork", "parent before fork 0", "parent before fork 1",
            "parent before fork 2"]
        by_connection = {c.index: names(c.documents) for c in collector.connections()}
        assert ["child"] in by_connection.values()


@pytest.mark.parametrize("address,error", [
    # Cut at the NUL byte, it would reach the collector.
    (lambda c: f"127.0.0.1\0junk:{c.port}", "invalid socket address"),
    (lambda c: f"127.0.0.1:{c.port}\0", "invalid port value"),
    (lambda c: "127.0.0.1", "invalid socket address"),
    (lambda c: f"127.0.0.1:{c.port}0000", "invalid port value"),
])
def test_an_address_that_can_never_work_ends_the_worker_at_once(tmp_path, address, error):
    collector = collector_for(tmp_path)
    with collector:
        agent = Agent(tmp_path, collector, TOKEN, [{"id": 1, "name": "kept"}],
                      address=address(collector), hold=3.0)
        try:
            agent.wait(timeout=30)
        finally:
            agent.stop()
        assert collector.connections() == []
    assert [line.message for line in agent.log("WARN")] == [
        "Error while creating TCP Stream. Error: " + error,
        "Process exits with 1 documents undelivered: they are lost"]
    assert len(agent.log("TRACE", "Try to connect to remote server.")) == 1
    threads_line = next(line for line in agent.output().splitlines() if line.startswith("threads"))
    _, before, after = threads_line.split()
    # The worker thread has ended; the SIGTERM watch (activate starts it) stays.
    assert int(after) == int(before) + 1
