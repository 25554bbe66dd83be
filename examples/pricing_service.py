"""A second, separate HTTP service the shop asks for prices: an ASGI application under uvicorn.

It is traced through the layer's ASGI middleware: each request is one
transaction of its own. A price is the list price less a discount, looked up
side by side with asyncio.gather, so its transaction shows two sub-calls
whose times overlap, each under its own parent.
"""

from __future__ import annotations

import asyncio
import json
import re
import socket
import threading
import time
from typing import Any, Optional

from .tracing import ASGIApp, AsgiTracingMiddleware, Receive, Scope, Send, cache_call, traced

PRICES = {1: 8.5, 2: 9.99, 3: 7.25}
DISCOUNTS = {3: 0.5}
# A little latency, so the external call shows in the shop's waterfall and
# the two look-ups overlap in this service's.
DELAY_SECONDS = 0.004
START_TIMEOUT_SECONDS = 10.0

_PRICE_PATH = re.compile(r"^/prices/(\d+)$")


@traced
async def list_price(book: int) -> Optional[float]:
    with cache_call("get", "in-process", "list-prices"):
        await asyncio.sleep(DELAY_SECONDS)
        return PRICES.get(book)


@traced
async def discount(book: int) -> float:
    with cache_call("get", "in-process", "discounts"):
        await asyncio.sleep(DELAY_SECONDS / 2)
        return DISCOUNTS.get(book, 0.0)


@traced
async def price_of(book: int) -> Optional[float]:
    price, off = await asyncio.gather(list_price(book), discount(book))
    return None if price is None else round(price - off, 2)


async def pricing_app(scope: Scope, receive: Receive, send: Send) -> None:
    """GET /prices/<book>: {"book": n, "price": p}, or 404."""
    if scope["type"] == "lifespan":
        await _lifespan(receive, send)
        return
    match = _PRICE_PATH.match(scope.get("path", ""))
    price = await price_of(int(match.group(1))) if match else None
    if price is None:
        await _reply(send, 404, {"error": "no such price"})
    else:
        await _reply(send, 200, {"book": int(match.group(1)) if match else 0, "price": price})


async def _reply(send: Send, status: int, body: Any) -> None:
    data = json.dumps(body).encode("utf-8")
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"application/json"),
                            (b"content-length", str(len(data)).encode())]})
    await send({"type": "http.response.body", "body": data})


async def _lifespan(receive: Receive, send: Send) -> None:
    while True:
        message = await receive()
        if message["type"] == "lifespan.startup":
            await send({"type": "lifespan.startup.complete"})
        elif message["type"] == "lifespan.shutdown":
            await send({"type": "lifespan.shutdown.complete"})
            return


class PricingServer:
    """uvicorn serving the traced pricing application on 127.0.0.1 from a daemon thread."""

    def __init__(self, app: ASGIApp, port: int = 0) -> None:
        import uvicorn  # type: ignore[import-not-found, unused-ignore]  # the demo installs it

        # The HTTP requests it has taken: each is one transaction.
        self.requests = 0

        async def counting_app(scope: Scope, receive: Receive, send: Send) -> None:
            if scope["type"] == "http":
                self.requests += 1
            await app(scope, receive, send)

        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", port))
        self.server_address = self._socket.getsockname()
        config = uvicorn.Config(counting_app, log_level="warning", lifespan="on")
        self._server = uvicorn.Server(config)
        self._thread = threading.Thread(target=self._server.run, kwargs={"sockets": [self._socket]},
                                        name="pricing-service", daemon=True)
        self._thread.start()
        deadline = time.monotonic() + START_TIMEOUT_SECONDS
        while not self._server.started:
            if not self._thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError("the pricing service did not start")
            time.sleep(0.01)

    def shutdown(self) -> None:
        self._server.should_exit = True
        self._thread.join(START_TIMEOUT_SECONDS)

    def server_close(self) -> None:
        self._socket.close()


def start_pricing_service(port: int = 0) -> PricingServer:
    """Serves on 127.0.0.1; shutdown() and server_close() stop it."""
    return PricingServer(AsgiTracingMiddleware(pricing_app), port)
