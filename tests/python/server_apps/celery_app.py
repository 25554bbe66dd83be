"""A Celery application as a deployment writes it: one activate at import and the README's line.

The worker's main process imports it and activates; its prefork pool
processes get their workers from it at their first task, and end with
os._exit, so the shutdown signal's receiver flushes (kept by Celery with
weak=False: a lambda held weakly is gone at once). Each task records one
transaction, keyed by its process's thread as a thread-served request is,
whose tree is the root, a function and a block inside it.
"""
import os
import threading
import time

from celery import Celery
from celery.signals import worker_process_shutdown

import zelkagent_core
from examples import tracing

tracing.activate(os.environ["ZELK_TOKEN"], os.environ["ZELK_COLLECTOR"])
worker_process_shutdown.connect(lambda **_: zelkagent_core.flush(), weak=False)

app = Celery("celery_app", broker=os.environ["ZELK_BROKER"], backend=os.environ["ZELK_BROKER"])
app.conf.broker_connection_retry_on_startup = True


@app.task(name="celery_app.work")
def work(path):
    tid = threading.get_ident()
    zelkagent_core.set_transaction(tid, f"task {path}", path)
    zelkagent_core.push_current(tid, 1, time.time(), "celery_app.work")
    zelkagent_core.push_current(tid, 3, time.time(), "celery_app.answer")
    zelkagent_core.push_current(tid, 5, time.time(), "pause")
    time.sleep(0.001)
    for node_id in (5, 3, 1):
        zelkagent_core.pop_current(tid, node_id, time.time())
    zelkagent_core.drop_transaction(tid)
    return path
