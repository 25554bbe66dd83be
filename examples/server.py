"""Serving the shop: a threaded wsgiref server on 127.0.0.1, the shop wrapped for tracing."""

from __future__ import annotations

import threading
from pathlib import Path
from socketserver import ThreadingMixIn
from typing import Any
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

from .app import ShopApp
from .cache import TtlCache
from .store import BookStore
from .tracing import TracingMiddleware

CACHE_TTL_SECONDS = 60.0


class ThreadingWSGIServer(ThreadingMixIn, WSGIServer):
    """Each request on its own thread, as a production server would serve it."""

    daemon_threads = True


class _QuietHandler(WSGIRequestHandler):
    def log_message(self, format: str, *args: Any) -> None:
        pass  # the demo prints its own one line per request


def build_shop(data_dir: Path, pricing_url: str) -> ShopApp:
    return ShopApp(BookStore(data_dir / "shop.sqlite3"), TtlCache("shop", CACHE_TTL_SECONDS),
                   pricing_url)


def start_shop(app: ShopApp, port: int = 0) -> WSGIServer:
    """Serves the traced shop from a daemon thread; shutdown() and server_close() stop it."""
    server = make_server("127.0.0.1", port, TracingMiddleware(app),
                         server_class=ThreadingWSGIServer, handler_class=_QuietHandler)
    threading.Thread(target=server.serve_forever, name="shop-server", daemon=True).start()
    return server
