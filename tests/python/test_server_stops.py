"""Real servers, stopped, reloaded and forked as platforms do it.

The application (server_apps/) is what a deployment writes: the layer's
middleware and one activate at import, nothing else. Each case drives a
server under load, stops it the way its platform does, and then every
request it answered must have reached the collector exactly once.
"""
import collections
import concurrent.futures
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, List

import pytest

from collector_harness import COLLECTOR_DOMAIN, DevCollector
from examples_support import ROOT

TOKEN = "tok-servers-9"
APPS = Path(__file__).resolve().parent / "server_apps"
GUNICORN_CONF = str(APPS / "gunicorn_conf.py")
START_LIMIT_S = 30
STOP_LIMIT_S = 40
UWSGI = Path(sys.executable).with_name("uwsgi")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Load:
    """Requests with unique paths; remembers which were answered."""

    def __init__(self, port: int, name: str):
        self.port = port
        self.name = name
        self.answered: List[str] = []
        self.failed: List[str] = []
        self._count = 0
        self._lock = threading.Lock()

    def one(self) -> bool:
        with self._lock:
            path = f"/r/{self.name}/{self._count}"
            self._count += 1
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
            conn.request("GET", path, headers={"Connection": "close"})
            response = conn.getresponse()
            body = response.read()
            conn.close()
            ok = response.status == 200 and body == path.encode()
        except OSError:
            ok = False
        with self._lock:
            (self.answered if ok else self.failed).append(path)
        return ok

    def wait_ready(self, process) -> None:
        deadline = time.monotonic() + START_LIMIT_S
        while time.monotonic() < deadline and process.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    pass
            except OSError:
                time.sleep(0.05)
                continue
            if self.one():
                self.failed.clear()  # refused before the server listened: never served
                return
        raise AssertionError("the server did not start")

    def run(self, count: int, clients: int = 4, on_progress: Callable[[int], None] = None):
        def client(share: int) -> None:
            for _ in range(share):
                self.one()
                if on_progress is not None:
                    on_progress(len(self.answered))

        with concurrent.futures.ThreadPoolExecutor(clients) as pool:
            list(pool.map(client, [count // clients] * clients))


def signals_at(process, sig, marks, total):
    """Sends `sig` once load passes each fraction in `marks` of `total` requests."""
    pending = list(marks)
    lock = threading.Lock()

    def on_progress(done: int) -> None:
        with lock:
            if pending and done >= pending[0] * total:
                pending.pop(0)
                process.send_signal(sig)
    return on_progress


# Each plan: start-up done, drives the load and stops the server.
def uvicorn_young_sigterm(process, load, started, log_path):
    load.run(100, clients=2)
    time.sleep(max(0.0, started + 2.0 - time.monotonic()))  # 2 s after start, as a deploy does
    process.send_signal(signal.SIGTERM)


def reloads_then_sigterm(process, load, started, log_path):
    total = 1200
    load.run(total, on_progress=signals_at(process, signal.SIGHUP, [0.25, 0.5, 0.75], total))
    process.send_signal(signal.SIGTERM)


def load_then(sig, total):
    def plan(process, load, started, log_path):
        load.run(total)
        process.send_signal(sig)
    return plan


def recycled_under_load_then_sigint(process, load, started, log_path):
    # uWSGI recycles no worker younger than --min-worker-lifetime (1 s here).
    load.run(100)
    time.sleep(1.2)
    load.run(500)
    # uWSGI's master respawns a recycled worker whose death it reaps after a
    # SIGINT, and then never stops that new worker (seen with or without this
    # module, a few times in ten when four servers share two cores): the
    # stop comes once every recycled worker has been replaced.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        log = log_path.read_text("utf-8", "replace")
        if log.count("is done. Seeya!") == log.count("Respawned uWSGI worker"):
            break
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)


def gunicorn(*options):
    return [sys.executable, "-m", "gunicorn", "--config", GUNICORN_CONF, "--chdir", str(APPS),
            "--graceful-timeout", "20", "--log-level", "warning", *options]


@dataclass
class Case:
    name: str
    command: Callable[[int], List[str]]
    plan: Callable
    exits: tuple  # the statuses the stopped server may end with
    recycled: str = ""  # what the server logs as it recycles a worker, if the test sees it

    def __str__(self) -> str:
        return self.name


CASES = [
    # uvicorn ends by SIGTERM itself once it has shut down: only the lifespan flush can deliver.
    Case("uvicorn", lambda port: [
        sys.executable, "-m", "uvicorn", "--app-dir", str(APPS), "--host", "127.0.0.1",
        "--port", str(port), "--log-level", "warning", "asgi_app:app"],
        uvicorn_young_sigterm, (0, -signal.SIGTERM)),
    # The master sends SIGTERM to workers already exiting (reloads, recycling, the stop).
    Case("gunicorn-gthread", lambda port: gunicorn(
        "--bind", f"127.0.0.1:{port}", "--worker-class", "gthread", "--workers", "2",
        "--threads", "4", "--max-requests", "50", "--max-requests-jitter", "10",
        "wsgi_app:application"),
        reloads_then_sigterm, (0,)),
    Case("gunicorn-uvicorn-worker", lambda port: gunicorn(
        "--bind", f"127.0.0.1:{port}", "--worker-class", "uvicorn.workers.UvicornWorker",
        "--workers", "2", "asgi_app:app"),
        load_then(signal.SIGTERM, 200), (0,)),
    # Activated in the master at import, then forked: the workers start in each child.
    Case("gunicorn-preload", lambda port: gunicorn(
        "--bind", f"127.0.0.1:{port}", "--worker-class", "sync", "--workers", "2", "--preload",
        "--max-requests", "60", "--max-requests-jitter", "0", "wsgi_app:application"),
        load_then(signal.SIGTERM, 300), (0,)),
    Case("uwsgi-prefork", lambda port: [
        str(UWSGI), "--master", "--processes", "2", "--http-socket", f"127.0.0.1:{port}",
        "--chdir", str(APPS), "--module", "wsgi_app:application", "--need-app",
        "--virtualenv", sys.prefix, "--max-requests", "50", "--min-worker-lifetime", "1",
        "--die-on-term"],
        recycled_under_load_then_sigint, None, recycled="is done. Seeya!"),
]


@pytest.mark.parametrize("case", CASES, ids=str)
def test_every_answered_request_is_delivered_exactly_once(tmp_path, case):
    if case.name.startswith("uwsgi") and sys.implementation.name == "pypy":
        # pip builds uWSGI under PyPy without its Python plugin: it has no
        # --module and serves no WSGI application.
        pytest.skip("uWSGI serves Python applications only on CPython")
    if case.name.startswith("uwsgi") and not UWSGI.exists():
        if os.environ.get("ZELK_REQUIRE_SERVERS") == "1":
            pytest.fail(f"uWSGI is not installed beside {sys.executable}")
        pytest.skip("uWSGI is not installed in this virtualenv")
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN) as collector:
        env = dict(os.environ, SSL_CERT_FILE=str(collector.ca_path), ZELKAGENT_LEVEL_LOG="0",
                   ZELK_TOKEN=TOKEN, ZELK_COLLECTOR=collector.address,
                   PYTHONPATH=os.pathsep.join(
                       [str(ROOT), str(APPS), *filter(None, [os.environ.get("PYTHONPATH")])]))
        env.pop("SSL_CERT_DIR", None)
        port = free_port()
        log_path = tmp_path / "server.log"
        with open(log_path, "wb") as log:
            started = time.monotonic()
            process = subprocess.Popen(case.command(port), stdout=log, stderr=subprocess.STDOUT,
                                       env=env, cwd=str(tmp_path))
        load = Load(port, case.name)
        try:
            load.wait_ready(process)
            case.plan(process, load, started, log_path)
            try:
                status = process.wait(timeout=STOP_LIMIT_S)
            except subprocess.TimeoutExpired:
                pytest.fail(f"the server had not stopped {STOP_LIMIT_S} s after its stop signal\n"
                            + log_path.read_text("utf-8", "replace")[-6000:])
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        log = log_path.read_text("utf-8", "replace")
        if case.exits is not None:
            assert status in case.exits, f"status {status}\n{log[-3000:]}"
        assert case.recycled in log, log[-3000:]
        # Every worker has exited: what they delivered is all there will be.
        received = collections.Counter(json.loads(doc)["path"] for doc in collector.documents())

    # A request the server itself dropped (a worker recycled under it) has no
    # answer; its document may or may not exist, but never twice.
    sent = len(load.answered) + len(load.failed)
    assert len(load.answered) >= 0.9 * sent, f"{len(load.failed)} of {sent} failed\n{log[-3000:]}"
    missing = sorted((collections.Counter(load.answered) - received).elements())
    repeated = sorted(path for path, count in received.items() if count > 1)
    unknown = sorted(set(received) - set(load.answered) - set(load.failed))
    assert not missing and not repeated and not unknown, (
        f"{len(missing)} of {len(load.answered)} missing: {missing[:10]}; "
        f"repeated: {repeated[:10]}; unknown: {unknown[:10]}\n{log[-3000:]}")
    assert "undelivered" not in log, log[-3000:]
