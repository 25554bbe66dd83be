#!/usr/bin/env python3
"""The served route without a server: bench/served_app.py's Flask app called directly.

What a request adds when the layer's calls run between a real application's
code, apart from any server, socket or output thread: the WSGI callable of
bench/served_app.py (Flask, three traced functions, two database and two
cache blocks, under the layer's WSGI middleware) is called in-process with a
prepared environ, its body read and closed, as a server would. Each agent
runs in an interpreter of its own (SERVED_AGENT: `none`, or `zelk-off`, the
layer recording with the module not activated, so that no other thread runs);
a round runs each once, in an order that alternates between rounds. Per run:
the CPU of the calling thread per request (time.thread_time_ns over all the
requests after a warm-up). Printed: each agent's median over the rounds, and
what the layer adds (the difference of the medians, and its ratio to the
no-agent request).

The same calls timed in a loop (bench/layer.py) cost several times less: here
they run cold, between the application's code.

Run it with the interpreter that bench/served.sh sets up (Flask is there), on
one core:

    taskset -c 4 build/served-venv/bin/python bench/route_direct.py [--rounds 5] [--requests 5000]
"""
from __future__ import annotations

import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import time
from typing import Any, Dict, List

HERE = os.path.dirname(os.path.abspath(__file__))
AGENTS = ("none", "zelk-off")
WARM_UP = 300


def environ() -> Dict[str, Any]:
    return {"REQUEST_METHOD": "GET", "PATH_INFO": "/api/users/7/orders", "QUERY_STRING": "",
            "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "8000", "SERVER_PROTOCOL": "HTTP/1.1",
            "HTTP_HOST": "127.0.0.1:8000", "REMOTE_ADDR": "127.0.0.1",
            "wsgi.url_scheme": "http", "wsgi.input": io.BytesIO(b""), "wsgi.errors": sys.stderr,
            "wsgi.version": (1, 0), "wsgi.multithread": False, "wsgi.multiprocess": False,
            "wsgi.run_once": False}


def child(requests: int) -> None:
    """One run: prints the calling thread's CPU per request, in µs, as JSON."""
    sys.path.insert(0, HERE)
    import served_app

    app = served_app._make_flask()
    statuses: List[str] = []

    def start_response(status: str, headers: Any, exc_info: Any = None) -> None:
        statuses.append(status)

    def one() -> None:
        body = app(environ(), start_response)
        for _ in body:
            pass
        close = getattr(body, "close", None)
        if close is not None:
            close()

    for _ in range(WARM_UP):
        one()
    if statuses[-1] != "200 OK":
        raise SystemExit(f"the route answered {statuses[-1]}")
    start = time.thread_time_ns()
    for _ in range(requests):
        one()
    print(json.dumps({"us": (time.thread_time_ns() - start) / requests / 1000}))


def run(agent: str, requests: int) -> float:
    out = subprocess.run([sys.executable, __file__, "--child", "--requests", str(requests)],
                         env={**os.environ, "SERVED_AGENT": agent}, capture_output=True,
                         text=True, check=True)
    return float(json.loads(out.stdout.strip().splitlines()[-1])["us"])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    # Enough to time, few enough that the queue stays far below its bound.
    parser.add_argument("--requests", type=int, default=5000)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.requests)
        return 0
    figures: Dict[str, List[float]] = {agent: [] for agent in AGENTS}
    for round_no in range(args.rounds):
        order = AGENTS if round_no % 2 == 0 else tuple(reversed(AGENTS))
        for agent in order:
            figures[agent].append(run(agent, args.requests))
        print(f"  round {round_no + 1}: " + ", ".join(
            f"{agent} {figures[agent][-1]:.1f} µs" for agent in AGENTS), file=sys.stderr)
    none = statistics.median(figures["none"])
    off = statistics.median(figures["zelk-off"])
    print(f"CPU of the calling thread a request, median of {args.rounds} rounds of "
          f"{args.requests} requests: no agent {none:.1f} µs, the layer (module not activated) "
          f"{off:.1f} µs: +{off - none:.1f} µs, {off / none:.3f} times")
    return 0


if __name__ == "__main__":
    sys.exit(main())
