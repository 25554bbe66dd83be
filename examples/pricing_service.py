"""A second, separate HTTP service the shop asks for prices (not traced: it is "remote")."""

from __future__ import annotations

import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PRICES = {1: 8.5, 2: 9.99, 3: 7.25}
# A little latency, so the external call shows in the waterfall.
DELAY_SECONDS = 0.004

_PRICE_PATH = re.compile(r"^/prices/(\d+)$")


class _Handler(BaseHTTPRequestHandler):
    def do_GET(self) -> None:
        time.sleep(DELAY_SECONDS)
        match = _PRICE_PATH.match(self.path.split("?", 1)[0])
        book = int(match.group(1)) if match else 0
        price = PRICES.get(book)
        if price is None:
            self._reply(404, {"error": "no such price"})
        else:
            self._reply(200, {"book": book, "price": price})

    def _reply(self, status: int, body: object) -> None:
        data = json.dumps(body).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format: str, *args: object) -> None:
        pass  # keep the demo's output to what matters


def start_pricing_service(port: int = 0) -> ThreadingHTTPServer:
    """Serves on 127.0.0.1 from a daemon thread; shutdown() and server_close() stop it."""
    server = ThreadingHTTPServer(("127.0.0.1", port), _Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, name="pricing-service", daemon=True).start()
    return server
