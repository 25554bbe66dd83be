"""The route bench/served.py serves: one Flask app (WSGI) and one Starlette app (ASGI).

The same request either way: three traced functions, two SQLite queries each
in a database block, two dict reads each in a cache block, a 500-byte JSON
answer. SERVED_AGENT picks what records it:

    none     nothing (the blocks are one shared no-op context manager)
    zelk     examples/tracing.py, activated towards SERVED_COLLECTOR
    zelk-off examples/tracing.py, never activated (recording only)
    otel     the OpenTelemetry SDK, a batch span processor, OTLP/HTTP to SERVED_SINK
    ddtrace  ddtrace's tracer, its agent URL on SERVED_SINK (a fake agent that answers)

Each peer records the same nodes the same way: a span for the request
(ended when the response is closed, as the layer's transaction), one for
each traced function and one for each block, with the attributes the
layer's node carries.

GET /_threads (outside any instrumentation) answers the process's threads
that Python knows, by native id, and the ids of the threads activate started
(the module's output worker and the thread that watches for SIGTERM), so
that bench/served.py can split CPU time by thread.
"""
from __future__ import annotations

import contextlib
import json
import os
import sqlite3
import sys
import threading
from typing import Any, Callable, Dict

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # examples/

AGENT = os.environ.get("SERVED_AGENT", "none")
SQL_USER = "SELECT id, name, email FROM users WHERE id = ?"
SQL_ORDERS = "SELECT id, total, status FROM orders WHERE user_id = ? ORDER BY id LIMIT 5"
ANSWER_BYTES = 500
_module_tids: list = []  # the threads activate started: the output worker among them


def _tasks() -> set:
    return set(os.listdir("/proc/self/task"))


# --- what records the request ------------------------------------------------------------------

if AGENT == "none":
    _NOTHING = contextlib.nullcontext()

    def traced(func: Callable) -> Callable:
        return func

    def database_call(product: str, database: str, operation: str, target: str, sql: str) -> Any:
        return _NOTHING

    def cache_call(operation: str, product: str, name: str) -> Any:
        return _NOTHING

    def wsgi(app: Any) -> Any:
        return app

    def asgi(app: Any) -> Any:
        return app

elif AGENT in ("zelk", "zelk-off"):
    from examples import tracing

    traced = tracing.traced
    database_call = tracing.database_call
    cache_call = tracing.cache_call

    wsgi = tracing.TracingMiddleware
    asgi = tracing.AsgiTracingMiddleware
    _before = _tasks()
    if AGENT == "zelk-off":
        pass  # recording only: documents wait in the queue (to its bound, then dropped)
    elif not tracing.activate(os.environ["SERVED_TOKEN"], os.environ["SERVED_COLLECTOR"]):
        raise SystemExit("activate failed")
    _module_tids = sorted(int(t) for t in _tasks() - _before)

elif AGENT == "otel":
    from opentelemetry import context as otel_context
    from opentelemetry import trace
    from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
    from opentelemetry.sdk.resources import Resource
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import BatchSpanProcessor

    _provider = TracerProvider(resource=Resource.create({"service.name": "served"}))
    _provider.add_span_processor(BatchSpanProcessor(
        OTLPSpanExporter(endpoint=f"http://{os.environ['SERVED_SINK']}/v1/traces")))
    trace.set_tracer_provider(_provider)
    _tracer = trace.get_tracer("served")
    _CLIENT, _SERVER = trace.SpanKind.CLIENT, trace.SpanKind.SERVER

    def traced(func: Callable) -> Callable:
        return _tracer.start_as_current_span(f"{func.__module__}.{func.__qualname__}")(func)

    def database_call(product: str, database: str, operation: str, target: str, sql: str) -> Any:
        return _tracer.start_as_current_span(
            f"{operation} {target}", kind=_CLIENT,
            attributes={"db.system": product, "db.name": database, "db.operation": operation,
                        "db.sql.table": target, "db.statement": sql})

    def cache_call(operation: str, product: str, name: str) -> Any:
        return _tracer.start_as_current_span(
            f"{product} {operation}", kind=_CLIENT,
            attributes={"db.system": product, "db.operation": operation, "cache.name": name})

    class _OtelClosing:
        def __init__(self, result: Any, span: Any, token: Any) -> None:
            self._result, self._span, self._token = result, span, token

        def __iter__(self) -> Any:
            return iter(self._result)

        def close(self) -> None:
            close = getattr(self._result, "close", None)
            if close is not None:
                close()
            self._span.end()
            otel_context.detach(self._token)

    def wsgi(app: Any) -> Any:
        def middleware(environ: Dict[str, Any], start_response: Any) -> Any:
            method, path = environ["REQUEST_METHOD"], environ.get("PATH_INFO") or "/"
            span = _tracer.start_span(f"{method} {path}", kind=_SERVER,
                                      attributes={"http.method": method, "http.target": path})
            token = otel_context.attach(trace.set_span_in_context(span))
            return _OtelClosing(app(environ, start_response), span, token)
        return middleware

    def asgi(app: Any) -> Any:
        async def middleware(scope: Dict[str, Any], receive: Any, send: Any) -> None:
            if scope["type"] != "http":
                await app(scope, receive, send)
                return
            method, path = scope["method"], scope["path"]
            with _tracer.start_as_current_span(
                    f"{method} {path}", kind=_SERVER,
                    attributes={"http.method": method, "http.target": path}):
                await app(scope, receive, send)
        return middleware

elif AGENT == "ddtrace":
    from ddtrace.trace import tracer as _dd

    def traced(func: Callable) -> Callable:
        return _dd.wrap(f"{func.__module__}.{func.__qualname__}")(func)

    def database_call(product: str, database: str, operation: str, target: str, sql: str) -> Any:
        span = _dd.trace(f"{product}.query", resource=sql, span_type="sql")
        span.set_tag("db.system", product)
        span.set_tag("db.name", database)
        span.set_tag("db.operation", operation)
        span.set_tag("db.sql.table", target)
        return span

    def cache_call(operation: str, product: str, name: str) -> Any:
        span = _dd.trace(f"{product}.command", resource=operation, span_type="cache")
        span.set_tag("cache.name", name)
        return span

    class _DdClosing:
        def __init__(self, result: Any, span: Any) -> None:
            self._result, self._span = result, span

        def __iter__(self) -> Any:
            return iter(self._result)

        def close(self) -> None:
            close = getattr(self._result, "close", None)
            if close is not None:
                close()
            self._span.finish()

    def wsgi(app: Any) -> Any:
        def middleware(environ: Dict[str, Any], start_response: Any) -> Any:
            method, path = environ["REQUEST_METHOD"], environ.get("PATH_INFO") or "/"
            span = _dd.trace("wsgi.request", resource=f"{method} {path}", span_type="web")
            span.set_tag("http.method", method)
            span.set_tag("http.url", path)
            return _DdClosing(app(environ, start_response), span)
        return middleware

    def asgi(app: Any) -> Any:
        async def middleware(scope: Dict[str, Any], receive: Any, send: Any) -> None:
            if scope["type"] != "http":
                await app(scope, receive, send)
                return
            method, path = scope["method"], scope["path"]
            with _dd.trace("asgi.request", resource=f"{method} {path}", span_type="web") as span:
                span.set_tag("http.method", method)
                span.set_tag("http.url", path)
                await app(scope, receive, send)
        return middleware

else:
    raise SystemExit(f"SERVED_AGENT: none, zelk, otel or ddtrace, not {AGENT!r}")


# --- the request's work ------------------------------------------------------------------------

_local = threading.local()
CACHE = {"settings": {"currency": "EUR", "page": 5}, "prices": {"standard": 4.9, "express": 9.9}}


def _db() -> sqlite3.Connection:
    """Each serving thread's own in-memory database (gthread serves on four)."""
    db = getattr(_local, "db", None)
    if db is None:
        db = sqlite3.connect(":memory:")
        db.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, email TEXT)")
        db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER, total REAL, "
                   "status TEXT)")
        db.executemany("INSERT INTO users VALUES (?, ?, ?)",
                       [(i, f"user {i}", f"user{i}@example.com") for i in range(100)])
        db.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)",
                       [(i, i % 100, 10.0 + i, "paid") for i in range(1000)])
        db.execute("CREATE INDEX orders_user ON orders (user_id)")
        _local.db = db
    return db


@traced
def load_user(user_id: int) -> tuple:
    with database_call("SQLite", "shop", "SELECT", "users", SQL_USER):
        return _db().execute(SQL_USER, (user_id,)).fetchone()


@traced
def load_orders(user_id: int) -> list:
    with database_call("SQLite", "shop", "SELECT", "orders", SQL_ORDERS):
        return _db().execute(SQL_ORDERS, (user_id,)).fetchall()


@traced
def render(user: tuple, orders: list) -> bytes:
    with cache_call("get", "dict", "settings"):
        settings = CACHE["settings"]
    with cache_call("get", "dict", "prices"):
        prices = CACHE["prices"]
    answer = {"user": {"id": user[0], "name": user[1], "email": user[2]},
              "orders": [{"id": o[0], "total": o[1], "status": o[2]} for o in orders],
              "settings": settings, "shipping": prices, "note": ""}
    body = json.dumps(answer, separators=(",", ":"))
    answer["note"] = "x" * max(0, ANSWER_BYTES - len(body))
    return json.dumps(answer, separators=(",", ":")).encode()


def answer(user_id: int) -> bytes:
    return render(load_user(user_id), load_orders(user_id))


def threads_answer() -> bytes:
    return json.dumps({"python": {str(t.native_id): t.name for t in threading.enumerate()},
                       "module": _module_tids}).encode()


# --- the two apps ------------------------------------------------------------------------------


def _make_flask() -> Any:
    from flask import Flask, Response

    app = Flask("served")

    @app.get("/api/users/<int:user_id>/orders")
    def orders(user_id: int) -> Any:
        return Response(answer(user_id), mimetype="application/json")

    traced_app = wsgi(app.wsgi_app)

    def outer(environ: Dict[str, Any], start_response: Any) -> Any:
        if environ.get("PATH_INFO") == "/_threads":
            start_response("200 OK", [("Content-Type", "application/json")])
            return [threads_answer()]
        return traced_app(environ, start_response)

    return outer


def _make_starlette() -> Any:
    from starlette.applications import Starlette
    from starlette.responses import Response
    from starlette.routing import Route

    async def orders(request: Any) -> Any:
        return Response(answer(request.path_params["user_id"]), media_type="application/json")

    traced_app = asgi(Starlette(routes=[Route("/api/users/{user_id:int}/orders", orders)]))

    async def outer(scope: Dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] == "http" and scope["path"] == "/_threads":
            await send({"type": "http.response.start", "status": 200,
                        "headers": [(b"content-type", b"application/json")]})
            await send({"type": "http.response.body", "body": threads_answer()})
            return
        await traced_app(scope, receive, send)

    return outer


SERVER_KIND = os.environ.get("SERVED_KIND", "wsgi")
wsgi_app = _make_flask() if SERVER_KIND == "wsgi" else None
asgi_app = _make_starlette() if SERVER_KIND == "asgi" else None
