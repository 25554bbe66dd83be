"""The thin tracing layer on its own: pushes, pops and drops it makes, and the ones it must not."""
import threading

import pytest

from examples_support import DocumentCatcher, shape

from examples import tracing


@tracing.traced
def add(a, b):
    return a + b


@tracing.traced
def fail():
    raise KeyError("boom")


def environ(method="GET", path="/things", query=""):
    return {"REQUEST_METHOD": method, "PATH_INFO": path, "QUERY_STRING": query}


def run_wsgi(app, env):
    """Calls a WSGI application as a server would: iterate the body, then close it."""
    statuses = []
    result = app(env, lambda status, headers: statuses.append(status))
    try:
        body = b"".join(result)
    finally:
        if hasattr(result, "close"):
            result.close()
    return statuses[0], body


def name(func):
    return f"{func.__module__}.{func.__qualname__}"


# Each traced block, used where it can be pushed and with arguments the module refuses.
BLOCKS = {
    "function": lambda: tracing.function_call("f"),
    "database": lambda: tracing.database_call("SQLite", "/tmp/x.db", "SELECT", "t", "SELECT 1"),
    "external": lambda: tracing.external_call("http://127.0.0.1:9/x", "urllib", "GET"),
    "cache": lambda: tracing.cache_call("get", "in-process", "c"),
    "unparsable URL": lambda: tracing.external_call("not a url", "urllib", "GET"),
}
EXPECTED_NODE = {
    "function": ["Func", "f", []],
    "database": ["Database", "SELECT t SQLite", []],
    "external": ["External", "GET 127.0.0.1:9/x urllib", []],
    "cache": ["Cache", "get c in-process", []],
    "unparsable URL": None,
}


@pytest.mark.parametrize("raises", [False, True], ids=["returns", "raises"])
@pytest.mark.parametrize("kind", BLOCKS)
def test_each_block_becomes_a_child_node_or_nothing(monkeypatch, z, kind, raises):
    catcher = DocumentCatcher(monkeypatch, z)
    failure = LookupError("from the block")

    def app(env, start_response):
        try:
            with BLOCKS[kind]():
                if raises:
                    raise failure
        except LookupError as caught:
            assert caught is failure  # the block's exception comes out as it is
        else:
            assert not raises
        start_response("200 OK", [])
        return [b"ok"]

    assert run_wsgi(tracing.TracingMiddleware(app, "root"), environ()) == ("200 OK", b"ok")
    [document] = catcher.wait_for(1)
    [root] = document["nodes_stack"]
    expected = [] if EXPECTED_NODE[kind] is None else [EXPECTED_NODE[kind]]
    assert shape(root) == ["Func", "root", expected]
    # A refused push is not followed by a pop: the root was closed once, by the layer.
    assert document["trace_node_count"] == 1 + len(expected)


@pytest.mark.parametrize("kind", BLOCKS)
def test_blocks_outside_a_request_run_untraced(z, kind):
    tid = threading.get_ident()
    assert z.get_transaction(tid) is None
    with BLOCKS[kind]():
        ran = True
    assert ran and z.get_transaction(tid) is None
    assert add(2, 3) == 5


@pytest.mark.parametrize("kind", ["@traced", *BLOCKS])
def test_a_refused_push_is_never_followed_by_a_pop(z, kind):
    """Pushed outside a request, the node is refused: a request opened inside sees no pop."""
    tid = threading.get_ident()

    def body():
        assert z.set_transaction(tid, "opened inside")
        assert z.push_current(tid, 1, 1.0, "root")

    try:
        if kind == "@traced":
            tracing.traced(body)()
        else:
            with BLOCKS[kind]():
                body()
        assert z.get_transaction_end_time(tid) == 0.0  # a stray pop would close the root
        assert '"trace_node_count":0' in z.dump_transaction(tid)
    finally:
        z.drop_transaction(tid)


def test_the_transaction_is_named_after_the_request_and_dropped_on_close(monkeypatch, z):
    catcher = DocumentCatcher(monkeypatch, z)
    seen = {}

    class Body:
        """A response body that records when the server closes it."""

        def __iter__(self):
            seen["open while iterating"] = z.get_transaction(threading.get_ident())
            yield b"x"

        def close(self):
            seen["closed"] = True

    def app(env, start_response):
        start_response("200 OK", [])
        add(1, 2)
        return Body()

    middleware = tracing.TracingMiddleware(app)
    assert run_wsgi(middleware, environ("POST", "/orders", "id=1")) == ("200 OK", b"x")
    assert seen == {"open while iterating": threading.get_ident(), "closed": True}
    assert z.get_transaction(threading.get_ident()) is None
    [document] = catcher.wait_for(1)
    assert (document["base_name"], document["path"]) == ("POST /orders", "/orders")
    assert shape(document["nodes_stack"][0]) == [
        "Func", name(app), [["Func", name(add), []]]]


@pytest.mark.parametrize("path_info, path", [
    ("/caf\u00c3\u00a9", "/café"),   # UTF-8 bytes as the server hands them over
    ("/\u00ff", "/\u00ff"),            # not UTF-8: kept as the server gave it
    ("", "/"),
])
def test_the_path_is_the_requests_path_as_text(monkeypatch, z, path_info, path):
    catcher = DocumentCatcher(monkeypatch, z)

    def app(env, start_response):
        start_response("200 OK", [])
        return []

    run_wsgi(tracing.TracingMiddleware(app, "root"), environ("GET", path_info))
    [document] = catcher.wait_for(1)
    assert (document["base_name"], document["path"]) == (f"GET {path}", path)


def test_exceptions_close_their_nodes_and_end_the_transaction(monkeypatch, z):
    catcher = DocumentCatcher(monkeypatch, z)

    def app(env, start_response):
        try:
            fail()
        except KeyError:
            pass
        fail()  # escapes the application

    with pytest.raises(KeyError):
        tracing.TracingMiddleware(app, "root")(environ(), lambda *a: None)
    assert z.get_transaction(threading.get_ident()) is None
    [document] = catcher.wait_for(1)
    assert shape(document["nodes_stack"][0]) == [
        "Func", "root", [["Func", name(fail), []], ["Func", name(fail), []]]]


@tracing.traced
def descend(depth):
    """Nests a function node and a cache node per level."""
    if depth:
        with tracing.cache_call("get", "in-process", "c"):
            descend(depth - 1)


def paths(node, above=()):
    """Each root-to-leaf list of nodes: nodes open at the same moment."""
    here = above + (node,)
    if not node["childrens"]:
        yield here
    for child in node["childrens"]:
        yield from paths(child, here)


def test_nodes_open_together_have_distinct_ids(monkeypatch, z):
    catcher = DocumentCatcher(monkeypatch, z)

    def app(env, start_response):
        descend(3)
        descend(2)
        start_response("200 OK", [])
        return []

    run_wsgi(tracing.TracingMiddleware(app, "root"), environ())
    [document] = catcher.wait_for(1)
    [root] = document["nodes_stack"]

    def level(depth):
        inner = [["Cache", "get c in-process", [level(depth - 1)]]] if depth else []
        return ["Func", name(descend), inner]

    assert shape(root) == ["Func", "root", [level(3), level(2)]]
    for path in paths(root):
        ids = [node["node_id"] for node in path]
        assert len(set(ids)) == len(ids), ids


def test_a_block_closes_its_node_once(monkeypatch, z):
    catcher = DocumentCatcher(monkeypatch, z)

    def app(env, start_response):
        block = tracing.cache_call("get", "in-process", "c")
        with block:
            pass
        block.__exit__(None, None, None)  # closed already: no second pop
        with tracing.function_call("f"):
            with tracing.cache_call("get", "in-process", "c"):
                pass
        start_response("200 OK", [])
        return []

    run_wsgi(tracing.TracingMiddleware(app, "root"), environ())
    [document] = catcher.wait_for(1)
    cache = ["Cache", "get c in-process", []]
    assert shape(document["nodes_stack"][0]) == ["Func", "root", [cache, ["Func", "f", [cache]]]]
    assert document["trace_node_count"] == 4


def test_activate_reaches_the_module_once(monkeypatch):
    calls = []
    monkeypatch.setattr(tracing, "_activated", False)
    monkeypatch.setattr(tracing.core, "activate", lambda token, addr: calls.append(addr) or True)
    assert tracing.activate("t", "127.0.0.1:1") is True
    assert tracing.activate("t", "127.0.0.1:2") is False
    assert calls == ["127.0.0.1:1"]


SENTINEL = []


def full(a, b=SENTINEL, /, c=3, *, d, e=SENTINEL):
    return (a, b, c, d, e)


def spread(*args, **kwargs):
    return (args, kwargs)


def reserved(_zelk_func, b=1):
    return (_zelk_func, b)


class PriceList:
    def price(self, item, discount=SENTINEL):
        return (item, discount)

    traced_price = tracing.traced(price)


# Callables of every shape of signature, with calls that bind and calls that
# do not: @traced must take the same calls, hand over the same arguments and
# raise the same errors. `exact`: the wrapper takes the function's own
# parameters, so a call that does not bind fails before its node opens.
SIGNATURES = {
    "named, defaults, positional-only, keyword-only": (full, tracing.traced(full), True, [
        ((1,), {"d": 4}), ((1, 2, 3), {"d": 4, "e": 5}), ((1,), {"c": 9, "d": 0}),
        ((), {"d": 4}), ((1,), {}), ((1, 2, 3, 4), {"d": 4}), ((1,), {"b": 2, "d": 4}),
        ((1,), {"d": 4, "f": 6})]),
    "a method": (PriceList().price, PriceList().traced_price, True, [
        (("tea",), {}), (("tea", 5), {}), ((), {"item": "tea"}), ((), {})]),
    "*args and **kwargs": (spread, tracing.traced(spread), False, [((), {}), ((1, 2), {"x": 3})]),
    "a parameter named like the wrapper's own": (reserved, tracing.traced(reserved), False, [
        ((1,), {}), ((), {"_zelk_func": 2}), ((), {})]),
    "a builtin": (len, tracing.traced(len), False, [(([1, 2],), {}), ((), {})]),
}


def outcome(func, args, kwargs):
    try:
        return ("returned", func(*args, **kwargs))
    except TypeError as error:
        return ("raised", str(error))


@pytest.mark.parametrize("case", SIGNATURES)
def test_traced_takes_the_same_calls_as_the_function(monkeypatch, z, case):
    plain, traced, exact, calls = SIGNATURES[case]
    expected = [outcome(plain, args, kwargs) for args, kwargs in calls]
    assert [outcome(traced, args, kwargs) for args, kwargs in calls] == expected

    catcher = DocumentCatcher(monkeypatch, z)
    inside = []

    def app(env, start_response):
        inside.extend(outcome(traced, args, kwargs) for args, kwargs in calls)
        start_response("200 OK", [])
        return []

    run_wsgi(tracing.TracingMiddleware(app, "root"), environ())
    assert inside == expected
    [document] = catcher.wait_for(1)
    [root] = document["nodes_stack"]
    bound = sum(kind == "returned" for kind, _ in expected)
    assert len(shape(root)[2]) == (bound if exact else len(calls))


def test_traced_hands_over_the_functions_own_default_objects():
    traced = tracing.traced(full)
    result = traced(1, d=4)
    assert result[1] is SENTINEL and result[4] is SENTINEL
    assert PriceList().traced_price("tea")[1] is SENTINEL
