"""A WSGI application as a deployment writes it: the layer's middleware and one activate at import.

Served by gunicorn (threads and gevent's greenlets), uWSGI, waitress and a
plain wsgiref loop in the server tests. Each answer is the path it served, so
that the test can match requests to documents; each tree is the root, a
traced function and a block inside it that pauses (under gevent the pause
lets the worker's other greenlets run, in the middle of this one's nodes).
"""
import os
import time

from examples import tracing

tracing.activate(os.environ["ZELK_TOKEN"], os.environ["ZELK_COLLECTOR"])


@tracing.traced
def _answer(path):
    with tracing.function_call("pause"):
        time.sleep(0.001)
    return path.encode("utf-8")


def _serve(environ, start_response):
    body = _answer(environ.get("PATH_INFO", "/"))
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]


application = tracing.TracingMiddleware(_serve)
