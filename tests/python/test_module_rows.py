"""The module's rows against every other place that writes its parameters.

Each function is one row in src/init/module.cpp: its name, the names of its
parameters, and the operation whose parameter types say how each argument
is converted (init/function_table.h). The text signatures are made from the
rows at compile time; the type stubs, the docstrings, the binding fuzzer's
table and the benchmarks' calls are written by hand. This reads the rows
from the source and fails on any difference.

Needs the source tree: tools/check_wheels.sh leaves this file out.
"""
import ast
import inspect
import re
from pathlib import Path

import pytest

import zelkagent_core
from test_docs import _arguments, _string_value, _without_comments

ROOT = Path(__file__).resolve().parents[2]
MODULE = ROOT / "src" / "init" / "module.cpp"
STUB = ROOT / "stubs" / "zelkagent_core-stubs" / "__init__.pyi"
DOCSTRINGS = ROOT / "src" / "init" / "docstrings.h"
FUZZER = ROOT / "tests" / "fuzz" / "binding_fuzzer.cpp"
BENCH = ROOT / "bench"

# The native types a parameter may declare (function_table.h) and the
# Python type its conversion takes.
PYTHON_TYPES = {"Id": "int", "Time": "float", "Text": "str", "Port": "int"}


def _native(declared):
    """("Text", True) for "Optional<Text>", ("Id", False) for "Id"."""
    optional = re.fullmatch(r"Optional<(\w+)>", declared)
    native = optional.group(1) if optional else declared
    assert native in PYTHON_TYPES, f"no conversion for {declared!r}"
    return native, optional is not None


def read_rows():
    """{name: {"params": [(name, native, optional)], ...}} in the table's order."""
    text = _without_comments(MODULE.read_text("utf-8"))
    rows = {}
    for row in re.finditer(r"constexpr FunctionRow (k\w+)\{", text):
        name, doc, params, operation = _arguments(text, row.end() - 1)
        names = [_string_value(p) for p in _arguments(params, 0)]
        declared = _arguments(operation, operation.index("("))
        body = operation[operation.index(")", operation.index("(")):]
        rows[row.group(1)] = {
            "name": _string_value(name),
            "doc": doc,
            "names": names,
            "declared": [tuple(d.rsplit(" ", 1)) for d in declared],
            "designated": re.findall(r"\.(\w+)\s*=\s*(\w+)", body),
        }
    order = re.search(r"FunctionTable<([^>]*)>", text).group(1)
    table = [entry.strip() for entry in order.split(",")]
    assert sorted(table) == sorted(rows), "the table lists every row once"
    return {rows[key]["name"]: rows[key] for key in table}


ROWS = read_rows()


def params(name):
    """[(parameter, native type, optional)] of the row `name`."""
    return [(param, *_native(declared)) for declared, param in ROWS[name]["declared"]]


def test_each_row_names_its_operation_s_parameters_in_order():
    assert len(ROWS) == 14
    for name, row in ROWS.items():
        # The names the binding gives are the operation's own, in its order:
        # two swapped names of one type would otherwise convert each argument
        # into the other's place.
        assert row["names"] == [param for _, param in row["declared"]], name
        # Every designated initializer takes the parameter of its own name.
        assert all(field == value for field, value in row["designated"]), (name, row["designated"])
        camel = "".join(part.capitalize() for part in name.split("_"))
        assert row["doc"] == f"docs::k{camel}", name
        params(name)  # every declared type has a conversion


def test_the_module_s_functions_and_signatures_are_the_rows():
    runtime = [name for name, value in vars(zelkagent_core).items()
               if callable(value) and not name.startswith("_")]
    assert runtime == list(ROWS)  # in the rows' order, as the module adds them
    for name in ROWS:
        row = params(name)
        required_after = [any(not opt for _, _, opt in row[i + 1:]) for i in range(len(row))]
        expected = [(param, inspect.Parameter.empty if not optional or later else None)
                    for (param, _, optional), later in zip(row, required_after)]
        got = [(p.name, p.default)
               for p in inspect.signature(getattr(zelkagent_core, name)).parameters.values()]
        assert got == expected, name


def _stub_functions():
    """[(name, [(parameter, annotation, has default)])] of every def in the stub, overloads too."""
    functions = []
    for item in ast.parse(STUB.read_text("utf-8")).body:
        if isinstance(item, ast.FunctionDef):
            args = item.args
            defaults = [False] * (len(args.args) - len(args.defaults)) + [True] * len(args.defaults)
            defaults += [d is not None for d in args.kw_defaults]
            functions.append((item.name, [(p.arg, ast.unparse(p.annotation), d)
                                          for p, d in zip(args.args + args.kwonlyargs, defaults)]))
    return functions


def test_the_stubs_give_the_rows_parameters_with_their_types():
    stubs = _stub_functions()
    assert sorted({name for name, _ in stubs}) == sorted(ROWS)
    for name, stub in stubs:
        expected = [(param, PYTHON_TYPES[native] + (" | None" if optional else ""))
                    for param, native, optional in params(name)]
        assert [(param, annotation) for param, annotation, _ in stub] == expected, name
        assert all(optional for (_, _, optional), (_, _, default) in zip(params(name), stub)
                   if default), name


def test_the_docstrings_describe_only_the_rows_parameters():
    header = DOCSTRINGS.read_text("utf-8")
    for name in ROWS:
        camel = "".join(part.capitalize() for part in name.split("_"))
        body = re.search(rf"const char k{camel}\[\] =(.*?);\n", header, re.S).group(1)
        text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', body))
        described = re.findall(r":(?:param(?: \w+)?|type) (\w+):", text)
        assert described, name
        assert set(described) <= {param for param, _, _ in params(name)}, name


def _fuzzer_table():
    """{name: [(parameter, kind)]} from binding_fuzzer.cpp's g_functions."""
    text = _without_comments(FUZZER.read_text("utf-8"))
    start = text.index("{", text.index("std::vector<Function> g_functions ="))
    table = {}
    for entry in filter(None, _arguments(text, start)):  # the last one has a comma after it
        name, pairs = _arguments(entry, 0)
        table[_string_value(name)] = re.findall(r'\{"(\w+)",\s*Kind::(\w+)\}', pairs)
    return table


def test_the_fuzzer_s_table_is_the_rows():
    expected = {name: [(param, native) for param, native, _ in params(name)] for name in ROWS}
    assert _fuzzer_table() == expected


def _module_functions_of_the_benchmarks():
    tree = ast.parse((BENCH / "support.py").read_text("utf-8"))
    for node in tree.body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "MODULE_FUNCTIONS":
            return ast.literal_eval(node.value)
    raise AssertionError("bench/support.py has no MODULE_FUNCTIONS")


def _benchmark_calls():
    """(file, line, name, positional count, keyword names) of each z.<function>(...) call."""
    for path in sorted(BENCH.glob("*.py")):
        for node in ast.walk(ast.parse(path.read_text("utf-8"))):
            if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                    and isinstance(node.func.value, ast.Name) and node.func.value.id == "z"):
                starred = any(isinstance(a, ast.Starred) for a in node.args) or \
                    any(k.arg is None for k in node.keywords)
                assert not starred, f"{path.name}:{node.lineno}: arguments not countable here"
                yield (f"{path.name}:{node.lineno}", node.func.attr, len(node.args),
                       [k.arg for k in node.keywords])


def test_the_benchmarks_stand_in_for_every_function_and_call_each_by_its_row():
    assert sorted(_module_functions_of_the_benchmarks()) == sorted(ROWS)
    calls = list(_benchmark_calls())
    assert len(calls) > 50  # the reading found the calls
    wrong = []
    for where, name, positional, keywords in calls:
        row = params(name)
        given = {param for param, _, _ in row[:positional]}
        names = {param for param, _, _ in row}
        missing = [p for p, _, optional in row if p not in given and p not in keywords
                   and not optional]
        if positional > len(row) or not set(keywords) <= names - given or missing:
            wrong.append((where, name))
    assert wrong == []
