"""Delivery from a distant collector: connections that grow with the backlog.

One connection carries one document per round trip, so a collector that
answers each document a few milliseconds late drains a backlog slowly over
one connection. The workers open extra connections while documents wait,
up to the cap that ZELKAGENT_MAX_CONNECTIONS sets, and the extra ones close
again once idle. Every document still arrives once. The tests count
connections on the collector's side and never look at the time.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from collector_harness import COLLECTOR_DOMAIN, DevCollector

TOKEN = "tok-81c3aa"
BACKLOG = 1200
# Each answer comes this late: 1,200 documents take 6 s over one connection.
REPLY_DELAY_S = 0.005
# Long enough for the extra connections to go idle and close (20 s).
IDLE_WAIT_S = 120

_SCRIPT = """
import os, sys, time
import zelkagent_core as z

log, address, backlog, flag = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
z.activate(TOKEN, address)
for n in range(backlog):
    z.set_transaction(n, f"job {n}", f"/{n}")
    z.drop_transaction(n)
os.write(1, f"left {z.flush(60)}\\n".encode())
# Idles until the test has seen what it waits for.
deadline = time.monotonic() + IDLE_WAIT_S
while not os.path.exists(flag) and time.monotonic() < deadline:
    time.sleep(0.05)
"""


@pytest.mark.parametrize("cap,warning,most", [
    (None, None, 32),
    ("4", None, 4),
    # A cap of 1 turns growing off.
    ("1", None, 1),
    ("0", "ZELKAGENT_MAX_CONNECTIONS is not a number from 1 to 256: using 32", 32),
])
def test_a_backlog_opens_connections_up_to_the_cap_and_they_close_when_idle(
        tmp_path, cap, warning, most):
    flag = tmp_path / "seen"
    log = tmp_path / "agent.out"
    env = dict(os.environ, SSL_CERT_FILE="", ZELKAGENT_LEVEL_LOG="1")
    env.pop("SSL_CERT_DIR", None)
    env.pop("ZELKAGENT_MAX_CONNECTIONS", None)
    if cap is not None:
        env["ZELKAGENT_MAX_CONNECTIONS"] = cap
    script = f"TOKEN = {TOKEN!r}\nIDLE_WAIT_S = {IDLE_WAIT_S}\n" + textwrap.dedent(_SCRIPT)
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN,
                      reply_delay=REPLY_DELAY_S) as collector:
        env["SSL_CERT_FILE"] = str(collector.ca_path)
        with open(log, "wb") as out:
            agent = subprocess.Popen(
                [sys.executable, "-c", script, str(log), collector.address, str(BACKLOG),
                 str(flag)], stdout=out, stderr=subprocess.STDOUT, env=env)
            try:
                assert collector.wait_until(lambda c: c.document_count() >= BACKLOG, 90), \
                    log.read_text("utf-8", "replace")
                back_to_one = collector.wait_until(
                    lambda c: c.open_connections() == 1, IDLE_WAIT_S)
                flag.touch()
                agent.wait(timeout=IDLE_WAIT_S)
            finally:
                if agent.poll() is None:
                    agent.kill()
                    agent.wait()
        output = log.read_text("utf-8", "replace")
        names = sorted(json.loads(d)["base_name"] for d in collector.documents())
        peak = collector.most_open_at_once()

    assert "left 0" in output, output
    assert names == sorted(f"job {n}" for n in range(BACKLOG)), "each document once"
    assert back_to_one, output
    if most == 1:
        assert peak == 1, output
    else:
        assert 1 < peak <= most, output
    assert (warning in output) if warning else "is not a number" not in output, output


def test_a_forked_child_starts_with_the_connections_its_parent_asked_for(tmp_path):
    child_log = tmp_path / "child.out"
    log = tmp_path / "parent.out"
    body = f"""
        import os, sys
        import zelkagent_core as z
        z.activate({TOKEN!r}, sys.argv[1])
        for n in range({BACKLOG}):
            z.set_transaction(n, f"parent {{n}}", "/")
            z.drop_transaction(n)
        assert z.flush(60) == 0
        # The parent's extra connections are still open (not yet idle for long).
        pid = os.fork()
        if pid == 0:
            fd = os.open({str(child_log)!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(fd, 1)
            z.set_transaction(1, "child", "/")
            z.drop_transaction(1)
            os._exit(z.flush(30))
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
        """
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN,
                      reply_delay=REPLY_DELAY_S) as collector:
        env = dict(os.environ, SSL_CERT_FILE=str(collector.ca_path), ZELKAGENT_LEVEL_LOG="1")
        env.pop("SSL_CERT_DIR", None)
        env.pop("ZELKAGENT_MAX_CONNECTIONS", None)
        with open(log, "wb") as out:
            done = subprocess.run([sys.executable, "-c", textwrap.dedent(body), collector.address],
                                  stdout=out, stderr=subprocess.STDOUT, env=env, timeout=120)
        parent_output = log.read_text("utf-8", "replace")
        child_output = child_log.read_text("utf-8", "replace")
        names = [json.loads(d)["base_name"] for d in collector.documents()]

    assert done.returncode == 0, parent_output + child_output
    assert "Collector connection added for the backlog" in parent_output, parent_output
    assert names.count("child") == 1
    # One worker connected in the child, and it opened none for one document.
    assert child_output.count("Start consume events") == 1, child_output
    assert "Collector connection added" not in child_output, child_output
