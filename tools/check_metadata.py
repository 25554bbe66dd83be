#!/usr/bin/env python3
"""Check the metadata of built distributions against pyproject.toml.

    check_metadata.py FILE...      (wheels and sdists, e.g. dist/zelkagent_core-*)

Each file must carry Metadata-Version 2.4, pyproject's SPDX License-Expression
and classifiers, and every License-File it names; every classifier must be
one PyPI knows (the trove-classifiers package). `twine check --strict`
checks the rest of what an upload is checked for (tools/build_wheels.sh runs
both). Prints one line per file; exits 1 on the first file that fails.
"""
from __future__ import annotations

import email.parser
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def read(path: Path) -> tuple[str, set[str], str]:
    """The metadata text, the archive's member names, and the folder license files are under."""
    if path.suffix == ".whl":
        with zipfile.ZipFile(path) as archive:
            names = set(archive.namelist())
            [metadata] = [n for n in names if n.endswith(".dist-info/METADATA")]
            return archive.read(metadata).decode(), names, metadata.rsplit("/", 1)[0] + "/licenses/"
    with tarfile.open(path) as archive:
        names = set(archive.getnames())
        [pkg_info] = [n for n in names if n.count("/") == 1 and n.endswith("/PKG-INFO")]
        member = archive.extractfile(pkg_info)
        assert member is not None
        return member.read().decode(), names, pkg_info.rsplit("/", 1)[0] + "/"


def problems(path: Path, project: dict, known: set[str]) -> list[str]:
    text, names, license_root = read(path)
    fields = email.parser.Parser().parsestr(text, headersonly=True)
    found = []
    if fields["Metadata-Version"] != "2.4":
        found.append(f"Metadata-Version {fields['Metadata-Version']}, not 2.4")
    if fields["License-Expression"] != project["license"]:
        found.append(f"License-Expression {fields['License-Expression']!r}, not {project['license']!r}")
    if fields["License"] is not None:
        found.append("a free-text License field beside License-Expression")
    license_files = fields.get_all("License-File") or []
    if sorted(license_files) != sorted(project["license-files"]):
        found.append(f"License-File {license_files}, not {project['license-files']}")
    found += [f"no {license_root}{f} in the archive" for f in license_files
              if license_root + f not in names]
    classifiers = fields.get_all("Classifier") or []
    if classifiers != project["classifiers"]:
        found.append(f"classifiers {classifiers}, not pyproject's")
    found += [f"unknown classifier {c!r}" for c in classifiers if c not in known]
    return found


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    from trove_classifiers import classifiers as known

    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    for name in sys.argv[1:]:
        found = problems(Path(name), project, set(known))
        if found:
            print(f"{name}:\n  " + "\n  ".join(found), file=sys.stderr)
            return 1
        print(f"   {Path(name).name}: metadata 2.4, {project['license']}, "
              f"{len(project['classifiers'])} classifiers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
