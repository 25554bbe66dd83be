"""A local sink that answers the peers' exporters, as their own back ends would, and counts.

OTLP/HTTP posts (/v1/traces) get 200 and an empty body; ddtrace's trace
posts (/v0.x/traces) get 200 and the agent's {"rate_by_service":{}};
anything else a peer sends (telemetry, /info) gets 200 too. GET /_counts
answers what arrived: requests and bytes by path.

    python bench/served_sink.py   # prints: listening on 127.0.0.1:PORT
"""
from __future__ import annotations

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Dict

_counts: Dict[str, Dict[str, int]] = {}
_lock = threading.Lock()


class Sink(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the exporters use it

    def _answer(self, body: bytes, content_type: str = "application/json") -> None:
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _take(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        with _lock:
            entry = _counts.setdefault(path, {"requests": 0, "bytes": 0})
            entry["requests"] += 1
            entry["bytes"] += len(data)
        if path.startswith("/v0.") and path.endswith("/traces"):
            self._answer(b'{"rate_by_service":{}}')
        elif path == "/v1/traces":
            self._answer(b"", "application/x-protobuf")
        else:
            self._answer(b"{}")

    do_POST = do_PUT = _take

    def do_GET(self) -> None:
        if self.path == "/_counts":
            with _lock:
                self._answer(json.dumps(_counts).encode())
        elif self.path == "/info":
            self._answer(json.dumps({"endpoints": ["/v0.4/traces", "/v0.5/traces"]}).encode())
        else:
            self._answer(b"{}")

    def log_message(self, *args: object) -> None:
        pass


def main() -> int:
    server = ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    server.daemon_threads = True
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
