"""The example shop served over real HTTP: each request becomes one transaction with the right tree."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from examples_support import DocumentCatcher, all_nodes, check_timings, shape

from examples.demo import Request, send
from examples.pricing_service import PRICES, DISCOUNTS
from examples.server import build_shop, start_shop


class _Prices(BaseHTTPRequestHandler):
    """The pricing service's answers, untraced: these tests look at the shop's transactions."""

    def do_GET(self):
        book = int(self.path.rsplit("/", 1)[1])
        status, body = (200, {"book": book, "price": PRICES[book] - DISCOUNTS.get(book, 0.0)}) \
            if book in PRICES else (404, {"error": "no such price"})
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def start_prices():
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Prices)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.fixture
def shop(tmp_path):
    pricing = start_prices()
    app = build_shop(tmp_path, f"http://127.0.0.1:{pricing.server_address[1]}")
    server = start_shop(app)
    yield f"http://127.0.0.1:{server.server_address[1]}", pricing.server_address[1], app
    for running in (server, pricing):
        running.shutdown()
        running.server_close()


def db(operation, table):
    return ("Database", f"{operation} {table} SQLite", [])


def cache(operation):
    return ("Cache", f"{operation} shop in-process", [])


def view(name, *children):
    return ("Func", f"ShopApp.{name}", list(children))


# In order: the cache starts empty, so the second list is a hit and the price
# is fetched once. PRICING stands for the pricing service's port.
SCRIPT = [
    (Request("GET", "/books"), 200, [view("list_books", cache("get"), db("SELECT", "books"),
                                          cache("set"))]),
    (Request("GET", "/books"), 200, [view("list_books", cache("get"))]),
    (Request("GET", "/books/2"), 200, [view(
        "show_book", db("SELECT", "books"),
        view("price", cache("get"), ("External", "GET 127.0.0.1:PRICING/prices/2 urllib", []),
             cache("set")))]),
    (Request("GET", "/books/2"), 200, [view(
        "show_book", db("SELECT", "books"), view("price", cache("get")))]),
    (Request("POST", "/orders", {"book_id": 2, "quantity": 3}), 201, [view(
        "place_order", db("SELECT", "books"), db("INSERT", "orders"), db("SELECT", "orders"))]),
    (Request("POST", "/orders", {"quantity": 3}), 400, [view("place_order")]),
    (Request("GET", "/books/9"), 404, [view("show_book", db("SELECT", "books"))]),
    (Request("GET", "/nowhere"), 404, []),
    (Request("DELETE", "/books"), 405, []),
]


def test_each_request_is_one_transaction_with_its_call_tree(shop, monkeypatch, z):
    base_url, pricing_port, _ = shop
    catcher = DocumentCatcher(monkeypatch, z)
    for index, (request, status, children) in enumerate(SCRIPT):
        assert send(base_url, request)[0] == status, request
        document = catcher.wait_for(index + 1)[index]
        assert document["base_name"] == f"{request.method} {request.path}"
        assert document["path"] == request.path
        [root] = document["nodes_stack"]
        expected = ("Func", "ShopApp", children)
        assert shape(root) == json.loads(json.dumps(expected).replace("PRICING", str(pricing_port)))
        check_timings(root)
        # Every node was closed exactly once.
        assert document["trace_node_count"] == len(list(all_nodes(root)))


def test_statements_reach_the_collector_without_their_values(shop, monkeypatch, z):
    base_url, _, app = shop
    catcher = DocumentCatcher(monkeypatch, z)
    assert send(base_url, Request("POST", "/orders", {"book_id": 3, "quantity": 7}))[0] == 201
    [document] = catcher.wait_for(1)
    statements = [(n["operation"], n["target"], n["sql"], n["database_name"])
                  for n in all_nodes(document["nodes_stack"][0]) if n["type"] == "Database"]
    database = str(app.store.path)
    assert statements == [
        ("SELECT", "books", "SELECT id, title, author FROM books WHERE id = ?", database),
        ("INSERT", "orders", "INSERT INTO orders (book_id, quantity) VALUES (?, ?)", database),
        ("SELECT", "orders", "SELECT id FROM orders WHERE rowid = last_insert_rowid()", database),
    ]
    # The order really is in the database.
    assert app.store._run("SELECT", "orders", "SELECT book_id, quantity FROM orders") == [(3, 7)]


def test_concurrent_requests_keep_their_transactions_apart(shop, monkeypatch, z):
    from concurrent.futures import ThreadPoolExecutor

    base_url, _, _ = shop
    catcher = DocumentCatcher(monkeypatch, z)
    paths = [f"/books/{n}" for n in (1, 2, 3)] * 4
    with ThreadPoolExecutor(max_workers=6) as pool:
        statuses = list(pool.map(lambda p: send(base_url, Request("GET", p))[0], paths))
    assert statuses == [200] * len(paths)
    documents = catcher.wait_for(len(paths))
    assert sorted(d["path"] for d in documents) == sorted(paths)
    for document in documents:
        [root] = document["nodes_stack"]
        [show_book] = root["childrens"]
        assert show_book["func_name"].endswith("show_book")
        check_timings(root)


def test_the_pricing_service_under_uvicorn_records_its_side_by_side_look_ups(monkeypatch, z):
    pytest.importorskip("uvicorn")
    from examples.pricing_service import start_pricing_service

    catcher = DocumentCatcher(monkeypatch, z)
    pricing = start_pricing_service()
    try:
        base_url = f"http://127.0.0.1:{pricing.server_address[1]}"
        replies = [send(base_url, Request("GET", path))[:2] for path in ("/prices/3", "/prices/9")]
    finally:
        pricing.shutdown()
        pricing.server_close()
    assert replies == [(200, {"book": 3, "price": 6.75}), (404, {"error": "no such price"})]
    documents = catcher.wait_for(2)
    assert [d["base_name"] for d in documents] == ["GET /prices/3", "GET /prices/9"]
    look_ups = [("Func", "examples.pricing_service.discount",
                 [("Cache", "get discounts in-process", [])]),
                ("Func", "examples.pricing_service.list_price",
                 [("Cache", "get list-prices in-process", [])])]
    for document in documents:
        [root] = document["nodes_stack"]
        [price_of] = root["childrens"]
        kind, name, children = shape(price_of)
        assert (kind, name) == ("Func", "examples.pricing_service.price_of")
        assert sorted(children) == json.loads(json.dumps(look_ups))
        check_timings(root)
        # The two look-ups ran side by side: each began before the other ended.
        first, second = price_of["childrens"]
        assert first["start_time"] < second["end_time"] and second["start_time"] < first["end_time"]
        assert document["trace_node_count"] == len(list(all_nodes(root)))
