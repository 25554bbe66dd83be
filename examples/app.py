"""The example shop: a WSGI application over SQLite, a cache and a pricing service."""

from __future__ import annotations

import json
import re
import urllib.error
import urllib.request
from http import HTTPStatus
from typing import TYPE_CHECKING, Any, Callable, Iterable, Optional

from .cache import TtlCache
from .store import BookStore
from .tracing import external_call, traced

if TYPE_CHECKING:
    from _typeshed.wsgi import StartResponse, WSGIEnvironment

# What a view returns: the status and a JSON-able body.
Reply = tuple[int, Any]

OUTGOING_TIMEOUT_SECONDS = 2.0
MAX_BODY_BYTES = 64 * 1024


class ShopApp:
    """GET /, GET /books, GET /books/<id>, POST /orders; JSON in and out."""

    def __init__(self, store: BookStore, cache: TtlCache[Any], pricing_url: str) -> None:
        self.store = store
        self.cache = cache
        self.pricing_url = pricing_url.rstrip("/")
        self._routes: list[tuple[str, re.Pattern[str], Callable[..., Reply]]] = [
            ("GET", re.compile(r"/"), self.index),
            ("GET", re.compile(r"/books"), self.list_books),
            ("GET", re.compile(r"/books/(\d+)"), self.show_book),
            ("POST", re.compile(r"/orders"), self.place_order),
        ]

    def __call__(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        status, body = self._dispatch(environ)
        data = json.dumps(body).encode("utf-8")
        start_response(
            f"{status} {HTTPStatus(status).phrase}",
            [("Content-Type", "application/json"), ("Content-Length", str(len(data)))],
        )
        return [data]

    def _dispatch(self, environ: WSGIEnvironment) -> Reply:
        method = environ.get("REQUEST_METHOD", "GET")
        path = environ.get("PATH_INFO") or "/"
        allowed = False
        for route_method, pattern, view in self._routes:
            match = pattern.fullmatch(path)
            if match is None:
                continue
            if route_method != method:
                allowed = True
                continue
            if method == "POST":
                return view(_read_json(environ))
            return view(*match.groups())
        if allowed:
            return 405, {"error": "method not allowed"}
        return 404, {"error": "not found"}

    # views

    @traced
    def index(self) -> Reply:
        return 200, {"routes": ["/books", "/books/<id>", "POST /orders"]}

    @traced
    def list_books(self) -> Reply:
        books = self.cache.get("books")
        if books is None:
            books = [_book_json(row) for row in self.store.all_books()]
            self.cache.set("books", books)
        return 200, books

    @traced
    def show_book(self, book_id: str) -> Reply:
        row = self.store.book(int(book_id))
        if row is None:
            return 404, {"error": "no such book"}
        book = _book_json(row)
        book["price"] = self.price(int(book_id))
        return 200, book

    @traced
    def place_order(self, order: Optional[dict[str, Any]]) -> Reply:
        if order is None:
            return 400, {"error": "expected a JSON object"}
        book_id, quantity = order.get("book_id"), order.get("quantity", 1)
        if not isinstance(book_id, int) or not isinstance(quantity, int) or quantity < 1:
            return 400, {"error": "book_id and a positive quantity are required"}
        if self.store.book(book_id) is None:
            return 404, {"error": "no such book"}
        return 201, {"order": self.store.add_order(book_id, quantity)}

    # helpers

    @traced
    def price(self, book_id: int) -> Optional[float]:
        key = f"price:{book_id}"
        cached: Optional[float] = self.cache.get(key)
        if cached is not None:
            return cached
        url = f"{self.pricing_url}/prices/{book_id}"
        try:
            with external_call(url, "urllib", "GET"):
                with urllib.request.urlopen(url, timeout=OUTGOING_TIMEOUT_SECONDS) as reply:
                    price = float(json.load(reply)["price"])
        except (urllib.error.URLError, OSError, ValueError, KeyError):
            return None  # the shop still answers without a price
        self.cache.set(key, price)
        return price


def _book_json(row: tuple[Any, ...]) -> dict[str, Any]:
    book_id, title, author = row
    return {"id": book_id, "title": title, "author": author}


def _read_json(environ: WSGIEnvironment) -> Optional[dict[str, Any]]:
    try:
        length = int(environ.get("CONTENT_LENGTH") or 0)
    except ValueError:
        return None
    if not 0 < length <= MAX_BODY_BYTES:
        return None
    try:
        value = json.loads(environ["wsgi.input"].read(length))
    except ValueError:
        return None
    return value if isinstance(value, dict) else None
