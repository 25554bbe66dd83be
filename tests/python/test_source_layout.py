"""The sources' includes point the way docs/architecture.md draws them.

Folders: init may use any; output uses core and logging; core, url and
logging use nothing of ours. Inside core and output, a subfolder uses only
those before it in the order the architecture page lists; the page's tables
name every subfolder there is.
"""
import re

import pytest

from examples_support import ROOT

SRC = ROOT / "src"
ARCHITECTURE = (ROOT / "docs" / "architecture.md").read_text(encoding="utf-8")
INCLUDE = re.compile(r'^#include "(\w+)/(?:(\w+)/)?[\w.]+"', re.M)

FOLDER_USES = {
    "init": {"core", "url", "output", "logging"},
    "output": {"core", "logging"},
    "core": set(),
    "url": set(),
    "logging": set(),
}


def subfolder_order(folder):
    """The page's line "- folder: `a` ← `b` ← ..." as [a, b, ...]."""
    line = re.search(rf"^- {folder}: (.+)$", ARCHITECTURE, re.M)
    assert line, f"docs/architecture.md lists no subfolder order for {folder}"
    return re.findall(r"`(\w+)`", line.group(1))


def sources(folder):
    return sorted(p for p in (SRC / folder).rglob("*") if p.suffix in (".h", ".cpp"))


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8"))


def test_folders_use_only_what_the_map_draws():
    wrong = []
    for folder, allowed in FOLDER_USES.items():
        for path in sources(folder):
            for used, _ in includes(path):
                if used != folder and used in FOLDER_USES and used not in allowed:
                    wrong.append(f"{path.relative_to(ROOT)} uses {used}")
    assert wrong == []


@pytest.mark.parametrize("folder", ["core", "output"])
def test_subfolders_use_only_those_before_them(folder):
    order = subfolder_order(folder)
    on_disk = sorted(p.name for p in (SRC / folder).iterdir() if p.is_dir())
    assert sorted(order) == on_disk
    for name in on_disk:
        assert f"| `{name}/` |" in ARCHITECTURE, f"the {folder} table leaves out {name}/"
    # Nothing loose beside the subfolders but the build file.
    assert [p.name for p in (SRC / folder).iterdir() if p.is_file()] == ["CMakeLists.txt"]

    wrong = []
    for path in sources(folder):
        here = path.relative_to(SRC / folder).parts[0]
        for used, sub in includes(path):
            if used == folder and sub != here and order.index(sub) > order.index(here):
                wrong.append(f"{path.relative_to(ROOT)} uses {folder}/{sub}")
    assert wrong == []
