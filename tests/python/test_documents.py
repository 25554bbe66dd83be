"""Exact document text for small trees."""
import json

import zelkagent_core as z

U64_MAX = 2**64 - 1


def text_without_guid(t):
    text = z.dump_transaction(t)
    guid = json.loads(text)["guid"]
    return text.replace(f'"guid":"{guid}"', '"guid":"G"')


def test_worked_example(tid):
    t = tid()
    z.set_transaction(t, "index", "/users")
    z.push_current(t, 7, 10.0, "view")
    z.push_current_external(t, 9, 10.1, "http://h:8080/p?x=1", "L", "GET")
    z.pop_current(t, 9, 10.3)
    z.pop_current(t, 7, 10.5)
    assert text_without_guid(t) == (
        '{"base_name":"index","nodes_stack":[{"type":"Func","node_id":7,"childrens":['
        '{"type":"External","node_id":9,"childrens":[],"start_time":10.1,"end_time":10.3,'
        '"exclusive":0.20000000000000107,"node_count":0,"duration":0.20000000000000107,'
        '"host":"h","port":8080,"library":"L","method":"GET","path":"/p"}],"start_time":10.0,'
        '"end_time":10.5,"exclusive":0.29999999999999893,"node_count":0,"duration":0.5,'
        '"func_name":"view"}],"trace_node_count":2,"guid":"G","path":"/users"}'
    )


def test_escapes_floats_and_open_nodes(tid):
    t = tid()
    z.set_transaction(t, 'q"\\\t\n\x1f/\x7fé', "")
    z.push_current(t, U64_MAX, -0.0, None)
    z.push_current_database(t, 2, 1e21, "X", "d", None, None, "SELECT", "t",
                            'SELECT "a\\b"\r\n\tFROM\x08\x0c')
    z.pop_current(t, 2, float("nan"))
    z.push_current_cache(t, 3, 0.0000001, "0", "r", 6379, "GET", "Redis")
    assert text_without_guid(t) == (
        '{"base_name":"q\\"\\\\\\t\\n\\u001f/\x7fé","nodes_stack":['
        '{"type":"Func","node_id":18446744073709551615,"childrens":['
        '{"type":"Database","node_id":2,"childrens":[],"start_time":1e21,"end_time":null,'
        '"exclusive":null,"node_count":0,"duration":null,"host":"","port":0,'
        '"database_product":"X","database_name":"d","operation":"SELECT","target":"t",'
        '"sql":"SELECT \\"a\\\\b\\"\\r\\n\\tFROM\\b\\f"}],"start_time":-0.0,"end_time":0.0,'
        '"exclusive":null,"node_count":0,"duration":0.0,"func_name":"unknow"},'
        '{"type":"Cache","node_id":3,"childrens":[],"start_time":1e-7,"end_time":0.0,'
        '"exclusive":0.0,"node_count":0,"duration":0.0,"host":"r","port":6379,'
        '"database_product":"Redis","database_name":"0","operation":"GET"}],'
        '"trace_node_count":1,"guid":"G","path":""}'
    )
    json.loads(z.dump_transaction(t))  # and it is valid JSON


def test_present_day_times_keep_all_digits(tid):
    t = tid()
    z.set_transaction(t, "t")
    z.push_current(t, 1, 1765843200.123456)
    z.pop_current(t, 1, 1765843201.0)
    text = z.dump_transaction(t)
    assert '"start_time":1765843200.123456,"end_time":1765843201.0,' in text


def test_documents_of_every_size_in_turn(tid):
    # Small documents are copied out of a scratch block, larger ones are
    # written in the str they return, starting at the last one's size: each
    # case follows another of a different size or alphabet, so that every
    # way from one to the next is taken. The expected text of the name is
    # json's own, which escapes as the document does.
    mb = 1 << 20
    names = [
        ("short", "view"),
        ("past the scratch block", "a" * 40_000),
        ("much larger than the last", "b" * (3 * mb)),
        ("a little larger than the last", "b" * (3 * mb + 5_000)),
        ("small after large", "c"),
        ("non-ASCII, small", "d\u00e9j\u00e0"),
        ("non-ASCII, large", "\u00e9" * mb + "\u20ac" * 1000),
        ("ASCII after non-ASCII", "e" * (2 * mb)),
        ("non-ASCII, larger still", "\U0001f600" * mb),
        ("escapes, twice the text", '"\\' * (2 * mb)),
        ("past the largest first block", "f" * (9 * mb)),
        ("control bytes, six times the text", "\x01" * mb),
        ("empty", ""),
    ]
    for case, name in names:
        t = tid()
        z.set_transaction(t, "t", "/p")
        z.push_current(t, 1, 1.0, name)
        z.pop_current(t, 1, 2.5)
        expected = (
            '{"base_name":"t","nodes_stack":[{"type":"Func","node_id":1,"childrens":[],'
            '"start_time":1.0,"end_time":2.5,"exclusive":1.5,"node_count":0,"duration":1.5,'
            f'"func_name":{json.dumps(name, ensure_ascii=False)}}}],"trace_node_count":1,'
            '"guid":"G","path":"/p"}'
        )
        assert text_without_guid(t) == expected, case
        z.drop_transaction(t)
    assert z.dump_transaction(t) == ""  # and no transaction, no text
