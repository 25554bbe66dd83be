#!/usr/bin/env python3
"""Pack a folder made by `cmake --install` into a wheel, for the wheels that
tools/build_wheels.sh builds for another interpreter or machine than the one
running it (where pip wheel cannot run the target's interpreter).

    pack_wheel.py STAGING OUT_DIR TAG      (TAG: cp314-cp314-linux_aarch64)

The metadata (METADATA and the license files) is the one `pip wheel .` puts
in its wheels: scikit-build-core's own, made by its
prepare_metadata_for_build_wheel hook from pyproject.toml, so that the two
kinds of wheel cannot differ. The wheel is tagged for a plain linux platform,
which `auditwheel repair` then turns into a manylinux tag it has checked.
"""
from __future__ import annotations

import base64
import contextlib
import hashlib
import os
import sys
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def dist_info_files() -> tuple[str, dict[str, bytes]]:
    """The dist-info folder's name and its files but WHEEL, as the build backend writes them."""
    # Its progress lines go to stderr: stdout names the wheel made.
    with tempfile.TemporaryDirectory() as out, contextlib.redirect_stdout(sys.stderr):
        from scikit_build_core.build import prepare_metadata_for_build_wheel

        cwd = os.getcwd()
        os.chdir(ROOT)
        try:
            name = prepare_metadata_for_build_wheel(out)
        finally:
            os.chdir(cwd)
        folder = Path(out) / name
        files = {
            f"{name}/{path.relative_to(folder).as_posix()}": path.read_bytes()
            for path in sorted(folder.rglob("*"))
            if path.is_file() and path.name not in ("WHEEL", "RECORD")
        }
    return name, files


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    staging, out_dir, tag = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
    files = {
        path.relative_to(staging).as_posix(): path.read_bytes()
        for path in sorted(staging.rglob("*"))
        if path.is_file()
    }
    if not any(n.endswith(".so") for n in files):
        print(f"no extension module in {staging}", file=sys.stderr)
        return 1
    dist_info, metadata = dist_info_files()
    files.update(metadata)
    files[f"{dist_info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: tools/pack_wheel.py\nRoot-Is-Purelib: false\nTag: {tag}\n"
    ).encode()
    record = [record_line(n, data) for n, data in files.items()]
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()

    out_dir.mkdir(parents=True, exist_ok=True)
    wheel = out_dir / f"{dist_info[: -len('.dist-info')]}-{tag}.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for n, data in files.items():
            info = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o755 if n.endswith(".so") else 0o644) << 16
            archive.writestr(info, data)
    print(wheel)
    return 0


if __name__ == "__main__":
    sys.exit(main())
