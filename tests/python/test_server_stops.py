"""Real servers, stopped, reloaded and forked as platforms do it.

The application (server_apps/) is what a deployment writes: the layer's
middleware and one activate at import, nothing else (a Celery worker: the
README's line too). Each case drives a server under load, stops it the way
its platform does, and then every request it answered must have reached the
collector exactly once, each with its own whole tree.
"""
import collections
import concurrent.futures
import contextlib
import importlib.util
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
REDIS = shutil.which("redis-server") or "/usr/bin/redis-server"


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

    def next_path(self) -> str:
        with self._lock:
            path = f"/r/{self.name}/{self._count}"
            self._count += 1
        return path

    def settle(self, path: str, ok: bool) -> bool:
        with self._lock:
            (self.answered if ok else self.failed).append(path)
        return ok

    def one(self) -> bool:
        path = self.next_path()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
            conn.request("GET", path, headers={"Connection": "close"})
            response = conn.getresponse()
            body = response.read()
            conn.close()
            ok = response.status == 200 and body == path.encode()
        except OSError:
            ok = False
        return self.settle(path, ok)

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


class TaskLoad(Load):
    """Celery tasks with unique paths through the broker on `port`; answered once its result came."""

    def __init__(self, port: int, name: str):
        super().__init__(port, name)
        from celery import Celery
        broker = f"redis://127.0.0.1:{port}/0"
        self._client = Celery("client", broker=broker, backend=broker)

    def _results(self, paths, timeout: float) -> None:
        sent = [(path, self._client.send_task("celery_app.work", args=[path])) for path in paths]
        for path, result in sent:
            try:
                ok = result.get(timeout=timeout) == path
            except Exception:  # the task's failure, or no answer in time
                ok = False
            self.settle(path, ok)

    def one(self) -> bool:
        before = len(self.answered)
        self._results([self.next_path()], timeout=15)
        return len(self.answered) > before

    def wait_ready(self, process) -> None:
        # The first task waits in the broker until the worker takes it.
        self._results([self.next_path()], timeout=START_LIMIT_S)
        if not self.answered or process.poll() is not None:
            raise AssertionError("the worker did not start")

    def run(self, count: int, clients: int = 4, on_progress: Callable[[int], None] = None):
        self._results([self.next_path() for _ in range(count)], timeout=30)


@contextlib.contextmanager
def redis_on(port: int, folder: Path):
    """A Redis of Debian's, on loopback only, keeping nothing on disk."""
    with open(folder / "redis.log", "wb") as log:
        server = subprocess.Popen([REDIS, "--bind", "127.0.0.1", "--port", str(port), "--save", "",
                                   "--appendonly", "no", "--dir", str(folder)],
                                  stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + START_LIMIT_S
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    raise AssertionError("redis-server did not start\n"
                                         + (folder / "redis.log").read_text("utf-8", "replace"))
                time.sleep(0.05)
        yield
    finally:
        server.terminate()
        server.wait()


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
def reloads_then_sigterm(process, load, started, log_path):
    total = 1200
    load.run(total, on_progress=signals_at(process, signal.SIGHUP, [0.25, 0.5, 0.75], total))
    process.send_signal(signal.SIGTERM)


def load_then(sig, total, clients=4):
    def plan(process, load, started, log_path):
        load.run(total, clients=clients)
        process.send_signal(sig)
    return plan


def young_sigterm(total):
    """Load, then SIGTERM 2 s after start, as a deploy does to a process it has just started."""
    def plan(process, load, started, log_path):
        load.run(total, clients=2)
        time.sleep(max(0.0, started + 2.0 - time.monotonic()))
        process.send_signal(signal.SIGTERM)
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


def plain(port):
    return [sys.executable, str(APPS / "plain_server.py"), str(port)]


def celery(*options):
    def command(port):
        return [sys.executable, "-m", "celery", "-A", "celery_app", "worker", "--pool", "prefork",
                "--concurrency", "2", "--loglevel", "WARNING", "--without-heartbeat",
                "--without-mingle", "--without-gossip", *options]
    return command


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
    load: type = Load  # TaskLoad: Celery tasks through a broker the test starts on the port
    needs: tuple = ()  # the packages beyond the test extra's core that the server needs

    def __str__(self) -> str:
        return self.name


CASES = [
    # uvicorn ends by SIGTERM itself once it has shut down: only the lifespan flush can deliver.
    Case("uvicorn", lambda port: [
        sys.executable, "-m", "uvicorn", "--app-dir", str(APPS), "--host", "127.0.0.1",
        "--port", str(port), "--log-level", "warning", "asgi_app:app"],
        young_sigterm(100), (0, -signal.SIGTERM)),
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
    # No SIGTERM handler of its own: the module's turns the signal into an exit flush first.
    Case("waitress", lambda port: [
        sys.executable, "-m", "waitress", "--listen", f"127.0.0.1:{port}", "--threads", "4",
        "wsgi_app:application"],
        young_sigterm(200), (-signal.SIGTERM,), needs=("waitress",)),
    # Killed in the first second after its last answer (a plain loop's worker, script or job).
    Case("plain-process", plain, load_then(signal.SIGTERM, 100), (-signal.SIGTERM,)),
    # Greenlets of one thread, 48 requests at once; activated in the master at import with
    # --preload, before the worker monkey-patches threading.get_ident.
    Case("gunicorn-gevent-preload", lambda port: gunicorn(
        "--bind", f"127.0.0.1:{port}", "--worker-class", "gevent", "--workers", "2",
        "--worker-connections", "100", "--preload", "wsgi_app:application"),
        load_then(signal.SIGTERM, 960, clients=48), (0,), needs=("gevent",)),
    Case("gunicorn-gevent", lambda port: gunicorn(
        "--bind", f"127.0.0.1:{port}", "--worker-class", "gevent", "--workers", "2",
        "--worker-connections", "100", "wsgi_app:application"),
        load_then(signal.SIGTERM, 960, clients=48), (0,), needs=("gevent",)),
    # Warm shutdown of a young worker, and pool processes recycled after 20 tasks.
    Case("celery-warm-shutdown", celery(), load_then(signal.SIGTERM, 200), (0,), load=TaskLoad,
         needs=("celery", "redis")),
    Case("celery-max-tasks-per-child", celery("--max-tasks-per-child", "20"),
         load_then(signal.SIGTERM, 300), (0,), load=TaskLoad, needs=("celery", "redis")),
]


def tree_error(document) -> str:
    """What is wrong with a document's tree, if anything: every app's is root > function > pause."""
    stack = document["nodes_stack"]
    if len(stack) != 1:
        return f"{len(stack)} nodes in the stack"
    nodes, shape = [stack[0]], []
    while nodes:
        node = nodes.pop()
        if node["end_time"] == 0.0:
            return "a node left open"
        shape.append(len(node["childrens"]))
        nodes.extend(node["childrens"])
    leaf = stack[0]["childrens"][0]["childrens"][0] if shape[:2] == [1, 1] else {}
    if shape != [1, 1, 0] or leaf.get("func_name") != "pause":
        return f"shape {shape}"
    return ""


def require(present: bool, what: str) -> None:
    if present:
        return
    if os.environ.get("ZELK_REQUIRE_SERVERS") == "1":
        pytest.fail(f"{what} is not installed")
    pytest.skip(f"{what} is not installed")


@pytest.mark.parametrize("case", CASES, ids=str)
def test_every_answered_request_is_delivered_exactly_once(tmp_path, case):
    if case.name.startswith("uwsgi") and sys.implementation.name == "pypy":
        # pip builds uWSGI under PyPy without its Python plugin: it has no
        # --module and serves no WSGI application.
        pytest.skip("uWSGI serves Python applications only on CPython")
    if case.name.startswith("uwsgi"):
        require(UWSGI.exists(), f"uWSGI beside {sys.executable}")
    for package in case.needs:
        require(importlib.util.find_spec(package) is not None, f"{package} (Python)")
    port = free_port()
    with contextlib.ExitStack() as services:
        if case.load is TaskLoad:
            require(Path(REDIS).exists(), "redis-server")
            services.enter_context(redis_on(port, tmp_path))
        collector = services.enter_context(
            DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN))
        env = dict(os.environ, SSL_CERT_FILE=str(collector.ca_path), ZELKAGENT_LEVEL_LOG="0",
                   ZELK_TOKEN=TOKEN, ZELK_COLLECTOR=collector.address,
                   ZELK_BROKER=f"redis://127.0.0.1:{port}/0",
                   PYTHONPATH=os.pathsep.join(
                       [str(ROOT), str(APPS), *filter(None, [os.environ.get("PYTHONPATH")])]))
        env.pop("SSL_CERT_DIR", None)
        log_path = tmp_path / "server.log"
        with open(log_path, "wb") as log:
            started = time.monotonic()
            process = subprocess.Popen(case.command(port), stdout=log, stderr=subprocess.STDOUT,
                                       env=env, cwd=str(tmp_path))
        load = case.load(port, case.name)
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
        documents = [json.loads(doc) for doc in collector.documents()]
        received = collections.Counter(document["path"] for document in documents)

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
    wrong = [(document["path"], error) for document in documents
             for error in [tree_error(document)] if error]
    assert not wrong, f"{len(wrong)} of {len(documents)} trees wrong: {wrong[:10]}"
    assert "left open by an earlier request" not in log, log[-3000:]
