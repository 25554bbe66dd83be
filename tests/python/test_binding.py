"""Argument binding and conversion of the module functions."""
import math
import platform

import pytest

import zelkagent_core as z

U64_MAX = 2**64 - 1


class Str(str):
    pass


class Index:
    def __index__(self):
        return 3


BINDING_ERRORS = [
    # (function, args, kwargs, message)
    ("get_transaction", (), {}, "Required argument ('id') (pos 1) not found"),
    ("get_transaction", (1, 2), {}, "get_transaction_py() takes at most 1 argument (2 given)"),
    ("get_transaction", (1,), {"id": 1}, "get_transaction_py() takes at most 1 argument (2 given)"),
    ("set_transaction", (1, "a", "b", "c"), {},
     "set_transaction_py() takes at most 3 arguments (4 given)"),
    ("set_transaction", (1, "a"), {"transaction": "b"},
     "Argument given by name ('transaction') and position (2)"),
    ("set_transaction", (1, "a"), {"bogus": 1},
     "'bogus' is an invalid keyword argument for this function"),
    ("set_transaction", (1,), {"bogus": 1}, "Required argument ('transaction') (pos 2) not found"),
    ("push_current_cache", (1, 2, 3.0, "db", "h", 1, "GET"), {},
     "Required argument ('database_product') (pos 8) not found"),
    ("activate", ("t",), {}, "Required argument ('addr') (pos 2) not found"),
    ("pop_current", (), {"id": 1, "node_id": 2, "end_time": 1.0, "x": 1},
     "pop_current_py() takes at most 3 arguments (4 given)"),
]


@pytest.mark.parametrize("name,args,kwargs,message", BINDING_ERRORS)
def test_binding_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(z, name)(*args, **kwargs)
    assert str(info.value) == message


NEGATIVE = {"CPython": "can't convert negative int to unsigned",
            "PyPy": "cannot convert negative integer to unsigned int"}
TOO_BIG = {"CPython": "int too big to convert", "PyPy": "integer too large"}
ID_CONVERSION_ERRORS = [
    # (arguments, the exception, its text: the interpreter's unsigned 64-bit
    # conversion's, which each implementation words its own way)
    ((1.0,), TypeError, None),
    (("1",), TypeError, None),
    ((None,), TypeError, None),
    ((-1,), OverflowError, NEGATIVE),
    ((-2**40,), OverflowError, NEGATIVE),
    ((2**64,), OverflowError, TOO_BIG),
    ((2**200,), OverflowError, TOO_BIG),
]


@pytest.mark.parametrize("args,exc,texts", ID_CONVERSION_ERRORS)
def test_id_conversion_errors(args, exc, texts):
    for function in (z.get_transaction, z.get_transaction_start_time, z.drop_transaction):
        with pytest.raises(exc) as info:
            function(*args)
        if texts is not None:
            assert str(info.value) == texts[platform.python_implementation()]


@pytest.mark.parametrize("node_id", [0, 1, 2**30 - 1, 2**30, 2**60 - 1, 2**60, 2**63, 2**64 - 1])
def test_ids_of_every_size_read_back_exactly(tid, node_id):
    # Sizes on both sides of the interpreter's digit boundaries.
    t = tid()
    z.set_transaction(t, "t")
    assert z.push_current(t, 7, 0.0, "root") is True
    assert z.push_current(t, node_id, 0.0, "child") is True
    assert z.pop_current(t, node_id, 1.0) == 7
    assert f'"node_id":{node_id},' in z.dump_transaction(t)


def test_id_accepts_bool_index_and_largest_value(tid):
    assert z.get_transaction(True) is None
    assert z.get_transaction(Index()) is None
    assert z.set_transaction(U64_MAX, "max") is True
    try:
        assert z.get_transaction(U64_MAX) == U64_MAX
        assert z.dump_transaction(U64_MAX).startswith('{"base_name":"max"')
    finally:
        assert z.drop_transaction(U64_MAX) is True
    assert z.set_transaction(0, "zero") is True
    assert z.get_transaction(0) == 0
    assert z.drop_transaction(0) is True


@pytest.mark.parametrize("port,accepted", [(0, True), (65535, True), (65536, False), (-1, False),
                                           (2**70, False)])
def test_port_range(tid, port, accepted):
    t = tid()
    z.set_transaction(t, "t")
    if accepted:
        assert z.push_current_cache(t, 1, 0.0, "db", "h", port, "GET", "Redis") is True
        assert f'"port":{port},' in z.dump_transaction(t)
    else:
        with pytest.raises(OverflowError) as info:
            z.push_current_cache(t, 1, 0.0, "db", "h", port, "GET", "Redis")
        if abs(port) < 2**63:  # beyond a C long the interpreter words its own error
            assert str(info.value) == ""
        assert '"nodes_stack":[]' in z.dump_transaction(t)


def test_text_conversion(tid):
    t = tid()
    with pytest.raises(TypeError) as info:
        z.set_transaction(t, b"bytes")
    assert str(info.value) == ""
    with pytest.raises(TypeError):
        z.set_transaction(t, 5)
    with pytest.raises(TypeError):  # path is required here, so None is not absent
        z.set_transaction_path(t, None)
    with pytest.raises(UnicodeEncodeError):
        z.set_transaction(t, "lone \ud800 surrogate")
    assert z.get_transaction(t) is None
    assert z.set_transaction(t, Str("subclass")) is True
    assert '"base_name":"subclass"' in z.dump_transaction(t)


def test_time_conversion(tid):
    t = tid()
    z.set_transaction(t, "t")
    assert z.push_current(t, 1, 5) is True  # an int is taken as a float
    assert '"start_time":5.0,' in z.dump_transaction(t)
    with pytest.raises(TypeError):
        z.push_current(t, 2, "5")
    assert z.pop_current(t, 1, math.inf) is None
    assert '"end_time":null' in z.dump_transaction(t)


def test_first_malformed_argument_wins_and_nothing_changes(tid):
    t = tid()
    z.set_transaction(t, "t")
    before = z.dump_transaction(t)
    with pytest.raises(OverflowError):  # id converts first
        z.push_current(-1, "not an id", 0.0)
    with pytest.raises(TypeError):  # method fails before the URL is looked at
        z.push_current_external(t, 1, 0.0, "not a url", "lib", None)
    with pytest.raises(OverflowError):
        z.push_current_database(t, 1, 0.0, "PostgreSQL", "db", "h", 70000, "SELECT", "t", "q")
    assert z.dump_transaction(t) == before


def test_optional_parameters_absent_three_ways(tid):
    ids = [tid() for _ in range(3)]
    assert z.set_transaction(ids[0], "t")
    assert z.set_transaction(ids[1], "t", None)
    assert z.set_transaction(id=ids[2], transaction="t", path=None)
    for t in ids:
        assert z.dump_transaction(t).endswith(',"path":""}')


def test_function_attributes():
    names = ["set_transaction", "get_transaction", "get_transaction_start_time",
             "get_transaction_end_time", "push_current", "push_current_external",
             "push_current_database", "push_current_cache", "pop_current", "drop_transaction",
             "set_transaction_path", "dump_transaction", "activate", "flush"]
    for name in names:
        assert getattr(z, name).__module__ is None, name
    assert z.set_transaction.__doc__ == (
        "Set transaction\n\n:param int id: Transaction ID. ThreadID as usual.\n"
        ":param str transaction: Transaction name.\n"
        ":param str path: Path of transaction. URI without qs as usual.\n"
        ":return: the return code.\n:rtype: bool\n")
    assert z.__doc__.endswith(
        "with a value from 0 to 3 before the application starts, if the environment variable "
        "is not set\nto the default value of 0 (see zelkcore/src/logging for more information)\n")
    assert "\n\nThis module has the ability" in z.__doc__
