"""gunicorn settings for the delivery test: each worker activates the output after the fork.

The master imports the agent layer (and so the module) before it forks, as
a deployment that loads its agent at start-up does; each worker then calls
activate itself, as the README says.
"""
import os
import time

from examples import tracing

# No control socket in the home folder (gunicorn 24 and later; older ones
# ignore the name).
control_socket_disable = True

CONNECTED_LINE = b"Consume event output loop started"
CONNECT_LIMIT_S = 20.0
READY_LINE = "worker ready"


def post_fork(server, worker):
    # The module logs to file descriptor 1: one file per worker, so that the
    # hook can see its own worker's output connect.
    log_path = os.path.join(os.environ["ZELK_WORKER_LOGS"], f"worker-{os.getpid()}.log")
    fd = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(fd, 1)
    os.close(fd)
    tracing.activate(os.environ["ZELK_TOKEN"], os.environ["ZELK_COLLECTOR"])
    # An exiting worker flushes only an output that is connected; a worker
    # recycled before its output connected would keep its transactions, and
    # this test counts every one. So the worker serves only once connected,
    # unless the test runs without a collector.
    if os.environ.get("ZELK_WAIT_CONNECTED", "1") == "0":
        return
    deadline = time.monotonic() + CONNECT_LIMIT_S
    while time.monotonic() < deadline:
        with open(log_path, "rb") as log:
            if CONNECTED_LINE in log.read():
                return
        time.sleep(0.01)
    raise RuntimeError("the output worker did not connect")


def post_worker_init(worker):
    # Signal handlers are in place and the application is loaded: the test
    # stops the server only once every live worker has printed this.
    print(READY_LINE, flush=True)
