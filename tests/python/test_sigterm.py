"""SIGTERM and the exit flush: the module's action where SIGTERM has the default one, the
application's own handler where it has one, forked children, and flushes that overlap.

Each case runs one Python process against the development collector, sends it
SIGTERM (or SIGINT) once it says it is ready, and reads how it ended, what it
logged and what the collector received.
"""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from collector_harness import COLLECTOR_DOMAIN, JOB_START, DevCollector

TOKEN = "tok-sigterm-4"

# argv: scenario, address. Prints "ready" once the test may signal it, and
# JSON lines of what it saw.
_JOB = (JOB_START + """
    def say(**seen):
        os.write(1, (json.dumps(seen) + "\\n").encode())

    def own_handler(signum, frame):
        say(handled=signum)
        sys.exit(3)  # an ordinary exit: its flush delivers

    def idle():
        say(ready=True)
        while True:
            time.sleep(0.1)

    if scenario == "own-handler-before":
        signal.signal(signal.SIGTERM, own_handler)
    z.activate(token, address)
    if scenario == "own-handler-after":
        signal.signal(signal.SIGTERM, own_handler)
    if scenario == "ignored-after":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)

    if scenario.startswith("fork-"):
        ready_r, ready_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            if scenario == "fork-records":
                record("child", 4, 100)
            os.write(ready_w, b"x")
            while True:
                time.sleep(0.1)
        os.read(ready_r, 1)
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        say(child=os.waitstatus_to_exitcode(status))
        sys.exit(0)
    elif scenario.startswith("overlapping-flushes"):
        if scenario.endswith("default-restored"):
            # The application gave SIGTERM its default action back: each flush holds it.
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
        record("held", 3, 1)
        def flush_forever(delay):
            time.sleep(delay)
            while True:
                z.flush(4)
        for delay in (1, 2):
            threading.Thread(target=flush_forever, args=(delay,), daemon=True).start()
        # Every thread flushes, and at any moment one of them has begun another flush.
        threading.Timer(3, say, kwargs={"ready": True}).start()
        while True:
            z.flush(4)
    else:
        record("main", 5, 1)
        idle()
""") % TOKEN


def run(scenario, collector, *signals):
    env = dict(os.environ, SSL_CERT_FILE=str(collector.ca_path), ZELKAGENT_LEVEL_LOG="0")
    env.pop("SSL_CERT_DIR", None)
    process = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(_JOB), scenario, collector.address], env=env,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        if not scenario.startswith("fork-"):
            line = process.stdout.readline()
            while line and not line.startswith('{"ready"'):
                line = process.stdout.readline()
            for sig in signals or (signal.SIGTERM,):
                process.send_signal(sig)
        # Bounded so that a process the signal never ends fails the test instead of hanging it.
        out, _ = process.communicate(timeout=90)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    seen = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    return process.returncode, seen, out


@pytest.fixture
def collector(tmp_path):
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN) as running:
        yield running


def paths(collector):
    return sorted(json.loads(doc)["path"] for doc in collector.documents())


MAIN = [f"/main/{i}" for i in range(5)]


def skip_where_keyboard_interrupt_runs_no_exit_hook():
    # PyPy ends on an uncaught KeyboardInterrupt (status 130) without running
    # the exit callbacks or the C library's exit handlers: nothing flushes.
    if sys.implementation.name == "pypy":
        pytest.skip("PyPy runs no exit hook after an uncaught KeyboardInterrupt")


@pytest.mark.parametrize("scenario, sig, status, handled, expected", [
    # No handler: the exit flush runs first, then the process dies by SIGTERM as before.
    ("default", signal.SIGTERM, -signal.SIGTERM, [], MAIN),
    # The application's handler, installed before or after activate, runs as it always has.
    ("own-handler-before", signal.SIGTERM, 3, [{"handled": signal.SIGTERM}], MAIN),
    ("own-handler-after", signal.SIGTERM, 3, [{"handled": signal.SIGTERM}], MAIN),
    # SIGINT is not the module's: KeyboardInterrupt, an ordinary exit, SIGINT's own status.
    ("default", signal.SIGINT, -signal.SIGINT, [], MAIN),
])
def test_sigterm_delivers_unless_the_application_handles_it(collector, scenario, sig, status,
                                                            handled, expected):
    if sig == signal.SIGINT:
        skip_where_keyboard_interrupt_runs_no_exit_hook()
    returncode, seen, out = run(scenario, collector, sig)
    assert returncode == status, out
    assert [line for line in seen if "handled" in line] == handled, out
    assert paths(collector) == sorted(expected)
    assert "undelivered" not in out, out


def test_an_ignored_sigterm_stays_ignored(collector):
    skip_where_keyboard_interrupt_runs_no_exit_hook()
    # Ignored: the process still answers to the SIGINT after it, and ends by that one.
    returncode, seen, out = run("ignored-after", collector, signal.SIGTERM, signal.SIGINT)
    assert returncode == -signal.SIGINT, out
    assert paths(collector) == sorted(MAIN)


@pytest.mark.parametrize("scenario, expected", [
    # Its first document started its own watch: it flushes, then dies by SIGTERM.
    ("fork-records", [f"/child/{i}" for i in range(4)]),
    # Recorded nothing, started nothing: SIGTERM ends it at once, as it would have.
    ("fork-idle", []),
])
def test_a_forked_child_dies_by_sigterm_after_flushing_what_it_queued(collector, scenario,
                                                                      expected):
    returncode, seen, out = run(scenario, collector)
    assert returncode == 0, out
    assert seen == [{"child": -signal.SIGTERM}], out
    assert paths(collector) == expected
    assert "undelivered" not in out, out


@pytest.mark.parametrize("scenario", ["overlapping-flushes", "overlapping-flushes-default-restored"])
def test_sigterm_ends_a_process_whose_flushes_overlap(tmp_path, scenario):
    # The collector never answers: each flush waits its whole time, and the
    # threads keep one going at every moment. SIGTERM still ends the process,
    # after the exit flush has said what it lost.
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN,
                      mode="never-answer") as silent:
        returncode, seen, out = run(scenario, silent)
    assert returncode == -signal.SIGTERM, out
    assert out.count("Process exits with 3 documents undelivered: they are lost") == 1, out
