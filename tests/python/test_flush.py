"""The flush call, and the workers a forked child gets from a parent that activated.

Each case runs one short Python process against the development collector
and reads what it printed, what it logged and what the collector received.
"""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from collector_harness import COLLECTOR_DOMAIN, JOB_START, DevCollector
from test_exit import refused_address

TOKEN = "tok-flush-5"

# argv: scenario, address. Prints one JSON line of what it saw.
_JOB = (JOB_START + """
    def threads():
        return len(os.listdir("/proc/self/task"))

    def report(**seen):
        print(json.dumps(seen), flush=True)

    if scenario == "never-activated":
        record("idle", 3, 1)
        report(left=z.flush(3600))
    elif scenario == "connected":
        z.activate(token, address)
        record("main", 5, 1)
        report(left=z.flush(60))
    elif scenario == "threads":
        z.activate(token, address)
        lefts = []
        def work(n):
            record(f"t{n}", 10, 1000 * (n + 1))
            lefts.append(z.flush(60))
        pool = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for thread in pool: thread.start()
        for thread in pool: thread.join()
        report(lefts=lefts, left=z.flush(60))
    elif scenario == "unreachable":
        z.activate(token, address)
        record("lost", 3, 1)
        report(left=z.flush(3600))
    elif scenario == "sigterm-during-flush":
        z.activate(token, address)
        record("held", 3, 1)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGTERM)).start()
        left = z.flush(2)
        report(left=left)  # the SIGTERM's own exit flush is still waiting
    elif scenario == "exit-from-a-signal-handler":
        # As uWSGI's workers do: SIGINT's handler is the C library's exit().
        import ctypes
        libc = ctypes.CDLL(None)
        libc.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]
        libc.signal(signal.SIGINT, ctypes.cast(libc.exit, ctypes.c_void_p))
        z.activate(token, address)
        record("stopped", 3, 1)
        report(exiting=True)
        sys.exit(0)  # the exit flush waits for answers that never come
    elif scenario.startswith("fork-"):
        z.activate(token, address)
        z.activate(token, address)
        record("parent", 2, 1)
        z.flush(60)
        pid = os.fork()
        if pid == 0:
            before = threads()
            if scenario == "fork-activates":
                z.activate(token, address)
            if scenario != "fork-idle":
                record("child", 4, 100)
            time.sleep(0.5)
            report(before=before, after=threads())
            sys.exit(0)  # the exit flushes what the child queued
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
""") % TOKEN


def run(scenario, address, env):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(_JOB), scenario, address],
                            env=env, capture_output=True, text=True, timeout=120)
    seen = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    return result, seen


@pytest.fixture
def collector(tmp_path):
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN) as running:
        yield running


@pytest.fixture
def env(collector):
    env = dict(os.environ, SSL_CERT_FILE=str(collector.ca_path), ZELKAGENT_LEVEL_LOG="0")
    env.pop("SSL_CERT_DIR", None)
    return env


def paths(collector):
    return sorted(json.loads(doc)["path"] for doc in collector.documents())


@pytest.mark.parametrize("scenario, expected_paths, left", [
    # Sent at once on the first connection: no 10 s wait for its replacement.
    ("connected", [f"/main/{i}" for i in range(5)], [0]),
    ("threads", [f"/t{n}/{i}" for n in range(4) for i in range(10)], [0]),
])
def test_flush_delivers_everything_queued_on_the_first_connection(
        collector, env, scenario, expected_paths, left):
    result, seen = run(scenario, collector.address, env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert seen[-1]["left"] == 0 and set(seen[-1].get("lefts", [0])) == set(left)
    assert paths(collector) == sorted(expected_paths)
    connections = collector.connections()
    assert len(connections) == 1 and connections[0].token_accepted
    assert "WARN" not in result.stdout, result.stdout


@pytest.mark.parametrize("scenario, lines", [
    # No worker: the count comes back at once, and nothing was lost.
    ("never-activated", 0),
    # Every worker backs off: not waited for. The exit then says the documents are lost, once.
    ("unreachable", 1),
])
def test_flush_without_a_worker_that_can_deliver_returns_the_count(env, scenario, lines):
    result, seen = run(scenario, refused_address(), env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert seen == [{"left": 3}]
    assert result.stdout.count("[WARN] Flush ended with 3 documents undelivered") == lines
    assert result.stdout.count("Process exits with 3 documents undelivered: they are lost") == lines


def test_a_sigterm_during_a_flush_ends_the_process_after_the_exit_flush(tmp_path):
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN,
                      mode="never-answer") as silent:
        env = dict(os.environ, SSL_CERT_FILE=str(silent.ca_path), ZELKAGENT_LEVEL_LOG="0")
        env.pop("SSL_CERT_DIR", None)
        result, seen = run("sigterm-during-flush", silent.address, env)
    # The signal runs the exit flush, which says what it lost, and then ends the process.
    assert result.returncode == -signal.SIGTERM, result.stdout + result.stderr
    assert "[WARN] Flush ended with 3 documents undelivered" in result.stdout, result.stdout
    assert result.stdout.count("Process exits with 3 documents undelivered: they are lost") == 1


def test_a_handler_that_calls_exit_waits_for_the_exit_flush(tmp_path):
    # A SIGINT handler that calls exit() must not re-enter the exit flush
    # that the process is running: the signal waits until the flush is done.
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN,
                      mode="never-answer") as silent:
        env = dict(os.environ, SSL_CERT_FILE=str(silent.ca_path), ZELKAGENT_LEVEL_LOG="0")
        env.pop("SSL_CERT_DIR", None)
        process = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(_JOB), "exit-from-a-signal-handler",
             silent.address], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert json.loads(process.stdout.readline()) == {"exiting": True}
        assert silent.wait_until(lambda c: c.document_count() >= 1, timeout=30)
        for _ in range(3):
            process.send_signal(signal.SIGINT)  # while the exit flush waits
            time.sleep(0.2)
        out, _ = process.communicate(timeout=60)
    assert process.returncode in (0, signal.SIGINT), out  # exit(SIGINT) once the flush is over
    assert out.count("Process exits with 3 documents undelivered: they are lost") == 1, out


@pytest.mark.parametrize("scenario, new_threads, child_documents", [
    # As many workers as the parent had, started by its first document, and its SIGTERM watch.
    ("fork-records", 3, 4),
    ("fork-activates", 2, 4),  # only the worker the child asked for, and the watch
    ("fork-idle", 0, 0),  # records nothing: starts nothing
])
def test_a_forked_child_gets_workers_of_its_own(collector, env, scenario, new_threads,
                                                  child_documents):
    result, seen = run(scenario, collector.address, env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert len(seen) == 1, result.stdout
    assert seen[0]["after"] - seen[0]["before"] == new_threads, seen
    expected = sorted(["/parent/0", "/parent/1"] + [f"/child/{i}" for i in range(child_documents)])
    assert paths(collector) == expected
    assert "WARN" not in result.stdout and "ERROR" not in result.stdout, result.stdout
