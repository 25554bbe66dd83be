"""The docs against the code: the log lines, the module's functions, the
state only the GIL guards, and the pages against the tree: the paths they
name, the compiler floor, the README's headline figure.

The log lines are read from the sources themselves (every ZELK_LOG call in
src/, and the formatter's own line about dropped lines), so that a line
added, reworded or moved to another level without its docs fails here. The
functions are read from the module as imported: its names, and each
parameter's name, position and whether it may be left out, as the binding
reports them before any call runs.

Needs the source tree: tools/check_wheels.sh, which runs the suite against
an installed wheel with the tree out of reach, leaves this file out.
"""
import ast
import re
from pathlib import Path

import pytest

import zelkagent_core

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
OUTPUT_DOC = ROOT / "docs" / "output.md"
API_DOC = ROOT / "docs" / "api.md"

# What changes in a line: an argument that is not a fixed text in the code,
# `<...>` in the docs.
VARIABLE = "\x00"
LEVELS = {"Error": "ERROR", "Warn": "WARN", "Info": "INFO", "Debug": "DEBUG", "Trace": "TRACE"}


# --- Reading the C++ sources ------------------------------------------------------------------


def _starts_literal(text, i):
    # A quote after a digit is a digit separator (1'000), not a character.
    return text[i] == '"' or (text[i] == "'" and not (i > 0 and text[i - 1].isalnum()))


def _end_of_literal(text, i):
    quote = text[i]
    i += 1
    while text[i] != quote:
        i += 2 if text[i] == "\\" else 1
    return i + 1


def _without_comments(text):
    out, i = [], 0
    while i < len(text):
        if _starts_literal(text, i):
            end = _end_of_literal(text, i)
            out.append(text[i:end])
            i = end
        elif text.startswith("//", i):
            i = text.find("\n", i)
            i = len(text) if i < 0 else i
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 2
            out.append(" ")
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def _arguments(text, open_paren):
    """The top-level arguments of the call whose '(' is at text[open_paren]."""
    args, depth, begin, i = [], 0, open_paren + 1, open_paren
    while True:
        c = text[i]
        if _starts_literal(text, i):
            i = _end_of_literal(text, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[begin:i].strip())
                return args
        elif c == "," and depth == 1:
            args.append(text[begin:i].strip())
            begin = i + 1
        i += 1


_STRINGS = re.compile(r'^(?:\s*"(?:[^"\\]|\\.)*")+\s*$')


def _string_value(arg):
    """The text of one or more adjacent string literals, else None."""
    if not _STRINGS.match(arg):
        return None
    return "".join(part.encode().decode("unicode_escape")
                   for part in re.findall(r'"((?:[^"\\]|\\.)*)"', arg))


def _sources():
    return {path: _without_comments(path.read_text("utf-8"))
            for path in sorted((ROOT / "src").rglob("*")) if path.suffix in (".h", ".cpp")}


def _text_constants(sources):
    constants = {}
    for text in sources.values():
        for match in re.finditer(
                r'constexpr\s+[\w:<>\s]+?\b(k\w+)\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;', text):
            constants[match.group(1)] = _string_value(match.group(2))
    return constants


def _piece(arg, constants):
    text = _string_value(arg)
    if text is not None:
        return text
    name = arg.split("::")[-1]
    if name in constants:
        return constants[name]
    if re.match(r"(?:[\w:]+::)?concat\(", arg):
        return "".join(_piece(a, constants) for a in _arguments(arg, arg.index("(")))
    return VARIABLE


def code_log_lines():
    """{(level, target, line)} of every line the sources can write."""
    sources = _sources()
    constants = _text_constants(sources)
    lines, unread = set(), []
    for path, text in sources.items():
        for call in re.finditer(r"\b(ZELK_LOG|append_line)\(", text):
            if text[:call.start()].rstrip().endswith("#define"):
                continue
            args = _arguments(text, call.end() - 1)
            if call.group(1) == "append_line":
                # The formatter's own call with the record's level is not a
                # line; one with a fixed level is.
                args = args[2:]
                if not args[0].split("::")[-2:-1] == ["Level"]:
                    continue
            level = re.fullmatch(r"(?:[\w:]+::)?Level::(\w+)", args[0])
            if not level or level.group(1) not in LEVELS:
                unread.append(f"{path.relative_to(ROOT)}: {args[0]}")
                continue
            target = _piece(args[1], constants)
            line = "".join(_piece(a, constants) for a in args[2:])
            lines.add((LEVELS[level.group(1)], target, line))
    assert unread == [], f"log calls whose level is not a fixed Level:: {unread}"
    return lines


# --- Reading the docs -------------------------------------------------------------------------


def _doc_line(text):
    return re.sub(r"<[^<>]*>", VARIABLE, text)


def _table_after(path, heading):
    """The rows (lists of cells) of the first table after `heading`."""
    text = path.read_text("utf-8")
    start = text.index(heading)
    rows = []
    for line in text[start:].splitlines()[1:]:
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows:
            break
    assert len(rows) > 2, f"no table after {heading!r} in {path.name}"
    return rows[0], rows[2:]


def _quoted(cell):
    return re.findall(r"`([^`]+)`", cell)


def test_the_table_of_every_log_line_is_the_code_s():
    code = code_log_lines()
    assert len(code) >= 30, sorted(code)  # the reading found the calls
    header, rows = _table_after(OUTPUT_DOC, "### Every line, by level")
    assert header == ["Level", "Line", "When"]
    documented = set()
    for level, line, when in rows:
        target = re.match(r"target `([^`]+)`", when)
        documented.add((level, target.group(1) if target else "zelkagent_core::output",
                        _doc_line(_quoted(line)[0])))
    show = lambda lines: sorted((lv, t, ln.replace(VARIABLE, "<...>")) for lv, t, ln in lines)
    assert show(code - documented) == [], "written by the code, missing from docs/output.md"
    assert show(documented - code) == [], "in docs/output.md, written by no code"


def test_the_other_tables_of_log_lines_name_each_at_its_level():
    code = {(level, line) for level, _, line in code_log_lines()}
    header, rows = _table_after(OUTPUT_DOC, "The lines that tell of documents delayed or lost")
    assert header == ["Line", "Level", "When"]
    wrong = [(line, level) for line, level, _ in rows
             if (level, _doc_line(_quoted(line)[0])) not in code]
    assert wrong == []


def _matches(quote, line):
    """Whether a README quote ("...: ..." for what changes) names this code line."""
    pattern = ".+".join(re.escape(part) for part in quote.split("..."))
    return re.fullmatch(pattern, line.replace(VARIABLE, "X")) is not None


def test_the_readme_s_level_table_quotes_lines_of_its_level_and_every_debug_line():
    code = code_log_lines()
    header, rows = _table_after(README, "`ZELKAGENT_LEVEL_LOG`, read once at import")
    assert header == ["Value", "Lines written"]
    assert [row[0] for row in rows] == ["unset, 0, or anything else", "1", "2", "3 to 255"]
    assert rows[0][1] == "ERROR, WARN"
    for (_, written), level in zip(rows[1:], ["INFO", "DEBUG", "TRACE"]):
        assert written.startswith(f"and {level}"), written
        quotes = re.findall(r'"([^"]+)"', written)
        for quote in quotes:
            assert any(_matches(quote, line) for lv, _, line in code if lv == level), \
                (level, quote)
        if level == "DEBUG":
            # The row lists what DEBUG adds, so every DEBUG line must be in it.
            missing = [line for lv, _, line in code if lv == level
                       and not any(_matches(quote, line) for quote in quotes)]
            assert missing == [], missing


# --- The module's functions -------------------------------------------------------------------


def _readme_api():
    """{name: [(parameter, optional)]} from the README's API table."""
    header, rows = _table_after(README, "## API")
    assert header == ["Function", "Parameters", "Result"]
    api = {}
    for name, params, _ in rows:
        api[_quoted(name)[0]] = [(p.rstrip("?"), p.endswith("?"))
                                 for p in _quoted(params)[0].split(", ")]
    return api


def _api_doc():
    """{name: [(parameter, optional)]} from the signatures in docs/api.md."""
    text = API_DOC.read_text("utf-8")
    api = {}
    for name, params in re.findall(r"^`(\w+)\(([^)]*)\) -> [^`]+`", text, re.M):
        api[name] = [(p.split("=")[0], p.endswith("=None")) for p in params.split(", ")]
    for pair in re.findall(r"^`(\w+)\(([^)]*)\) -> [^`]+`, `(\w+)\(([^)]*)\) -> [^`]+`$",
                           text, re.M):
        api[pair[2]] = [(p, False) for p in pair[3].split(", ")]
    return api


def test_the_api_tables_list_exactly_the_module_s_functions():
    functions = sorted(name for name in dir(zelkagent_core) if not name.startswith("_"))
    assert all(callable(getattr(zelkagent_core, name)) for name in functions)
    assert sorted(_readme_api()) == functions
    assert sorted(_api_doc()) == functions
    assert _api_doc() == _readme_api()
    count = re.search(r"`import zelkagent_core` gives (\w+) functions",
                      API_DOC.read_text("utf-8")).group(1)
    assert count == "fourteen" and len(functions) == 14


@pytest.mark.parametrize("name,params", sorted(_readme_api().items()))
def test_each_documented_parameter_binds_as_documented(name, params):
    function = getattr(zelkagent_core, name)
    # Binding comes first and fails before anything runs: a missing required
    # parameter is named with its position, then a keyword that is no
    # parameter is named (the first one, in the order given). Values of no
    # kind at all stop at their conversion, so no call here changes anything.
    unusable = object()
    unknown = "'not_a_parameter' is an invalid keyword argument for this function"
    for index, (param, optional) in enumerate(params):
        others = {p: unusable for p, _ in params if p != param}
        with pytest.raises(TypeError) as raised:
            function(**others, not_a_parameter=unusable)
        assert str(raised.value) == (
            unknown if optional else f"Required argument ('{param}') (pos {index + 1}) not found")
    with pytest.raises(TypeError) as raised:
        function(**{p: unusable for p, _ in params})
    assert "argument" not in str(raised.value)  # a conversion's error, not the binding's
    with pytest.raises(TypeError, match=rf"takes at most {len(params)} arguments? \("):
        function(*[unusable] * (len(params) + 1))


def _header_docstrings():
    """{function name, or "module": text} as src/init/docstrings.h writes them."""
    header = (ROOT / "src" / "init" / "docstrings.h").read_text("utf-8")
    texts = {}
    for name, body in re.findall(r"inline constexpr const char k(\w+)\[\] =(.*?);\n", header, re.S):
        literals = re.findall(r'"((?:[^"\\]|\\.)*)"', body)
        texts[re.sub(r"(?<!^)([A-Z])", r"_\1", name).lower()] = ast.literal_eval(
            '"' + "".join(literals) + '"')
    return texts


def test_every_docstring_reads_as_its_source_writes_it():
    # Each function's docstring is handed over after its signature; the
    # interpreter keeps the signature apart, so __doc__ is the text alone.
    texts = _header_docstrings()
    functions = {name for name in dir(zelkagent_core) if not name.startswith("_")}
    assert set(texts) == functions | {"module"}
    assert zelkagent_core.__doc__ == texts.pop("module")
    for name, text in texts.items():
        assert getattr(zelkagent_core, name).__doc__ == text, name


# --- The state only the GIL guards ------------------------------------------------------------


def test_the_gil_s_table_is_the_gil_guarded_state():
    code = set()
    for path in sorted((ROOT / "src" / "init").glob("*.cpp")):
        code |= set(re.findall(r"GilGuarded<.*?>&?\s+(\w+)\s*(?:;|=)", path.read_text("utf-8")))
    header, rows = _table_after(ROOT / "docs" / "architecture.md", "## What relies on the GIL")
    assert header == ["State", "Where", "What it is"]
    documented = {_quoted(state)[0] for state, where, _ in rows if where.startswith("`src/init/")}
    assert len(code) >= 6 and documented == code


# --- The pages against the tree ---------------------------------------------------------------

DOCS = [README, ROOT / "BENCHMARKS.md", *sorted((ROOT / "docs").glob("*.md"))]
# A path of the tree: from the top (src/..., tests/..., ...) or inside src/
# (output/tls/..., as the pages name files in the folder they describe).
TREE_PATH = re.compile(
    r"(?<![\w./-])((?:src|tests|bench|tools|stubs|cmake|examples)/[\w./*-]*"
    r"|(?:core|init|output|logging|url)/[\w./*-]+)")


def test_every_path_the_docs_name_exists():
    named, missing = 0, []
    for doc in DOCS:
        for match in TREE_PATH.finditer(doc.read_text("utf-8")):
            path = match.group(1).rstrip(".")
            if path.split("/")[0] not in ("src", "tests", "bench", "tools", "stubs", "cmake",
                                          "examples"):
                path = "src/" + path
            named += 1
            if not list(ROOT.glob(path.rstrip("/"))):  # `tls_context.*` names both files
                missing.append(f"{doc.name}: {match.group(1)}")
    assert named > 100  # the reading found them
    assert missing == []


def test_the_compiler_floor_is_cmake_s_and_stated_once():
    cmake = (ROOT / "CMakeLists.txt").read_text("utf-8")
    oldest = dict(re.findall(r"set\(zelk_oldest_(gnu|clang) (\d+)\)", cmake))
    assert set(oldest) == {"gnu", "clang"}
    for compiler, cmake_id in (("gnu", "GNU"), ("clang", "Clang")):
        assert re.search(rf'STREQUAL "{cmake_id}" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS\s+'
                         rf"\$\{{zelk_oldest_{compiler}\}}", cmake), compiler
    floor = re.compile(r"(g\+\+|clang) (\d+)(?:\+| or newer| or later)")
    stated = [(doc.name, found) for doc in DOCS for found in floor.findall(doc.read_text("utf-8"))]
    assert stated == [("install.md", ("g++", oldest["gnu"])),
                      ("install.md", ("clang", oldest["clang"]))]


def test_the_readme_s_headline_figure_is_benchmarks_md_s():
    headline = re.findall(r"^\*\*A `push_current` \+ `pop_current` pair, live, costs ([\d.]+) "
                          r"times a no-op C function", README.read_text("utf-8"), re.M)
    header, rows = _table_after(ROOT / "BENCHMARKS.md", "# Benchmarks")
    live = [row for row in rows if row[0] == "`push_current + pop_current`, live"]
    assert len(headline) == 1 and len(live) == 1
    assert headline[0] == live[0][header.index("Ratio (minima)")]
