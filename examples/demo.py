"""Runs the traced shop and pricing service, drives a few real requests through them, and waits
for delivery.

    ZELK_DEMO_TOKEN=... SSL_CERT_FILE=ca.pem \\
        python -m examples.demo --collector 127.0.0.1:PORT --received docs.jsonl

The shop is a WSGI application on a threaded wsgiref server; the pricing
service it asks is an ASGI application under uvicorn. Each request either of
them serves is one transaction. The token comes from the environment rather
than the command line, where other users of the machine could read it. With
--received (the collector's JSON-lines file) the run waits until every
transaction of both services has arrived there and exits non-zero when they
have not all arrived in time.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

from . import tracing
from .pricing_service import start_pricing_service
from .server import build_shop, start_shop

REQUEST_TIMEOUT_SECONDS = 5.0


@dataclass(frozen=True)
class Request:
    method: str
    path: str
    body: Optional[dict[str, Any]] = None


# Each request exercises another mix of nodes: a cache miss with a query, a
# cache hit, a query with a call to the pricing service, two queries and an
# insert, and a miss.
SCRIPT = (
    Request("GET", "/books"),
    Request("GET", "/books"),
    Request("GET", "/books/2"),
    Request("POST", "/orders", {"book_id": 2, "quantity": 1}),
    Request("GET", "/books/9"),
)


def send(base_url: str, request: Request) -> tuple[int, Any, float]:
    """Status, decoded JSON body and elapsed seconds of one real HTTP request."""
    data = None if request.body is None else json.dumps(request.body).encode("utf-8")
    http_request = urllib.request.Request(base_url + request.path, data=data, method=request.method)
    if data is not None:
        http_request.add_header("Content-Type", "application/json")
    started = time.monotonic()
    try:
        with urllib.request.urlopen(http_request, timeout=REQUEST_TIMEOUT_SECONDS) as reply:
            status, raw = reply.status, reply.read()
    except urllib.error.HTTPError as error:
        status, raw = error.code, error.read()
    return status, json.loads(raw or b"null"), time.monotonic() - started


def summary(body: Any) -> str:
    if isinstance(body, list):
        return f"{len(body)} books"
    if isinstance(body, dict):
        if "title" in body:
            return f"{body['title']!r} at {body.get('price')}"
        if "order" in body:
            return f"order {body['order']}"
        if "error" in body:
            return str(body["error"])
    return json.dumps(body)


def count_lines(path: Path) -> int:
    try:
        with path.open("rb") as received:
            return sum(1 for line in received if line.strip())
    except FileNotFoundError:
        return 0


def wait_for_delivery(received: Path, expected: int, timeout: float) -> int:
    """Waits until `received` holds `expected` documents; prints progress; returns the count."""
    started = time.monotonic()
    print(f"  waiting for the worker to deliver {expected} transactions "
          "(it replaces its first connection after 10 s) ", end="", flush=True)
    count, seconds_shown = count_lines(received), 0
    while count < expected and time.monotonic() - started < timeout:
        time.sleep(0.2)
        count = count_lines(received)
        if int(time.monotonic() - started) > seconds_shown:
            seconds_shown += 1
            print(".", end="", flush=True)
    print(f" {count} received after {time.monotonic() - started:.1f} s", flush=True)
    return count


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--collector", help="collector address host:port (token in ZELK_DEMO_TOKEN)")
    parser.add_argument("--received", type=Path,
                        help="the collector's JSON-lines file: wait until all transactions are in it")
    parser.add_argument("--wait", type=float, default=30.0, help="seconds to wait for delivery")
    args = parser.parse_args(argv)

    token = os.environ.get("ZELK_DEMO_TOKEN", "")
    if args.collector and not token:
        parser.error("set ZELK_DEMO_TOKEN to the collector's token")

    with tempfile.TemporaryDirectory(prefix="zelk-shop-") as data_dir:
        pricing = start_pricing_service()
        pricing_url = f"http://127.0.0.1:{pricing.server_address[1]}"
        shop = start_shop(build_shop(Path(data_dir), pricing_url))
        base_url = f"http://127.0.0.1:{shop.server_address[1]}"
        print(f"  shop (WSGI, wsgiref) on {base_url}, pricing service (ASGI, uvicorn) on "
              f"{pricing_url}, SQLite in {data_dir}", flush=True)
        if args.collector:
            tracing.activate(token, args.collector)
        try:
            for request in SCRIPT:
                status, body, elapsed = send(base_url, request)
                print(f"  {request.method:<4} {request.path:<9} -> {status}  "
                      f"{summary(body):<32} {elapsed * 1000:6.1f} ms", flush=True)
            expected = len(SCRIPT) + pricing.requests
            print(f"  {len(SCRIPT)} requests to the shop, {pricing.requests} from it to the pricing "
                  f"service: {expected} transactions", flush=True)
            if args.received is None:
                return 0
            count = wait_for_delivery(args.received, expected, args.wait)
            return 0 if count >= expected else 1
        finally:
            for server in (shop, pricing):
                server.shutdown()
                server.server_close()


if __name__ == "__main__":
    sys.exit(main())
