"""A WSGI application as a deployment writes it: the layer's middleware and one activate at import.

Served by gunicorn and uWSGI in the server tests. Each answer is the path it
served, so that the test can match requests to documents.
"""
import os

from examples import tracing

tracing.activate(os.environ["ZELK_TOKEN"], os.environ["ZELK_COLLECTOR"])


def _serve(environ, start_response):
    body = environ.get("PATH_INFO", "/").encode("utf-8")
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]


application = tracing.TracingMiddleware(_serve)
