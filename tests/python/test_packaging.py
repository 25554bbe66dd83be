"""Packaging: the type stubs match the module, and a built wheel works in a fresh virtualenv."""
import ast
import email.parser
import inspect
import json
import os
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

import zelkagent_core

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "stubs" / "zelkagent_core-stubs" / "__init__.pyi"

BINDING_ERRORS = re.compile(
    r"takes at most \d+ arguments? \(\d+ given\)|Argument given by name|Required argument|"
    r"is an invalid keyword argument")
BAD = object()  # converts to no parameter kind, so no function body ever runs


def stub_signatures():
    """name -> [(parameter, annotation text, optional)], in binding order, and the result."""
    signatures = {}
    for item in ast.parse(STUB.read_text("utf-8")).body:
        if not isinstance(item, ast.FunctionDef):
            continue
        params = item.args.args + item.args.kwonlyargs
        defaults = [None] * (len(item.args.args) - len(item.args.defaults)) + \
            list(item.args.defaults) + list(item.args.kw_defaults)
        entry = ([(p.arg, ast.unparse(p.annotation), "None" in ast.unparse(p.annotation))
                  for p in params], ast.unparse(item.returns), defaults)
        signatures.setdefault(item.name, []).append(entry)
    return signatures


SIGNATURES = stub_signatures()


def binding_error(func, *args, **kwargs):
    """The binding error's message, or None when binding succeeded (conversion failed after)."""
    with pytest.raises(TypeError) as raised:
        func(*args, **kwargs)
    message = str(raised.value)
    return message if BINDING_ERRORS.search(message) else None


def test_the_stubs_name_every_function_of_the_module():
    runtime = {name for name, value in vars(zelkagent_core).items()
               if callable(value) and not name.startswith("_")}
    assert set(SIGNATURES) == runtime and len(runtime) == 14


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_stub_parameters_bind_like_the_module(name):
    func = getattr(zelkagent_core, name)
    for params, _, defaults in SIGNATURES[name]:
        names = [p for p, _, _ in params]
        # Every name is known to the module, in one call.
        assert binding_error(func, **{p: BAD for p in names}) is None
        for position, (param, _, optional) in enumerate(params, 1):
            others = {p: BAD for p in names if p != param}
            if optional and others:
                assert binding_error(func, **others) is None, param
            elif optional:
                func()  # its only parameter: the call binds, and returns
            else:
                assert binding_error(func, **others) == \
                    f"Required argument ('{param}') (pos {position}) not found"
            if position < len(params):
                assert binding_error(func, *[BAD] * position, **{param: BAD}) == \
                    f"Argument given by name ('{param}') and position ({position})"
        # An optional parameter has a default only where the module lets it be left out.
        for (param, _, optional), default in zip(params, defaults):
            assert default is None or optional, param


def test_push_current_database_overloads_cover_both_ways_of_leaving_out_host_and_port():
    (positional, _, pos_defaults), (keywords, _, kw_defaults) = SIGNATURES["push_current_database"]
    assert positional == keywords
    assert all(d is None for d in pos_defaults)
    assert [p for (p, _, _), d in zip(keywords, kw_defaults) if d is not None] == ["host", "port"]


def test_signatures_are_the_stubs():
    # inspect.signature reads the signature the module puts before each
    # docstring; push_current_database's is its first overload (host and port
    # cannot have defaults with required parameters after them). The texts
    # left in __doc__ are checked against the sources in test_docs.py.
    for name, overloads in SIGNATURES.items():
        func = getattr(zelkagent_core, name)
        params, _, defaults = overloads[0]
        expected = [(p, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                     inspect.Parameter.empty if d is None else ast.literal_eval(d))
                    for (p, _, _), d in zip(params, defaults)]
        got = [(p.name, p.kind, p.default) for p in inspect.signature(func).parameters.values()]
        assert got == expected, name
        assert not func.__doc__.startswith(f"{name}("), name


PYTHON_TYPES = {"bool": (bool,), "int | None": (int, type(None)), "float": (float,),
                "str": (str,), "int": (int,)}


def test_results_have_the_stubs_types(tid):
    t, missing = tid(), tid()
    calls = [
        ("set_transaction", (t, "GET /", "/")),
        ("get_transaction", (t,)), ("get_transaction", (missing,)),
        ("get_transaction_start_time", (t,)), ("get_transaction_end_time", (t,)),
        ("push_current", (t, 1, 1.0)),
        ("push_current_external", (t, 2, 1.0, "http://h/p", "urllib", "GET")),
        ("pop_current", (t, 2, 2.0)),
        ("push_current_database", (t, 3, 1.0, "SQLite", "db", None, None, "SELECT", "t", "S")),
        ("pop_current", (t, 3, 2.0)),
        ("push_current_cache", (t, 4, 1.0, "c", "", 0, "get", "x")),
        ("pop_current", (t, 4, 2.0)), ("pop_current", (t, 1, 2.0)),
        ("set_transaction_path", (t, "/x")), ("dump_transaction", (t,)),
        ("drop_transaction", (t,)), ("dump_transaction", (t,)),
        ("flush", (0,)),
    ]
    seen = set()
    for name, args in calls:
        result = getattr(zelkagent_core, name)(*args)
        expected = SIGNATURES[name][0][1]
        assert isinstance(result, PYTHON_TYPES[expected]), (name, result)
        seen.add((name, type(result)))
    assert ("get_transaction", type(None)) in seen and ("pop_current", int) in seen
    assert SIGNATURES["activate"][0][1] == "bool"  # not called: it would start a worker


SMOKE = """
import json, threading, zelkagent_core as core
t = threading.get_ident()
assert core.set_transaction(t, "GET /smoke", "/smoke")
assert core.push_current(t, 1, 10.0, "view")
assert core.push_current_external(t, 2, 10.1, "https://example.com:8443/a?b=1", "urllib", "GET")
assert core.pop_current(t, 2, 10.3) == 1
core.pop_current(t, 1, 10.5)
print(core.dump_transaction(t))
assert core.drop_transaction(t)
"""


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


# Builds the package from scratch (about a minute), so it runs on one worker of its own group.
@pytest.mark.xdist_group("packaging")
def test_wheel_from_the_sdist_works_in_a_fresh_virtualenv_and_types_check(tmp_path):
    import build  # noqa: F401  both come with the test extra
    import mypy  # noqa: F401
    dist = tmp_path / "dist"
    # python -m build makes the sdist, then the wheel from that sdist.
    run([sys.executable, "-m", "build", "--outdir", str(dist), str(ROOT)], timeout=900)
    [sdist] = dist.glob("zelkagent_core-*.tar.gz")
    [wheel] = dist.glob("zelkagent_core-*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    assert "zelkagent_core-stubs/__init__.pyi" in names
    assert any(re.fullmatch(r"zelkagent_core\.cpython-[^/]+\.so", n) for n in names)
    # Metadata as its peers publish it: 2.4, an SPDX expression with its file.
    # (tools/check_metadata.py checks the classifiers too, on every wheel made.)
    dist_info = "zelkagent_core-0.1.0.dist-info"
    assert f"{dist_info}/licenses/LICENSE" in names
    with tarfile.open(sdist) as archive:
        assert "zelkagent_core-0.1.0/LICENSE" in archive.getnames()
        pkg_info = archive.extractfile("zelkagent_core-0.1.0/PKG-INFO").read().decode()
    for text in (pkg_info, zipfile.ZipFile(wheel).read(f"{dist_info}/METADATA").decode()):
        fields = email.parser.Parser().parsestr(text, headersonly=True)
        assert (fields["Metadata-Version"], fields["License-Expression"], fields["License"],
                fields.get_all("License-File")) == ("2.4", "LicenseRef-Proprietary", None,
                                                     ["LICENSE"])
        assert {f"Programming Language :: Python :: 3.{m}" for m in range(9, 16)} | {
            "Typing :: Typed", "Operating System :: POSIX :: Linux"} <= set(
                fields.get_all("Classifier"))

    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", str(venv)], timeout=300)
    python = venv / "bin" / "python"
    run([str(python), "-m", "pip", "install", "--no-index", "--disable-pip-version-check",
         str(wheel)], timeout=300)
    env = {k: v for k, v in os.environ.items() if k != "ZELKAGENT_LEVEL_LOG"}
    out = run([str(python), "-c", SMOKE], cwd=tmp_path, env=env, timeout=60)
    document = json.loads(out.strip().splitlines()[-1])
    [root] = document["nodes_stack"]
    assert (document["base_name"], root["func_name"], root["duration"]) == ("GET /smoke", "view", 0.5)
    [child] = root["childrens"]
    assert (child["host"], child["port"], child["path"]) == ("example.com", 8443, "/a")

    # mypy finds the stubs that the wheel installed into the fresh virtualenv.
    run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--python-executable", str(python), "examples"], cwd=ROOT, timeout=300)
