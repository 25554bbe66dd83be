"""End to end under a pre-forking server: the example shop served by gunicorn.

Two sync workers activate the output in post_fork, each is recycled after a
few dozen requests (--max-requests), and the server is stopped gracefully
(SIGTERM). Every transaction must reach the collector exactly once: the
recycled and the stopped workers flush what they queued as they exit.
"""
import collections
import json
import os
import re
import signal
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

from collector_harness import COLLECTOR_DOMAIN, DevCollector
from examples_support import ROOT

from examples.demo import Request, send
from examples.pricing_service import start_pricing_service
from examples.store import BookStore

TOKEN = "tok-gunicorn-7e1"
SHOP_DIR = Path(__file__).resolve().parent / "gunicorn_shop"
REQUESTS = 300
MAX_REQUESTS = 60  # per worker: about five workers serve the load in turn
START_LIMIT_S = 30
STOP_LIMIT_S = 40
SETTLE_LIMIT_S = 30
READY = b"worker ready"  # printed by the post_worker_init hook



def request_plan():
    """A mix of the shop's routes; most paths are unique, so each transaction can be told apart."""
    plan = []
    for index in range(REQUESTS):
        if index % 10 == 0:
            plan.append((Request("GET", "/books"), 200))
        elif index % 10 == 1:
            plan.append((Request("GET", "/books/2"), 200))  # asks the pricing service
        else:
            plan.append((Request("GET", f"/books/{1000 + index}"), 404))
    return plan


@pytest.fixture
def pricing():
    server = start_pricing_service()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def start_gunicorn(tmp_path, collector, pricing_url, max_requests=MAX_REQUESTS,
                   wait_connected=True):
    data = tmp_path / "shop"
    data.mkdir()
    BookStore(data / "shop.sqlite3")  # made once here, not by two workers at once
    logs = tmp_path / "worker-logs"
    logs.mkdir()
    env = dict(os.environ, SSL_CERT_FILE=str(collector.ca_path), ZELKAGENT_LEVEL_LOG="1",
               ZELK_TOKEN=TOKEN, ZELK_COLLECTOR=collector.address, ZELK_WORKER_LOGS=str(logs),
               ZELK_SHOP_DATA=str(data), ZELK_SHOP_PRICING=pricing_url,
               ZELK_WAIT_CONNECTED="1" if wait_connected else "0",
               PYTHONPATH=os.pathsep.join(
                   [str(ROOT), str(SHOP_DIR), *filter(None, [os.environ.get("PYTHONPATH")])]))
    env.pop("SSL_CERT_DIR", None)
    server_log = tmp_path / "gunicorn.log"
    with open(server_log, "wb") as out:
        process = subprocess.Popen(
            [sys.executable, "-m", "gunicorn", "--config", str(SHOP_DIR / "conf.py"),
             "--bind", "127.0.0.1:0", "--workers", "2", "--worker-class", "sync",
             "--max-requests", str(max_requests), "--max-requests-jitter", "0",
             "--graceful-timeout", "30", "--log-level", "info", "wsgi:application"],
            stdout=out, stderr=subprocess.STDOUT, env=env, cwd=str(tmp_path))
    return process, server_log, logs


def wait_for_port(process, server_log):
    deadline = time.monotonic() + START_LIMIT_S
    while time.monotonic() < deadline and process.poll() is None:
        match = re.search(rb"Listening at: http://127\.0\.0\.1:(\d+)", server_log.read_bytes())
        if match:
            return int(match.group(1))
        time.sleep(0.05)
    raise AssertionError("gunicorn did not start:\n" + server_log.read_text("utf-8", "replace"))


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return stat.read().split(b") ", 1)[1].startswith(b"Z")
    except FileNotFoundError:
        return True


def wait_until_settled(logs, server_log):
    """Waits until every recycled worker has exited and two ready workers serve.

    A worker recycled by the last requests is still exiting when they are
    answered. Once its interpreter has begun to finalize, its signal handlers
    are gone, and a SIGTERM from the stopping master ends it before its
    exit flush starts; a worker still booting misses the SIGTERM altogether.
    Neither is what this test is about, so the stop waits for a quiet moment.
    """
    deadline = time.monotonic() + SETTLE_LIMIT_S
    while time.monotonic() < deadline:
        # Logged before the worker runs its last request, so before its reply.
        exiting = {int(pid) for pid in re.findall(rb"\[(\d+)\] \[INFO\] Autorestarting worker",
                                                  server_log.read_bytes())}
        serving = []
        settled = True
        for log in logs.iterdir():
            pid = int(log.stem.split("-")[1])
            if pid in exiting:
                settled = settled and gone(pid)
            elif not gone(pid):
                serving.append(READY in log.read_bytes())
        if settled and serving == [True, True]:
            return
        time.sleep(0.05)
    raise AssertionError("the workers did not settle:\n" + server_log.read_text("utf-8", "replace"))


def test_recycled_and_stopped_workers_deliver_every_transaction_exactly_once(tmp_path, pricing):
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN) as collector:
        process, server_log, logs = start_gunicorn(tmp_path, collector, pricing)
        try:
            base_url = f"http://127.0.0.1:{wait_for_port(process, server_log)}"
            plan = request_plan()
            for request, status in plan:
                assert send(base_url, request)[0] == status, request
            wait_until_settled(logs, server_log)
            process.send_signal(signal.SIGTERM)  # graceful stop
            assert process.wait(timeout=STOP_LIMIT_S) == 0, server_log.read_text()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()

        # Every worker has exited, and each exit flush waited for the replies.
        documents = [json.loads(doc) for doc in collector.documents()]
        expected = collections.Counter(request.path for request, _ in plan)
        received = collections.Counter(doc["path"] for doc in documents)
        assert received == expected, (
            f"missing {sorted((expected - received).elements())}, "
            f"repeated {sorted((received - expected).elements())}")
        guids = [doc["guid"] for doc in documents]
        assert len(set(guids)) == len(guids) == REQUESTS

    worker_logs = sorted(logs.iterdir())
    # Recycling happened: more workers than the two that run at a time.
    assert len(worker_logs) >= REQUESTS // MAX_REQUESTS
    for log in worker_logs:
        text = log.read_text("utf-8", "replace")
        assert "][ERROR]" not in text and "][WARN]" not in text, f"{log.name}:\n{text[-2000:]}"
    assert b"Worker exiting" in server_log.read_bytes()


def test_recycled_workers_never_die_by_a_signal_while_the_collector_is_unreachable(
        tmp_path, pricing):
    # Each recycled worker exits while its output worker is connecting or
    # backing off: the exit must close it off cleanly every time.
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN) as probe:
        ca_path = probe.ca_path
        unreachable = probe.address
    # The collector is gone: its port now refuses connections.
    collector = types.SimpleNamespace(ca_path=ca_path, address=unreachable)
    process, server_log, logs = start_gunicorn(tmp_path, collector, pricing, max_requests=10,
                                               wait_connected=False)
    try:
        base_url = f"http://127.0.0.1:{wait_for_port(process, server_log)}"
        for request, status in request_plan():
            assert send(base_url, request)[0] == status, request
        wait_until_settled(logs, server_log)
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=STOP_LIMIT_S) == 0, server_log.read_text()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    log = server_log.read_text("utf-8", "replace")
    assert "was sent SIG" not in log and "exited with code" not in log, log[-3000:]
    # Recycling happened, more than a few times.
    assert len(list(logs.iterdir())) >= REQUESTS // 10
