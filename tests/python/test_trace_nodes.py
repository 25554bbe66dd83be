"""Trace-node calls and the documents they produce."""
import json

import pytest

import zelkagent_core as z


def doc_of(t):
    return json.loads(z.dump_transaction(t))


def test_nested_calls_build_a_tree(tid):
    t = tid()
    z.set_transaction(t, "t")
    assert z.push_current(t, 1, 10.0, "view") is True
    assert z.push_current(t, 2, 10.1) is True
    assert z.pop_current(t, 2, 10.2) == 1
    assert z.push_current(t, 3, 10.3, "") is True
    assert z.pop_current(t, 3, 10.4) == 1
    assert z.pop_current(t, 1, 11.0) is None  # the root closes in place
    doc = doc_of(t)
    (root,) = doc["nodes_stack"]
    assert [c["node_id"] for c in root["childrens"]] == [2, 3]  # in closing order
    assert [c["func_name"] for c in root["childrens"]] == ["unknow", ""]
    assert doc["trace_node_count"] == 3
    assert root["duration"] == 1.0


def test_push_without_transaction_stores_nothing(tid):
    t = tid()
    calls = [
        lambda: z.push_current(t, 1, 0.0),
        lambda: z.push_current_external(t, 1, 0.0, "http://h/", "l", "GET"),
        lambda: z.push_current_database(t, 1, 0.0, "MySQL", "d", None, None, "SELECT", "t", "q"),
        lambda: z.push_current_cache(t, 1, 0.0, "0", "h", 1, "GET", "Redis"),
    ]
    for call in calls:
        assert call() is False
    assert z.pop_current(t, 1, 1.0) is None
    z.set_transaction(t, "t")
    assert doc_of(t)["nodes_stack"] == []


def test_mismatched_pop_discards_the_top(tid):
    t = tid()
    z.set_transaction(t, "t")
    z.push_current(t, 1, 0.0)
    z.push_current(t, 2, 1.0)
    assert z.pop_current(t, 99, 2.0) is None
    doc = doc_of(t)
    assert doc["nodes_stack"][0]["childrens"] == []
    assert doc["trace_node_count"] == 1


@pytest.mark.parametrize(
    "url,host,port,path",
    [
        ("http://10.0.0.5:8080/api/items?q=1#frag", "10.0.0.5", 8080, "/api/items"),
        ("https://example.com:443/x", "example.com", 0, "/x"),
        ("https://example.com/x", "example.com", 0, "/x"),
        ("http://example.com:80/", "example.com", 0, "/"),
        ("http://example.com:8443", "example.com", 8443, "/"),
        ("http://EXAMPLE.com/a b", "example.com", 0, "/a%20b"),
        ("http://h/a/../b", "h", 0, "/b"),
        ("http://[::1]:9000/p", "[::1]", 9000, "/p"),
        ("data:text/plain,hello", "undef", 0, "text/plain,hello"),
        # Long, but what it maps to is short enough for a domain name.
        pytest.param("http://" + "\u00ad" * 600_000 + "a.com/x", "a.com", 0, "/x",
                     id="1.2 MB host that maps to a.com"),
    ],
)
def test_external_url_decomposition(tid, url, host, port, path):
    t = tid()
    z.set_transaction(t, "t")
    assert z.push_current_external(t, 1, 0.0, url, "Requests", "get") is True
    node = doc_of(t)["nodes_stack"][0]
    assert (node["host"], node["port"], node["path"]) == (host, port, path)
    assert (node["library"], node["method"]) == ("Requests", "get")


@pytest.mark.parametrize("url", [
    "", "/relative/path", "http://", "http://h:99999/", "https://a b/",
    # Too long for a domain name once mapped: refused after the mapping alone.
    pytest.param("http://" + "\u00e9." * 400_000 + "com/", id="1.2 MB host of 400,000 labels"),
])
def test_unparsable_url_returns_false_and_stores_nothing(tid, url):
    t = tid()
    z.set_transaction(t, "t")
    assert z.push_current_external(t, 1, 0.0, url, "l", "GET") is False
    assert doc_of(t)["nodes_stack"] == []


@pytest.mark.parametrize(
    "product,host,port,want_host,want_port",
    [
        ("PostgreSQL", None, None, "127.0.0.1", 5432),
        ("MySQL", "", 0, "127.0.0.1", 3306),
        ("Oracle", None, None, "", 0),
        ("PostgreSQL", "db.internal", None, "db.internal", 5432),
    ],
)
def test_database_defaults(tid, product, host, port, want_host, want_port):
    t = tid()
    z.set_transaction(t, "t")
    assert z.push_current_database(t, 1, 0.0, product, "app", host, port, "SELECT", "users",
                                   "SELECT * FROM users WHERE id = ?")
    node = doc_of(t)["nodes_stack"][0]
    assert (node["host"], node["port"]) == (want_host, want_port)


def test_keywords_bind_like_positions(tid):
    a, b = tid(), tid()
    for t in (a, b):
        z.set_transaction(t, "t")
    z.push_current_database(a, 1, 0.0, "SQLite", "/tmp/db", "h", 1, "SELECT", "t", "q")
    z.push_current_database(sql="q", target="t", operation="SELECT", port=1, host="h",
                            database_name="/tmp/db", database_product="SQLite", start_time=0.0,
                            node_id=1, id=b)
    z.push_current_cache(a, 2, 0.0, "0", "r", 6379, "GET", "Redis")
    z.push_current_cache(b, 2, 0.0, database_product="Redis", operation="GET", port=6379,
                         host="r", database_name="0")
    strip = lambda d: {k: v for k, v in d.items() if k != "guid"}
    assert strip(doc_of(a)) == strip(doc_of(b))


def test_deep_tree_survives_dump_drop_and_exit():
    from conftest import run_python

    code = """
        import json, zelkagent_core as z
        depth = 300_000
        for t in (1, 2):
            z.set_transaction(t, "deep")
            for i in range(1, depth + 1):
                z.push_current(t, i, 0.0)
            for i in range(depth, 1, -1):
                assert z.pop_current(t, i, 1.0) == i - 1
        text = z.dump_transaction(1)
        print(len(text) > depth * 100, text.count('"childrens":[{'))
        print(z.drop_transaction(1))
        # transaction 2 stays open: the process exits with it
    """
    result = run_python(code, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["True", str(300_000 - 1), "True"]
