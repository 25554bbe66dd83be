"""Transaction calls seen from Python."""
import json
import re

import zelkagent_core as z


def test_open_twice_keeps_first(tid):
    t = tid()
    assert z.set_transaction(t, "GET /x") is True
    guid = json.loads(z.dump_transaction(t))["guid"]
    assert z.set_transaction(t, "POST /y", "/y") is False
    doc = json.loads(z.dump_transaction(t))
    assert (doc["base_name"], doc["path"], doc["guid"]) == ("GET /x", "", guid)


def test_lifecycle(tid):
    t = tid()
    assert z.get_transaction(t) is None
    assert z.dump_transaction(t) == ""
    assert z.set_transaction_path(t, "/p") is False
    assert z.get_transaction(t) is None  # neither call opened anything

    assert z.set_transaction(t, "name", "/a?q=1")
    assert z.get_transaction(t) == t
    first = z.dump_transaction(t)
    assert z.dump_transaction(t) == first  # dumping changes nothing
    assert json.loads(first)["path"] == "/a?q=1"  # stored byte for byte

    assert z.set_transaction_path(t, "/b") is True
    assert z.set_transaction_path(t, "") is True
    assert json.loads(z.dump_transaction(t))["path"] == ""

    assert z.drop_transaction(t) is True
    assert z.drop_transaction(t) is False
    assert z.get_transaction(t) is None

    assert z.set_transaction(t, "again") is True
    again = json.loads(z.dump_transaction(t))
    assert again["nodes_stack"] == [] and again["guid"] != json.loads(first)["guid"]


def test_guid_is_lowercase_hex_without_leading_zeros(tid):
    for _ in range(200):
        t = tid()
        z.set_transaction(t, "t")
        guid = json.loads(z.dump_transaction(t))["guid"]
        assert re.fullmatch(r"0|[1-9a-f][0-9a-f]{0,15}", guid), guid


def test_start_and_end_time_follow_the_root(tid):
    t = tid()
    assert z.get_transaction_start_time(t) == 0.0
    z.set_transaction(t, "t")
    assert z.get_transaction_start_time(t) == 0.0  # empty stack
    z.push_current(t, 1, 100.25)
    z.push_current(t, 2, 100.5)
    assert (z.get_transaction_start_time(t), z.get_transaction_end_time(t)) == (100.25, 0.0)
    z.pop_current(t, 2, 100.75)
    assert z.get_transaction_end_time(t) == 0.0  # root still open
    z.pop_current(t, 1, 101.0)
    assert (z.get_transaction_start_time(t), z.get_transaction_end_time(t)) == (100.25, 101.0)
    z.drop_transaction(t)
    assert z.get_transaction_end_time(t) == 0.0

