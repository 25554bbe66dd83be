"""A traced call through examples/tracing.py against a bare call and against two peers.

Every case calls the same small function CALLS times per round inside an open
request on this thread: a transaction with a root node for the example layer,
a root span for the OpenTelemetry SDK (batch span processor, an exporter that
discards) and for ddtrace (agent URL on a closed port of 127.0.0.1, so its
writer sends nothing). Ending the request (the drop, the root span's end) is
outside the timing. The push_current + pop_current pair runs in the same
rounds: the yardstick for the layer's own cost. The layer's request is a
threaded one (its WSGI middleware): the path a thread-per-request server takes.

The cases "on an event loop" run the same calls inside a request of the
layer's ASGI middleware on an asyncio loop, the path an ASGI server takes:
synchronous @traced calls made by async code, blocks inside one synchronous
@traced call, and blocks in async code itself. "ASGI request" is the
middleware's whole request around an application that answers nothing
(REQUESTS of them a round, figure a request), beside the same application
called bare.

    python bench/layer.py [--quick] [--result out.json]
"""
from __future__ import annotations

import asyncio
import logging
import os
import socket
import sys
import threading
from typing import Callable, Dict

from support import (FIRST_NODE_ID, ROOT_NODE_ID, ensure_module_on_path, interleaved, now_ns,
                     section_args, summary, write_result)


def closed_local_port() -> int:
    """A port on 127.0.0.1 that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def configure_ddtrace() -> None:
    """Before ddtrace's import: every destination on a closed local port, no side services."""
    port = closed_local_port()
    os.environ.update(
        DD_TRACE_AGENT_URL=f"http://127.0.0.1:{port}",
        DD_DOGSTATSD_URL=f"udp://127.0.0.1:{port}",
        DD_INSTRUMENTATION_TELEMETRY_ENABLED="false",
        DD_REMOTE_CONFIGURATION_ENABLED="false",
        DD_CRASHTRACKING_ENABLED="false",
        DD_TRACE_STARTUP_LOGS="false",
        DD_SERVICE="bench",
    )


configure_ddtrace()
ensure_module_on_path()

import zelkagent_core as z  # noqa: E402
from ddtrace.trace import tracer as dd_tracer  # noqa: E402
from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import (BatchSpanProcessor, SpanExporter,  # noqa: E402
                                            SpanExportResult)

from examples import tracing  # noqa: E402

CALLS = 1000
REQUESTS = 200
HOLDER_ID = ROOT_NODE_ID - 1


class DiscardingExporter(SpanExporter):
    def export(self, spans):
        return SpanExportResult.SUCCESS

    def shutdown(self):
        pass


def work():
    return None


def make_otel_tracer():
    provider = TracerProvider()
    provider.add_span_processor(BatchSpanProcessor(DiscardingExporter()))
    return provider.get_tracer("bench")


def calls_loop(f: Callable[[], object]) -> float:
    start = now_ns()
    for _ in range(CALLS):
        f()
    return (now_ns() - start) / CALLS


def in_transaction(measure: Callable[[], float]) -> Callable[[], float]:
    """Runs `measure` inside a request served by this thread through the layer's WSGI middleware,
    its nodes under one open holder node.

    The holder is then discarded with its children (a pop naming another id),
    so the queued document stays small and the queue far from its bound.
    """
    def app(environ, start_response):
        tid = threading.get_ident()
        z.push_current(tid, HOLDER_ID, 1.0, "holder")
        figures.append(measure())
        z.pop_current(tid, 0, 2.0)
        start_response("200 OK", [])
        return []

    middleware = tracing.TracingMiddleware(app, "root")
    figures = []

    def case() -> float:
        middleware({"REQUEST_METHOD": "GET", "PATH_INFO": "/bench"}, lambda *_: None).close()
        return figures.pop()
    return case


_loop = asyncio.new_event_loop()


def on_event_loop(measure: Callable[[], float]) -> Callable[[], float]:
    """Runs `measure` inside a request of the layer's ASGI middleware on an asyncio loop,
    its nodes under one open holder node discarded with them, as in_transaction does."""
    async def app(scope, receive, send):
        tid = tracing._get_current().request.tid
        z.push_current(tid, HOLDER_ID, 1.0, "holder")
        figures.append(measure())
        z.pop_current(tid, 0, 2.0)

    middleware = tracing.AsgiTracingMiddleware(app, "root")
    figures = []
    scope = {"type": "http", "method": "GET", "path": "/bench"}

    def case() -> float:
        _loop.run_until_complete(middleware(scope, None, None))
        return figures.pop()
    return case


async def _answers_nothing(scope, receive, send):
    return None


def asgi_requests(app) -> Callable[[], float]:
    """REQUESTS requests of `app` awaited one after another in one task: the figure a request."""
    scope = {"type": "http", "method": "GET", "path": "/bench"}

    async def requests() -> float:
        start = now_ns()
        for _ in range(REQUESTS):
            await app(scope, None, None)
        return (now_ns() - start) / REQUESTS

    return lambda: _loop.run_until_complete(requests())


def pair_loop() -> float:
    tid = threading.get_ident()
    push, pop = z.push_current, z.pop_current
    start = now_ns()
    for node_id in range(FIRST_NODE_ID, FIRST_NODE_ID + CALLS):
        push(tid, node_id, 1.5, "handle_request_child")
        pop(tid, node_id, 2.5)
    return (now_ns() - start) / CALLS


SQL = "SELECT id FROM orders WHERE id = $1"
URL = "http://127.0.0.1:8080/pricing/items/7"


class EmptyBlock:
    """The shape of the layer's blocks (a block function taking an idle object, enter, exit,
    state) with no module call and no clock: what that shape costs in Python."""

    __slots__ = ("is_open",)

    def __init__(self):
        self.is_open = False

    __enter__ = staticmethod([].clear)  # as the layer's blocks: a built-in that answers None

    def __exit__(self, exc_type, exc, tb):
        if self.is_open:
            self.is_open = False
            _give_back_empty(self)


_idle_empty = [EmptyBlock() for _ in range(8)]  # as the layer's: never emptied by one block
_take_empty = _idle_empty.pop
_give_back_empty = _idle_empty.append


def empty_block(operation, product, name, host="", port=0):
    try:
        block = _take_empty()
    except IndexError:
        block = EmptyBlock()
    block.is_open = True
    return block


# One loop per kind of block, written as an agent's code would use it.

def empty_block_loop() -> float:
    start = now_ns()
    for _ in range(CALLS):
        with empty_block("get", "Redis", "sessions", "127.0.0.1", 6379):
            work()
    return (now_ns() - start) / CALLS


def database_loop() -> float:
    database_call = tracing.database_call
    start = now_ns()
    for _ in range(CALLS):
        with database_call("PostgreSQL", "shop", "SELECT", "orders", SQL):
            work()
    return (now_ns() - start) / CALLS


def external_loop() -> float:
    external_call = tracing.external_call
    start = now_ns()
    for _ in range(CALLS):
        with external_call(URL, "urllib3", "GET"):
            work()
    return (now_ns() - start) / CALLS


def cache_loop() -> float:
    cache_call = tracing.cache_call
    start = now_ns()
    for _ in range(CALLS):
        with cache_call("get", "Redis", "sessions", "127.0.0.1", 6379):
            work()
    return (now_ns() - start) / CALLS


def blocks_in_one_traced_call(loop: Callable[[], float]) -> Callable[[], float]:
    return tracing.traced(loop)


def check_layer_records() -> None:
    """The timed layer cases must really push: a request whose blocks ran untraced
    would time the cheap path and say nothing about the layer's cost."""
    dumps = []

    def app(environ, start_response):
        tracing.traced(work)()
        with tracing.database_call("PostgreSQL", "shop", "SELECT", "orders", SQL):
            dumps.append(z.dump_transaction(threading.get_ident()))
        start_response("200 OK", [])
        return []

    tracing.TracingMiddleware(app, "root")({"REQUEST_METHOD": "GET", "PATH_INFO": "/"},
                                           lambda *_: None).close()
    if '"func_name":"__main__.work"' not in dumps[0] or '"sql":' not in dumps[0]:
        raise SystemExit(f"the layer recorded no node: {dumps}")


def build_cases() -> Dict[str, Callable[[], float]]:
    check_layer_records()
    traced_work = tracing.traced(work)
    otel = make_otel_tracer()
    otel_work = otel.start_as_current_span("work")(work)
    dd_work = dd_tracer.wrap("work")(work)

    def otel_case() -> float:
        with otel.start_as_current_span("root"):
            return calls_loop(otel_work)

    def dd_case() -> float:
        with dd_tracer.trace("root"):
            return calls_loop(dd_work)

    return {
        "bare call": lambda: calls_loop(work),
        "push_current + pop_current": in_transaction(pair_loop),
        "@traced": in_transaction(lambda: calls_loop(traced_work)),
        "database_call": in_transaction(database_loop),
        "external_call": in_transaction(external_loop),
        "cache_call": in_transaction(cache_loop),
        "empty block": empty_block_loop,
        "@traced on an event loop": on_event_loop(lambda: calls_loop(traced_work)),
        "database_call in @traced on an event loop": on_event_loop(
            blocks_in_one_traced_call(database_loop)),
        "cache_call in @traced on an event loop": on_event_loop(
            blocks_in_one_traced_call(cache_loop)),
        # Called by the application's coroutine, outside any synchronous @traced call:
        # to the layer, blocks in async code.
        "cache_call in async code": on_event_loop(cache_loop),
        "ASGI request, bare": asgi_requests(_answers_nothing),
        "ASGI request": asgi_requests(tracing.AsgiTracingMiddleware(_answers_nothing, "root")),
        "OpenTelemetry SDK": otel_case,
        "ddtrace": dd_case,
    }


def main() -> int:
    args = section_args(__doc__.split("\n\n")[0]).parse_args()
    logging.getLogger("ddtrace").setLevel(logging.CRITICAL)  # its writer's refused connections
    rounds = 40 if args.quick else 200
    cases = build_cases()
    for case in cases.values():  # first calls fill caches and lazy imports
        case()
    samples = interleaved(cases, rounds)
    result = {name: summary(values) for name, values in samples.items()}
    for name, figures in result.items():
        print(f"{name:44} {figures['min']:9.1f} ns  (median {figures['median']:9.1f})")
    if args.result:
        write_result(args.result, {"calls": CALLS, "rounds": rounds, "cases": result})
    return 0


if __name__ == "__main__":
    sys.exit(main())
