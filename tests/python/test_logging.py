"""Log level from the environment and the set-up lines, in fresh interpreters."""
import platform
import re

import pytest

from conftest import run_python

LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\]\[([^\]]+)\]\[([A-Z]+)\] (.*)$")

SUCCESS = ("overly-verbose-target", "INFO", "Logger successfully configured.")
REINIT_ERROR = (
    "zelkagent_core::logging",
    "ERROR",
    "Unable to configure logging. Error: logging initialization failed: attempted to set a "
    "logger after the logging system was already initialized",
)
# CPython runs the module's initialization again when it is imported anew
# after leaving sys.modules; PyPy hands back the module it loaded first, so
# there the second import configures nothing and says nothing.
REIMPORT_LINES = [REINIT_ERROR] if platform.python_implementation() == "CPython" else []

REIMPORT = """
    import sys
    import zelkagent_core
    del sys.modules["zelkagent_core"]
    import zelkagent_core as again
    print("functions", again.set_transaction(1, "t"), again.dump_transaction(1) != "")
"""


def parsed_lines(stdout):
    lines = []
    for line in stdout.splitlines():
        match = LINE.match(line)
        if match:
            lines.append(match.group(2, 3, 4))
    return lines


@pytest.mark.parametrize(
    "value,shows_success",
    [(None, False), ("0", False), ("1", True), ("+2", True), ("2", True), ("3", True),
     ("255", True), ("256", False), ("", False), (" 1", False), ("1 ", False), ("-1", False),
     ("1.0", False), ("x", False)],
)
def test_level_from_environment(value, shows_success):
    env = {} if value is None else {"ZELKAGENT_LEVEL_LOG": value}
    result = run_python(REIMPORT, env)
    assert result.returncode == 0, result.stderr
    lines = parsed_lines(result.stdout)
    # The second import always reports the refused re-installation, at ERROR,
    # through the first logger (on CPython); the success line depends on the threshold.
    expected = ([SUCCESS] if shows_success else []) + REIMPORT_LINES
    assert lines == expected
    assert "functions True True" in result.stdout


def test_reimport_keeps_the_first_threshold():
    code = """
        import os, sys
        import zelkagent_core
        del sys.modules["zelkagent_core"]
        os.environ["ZELKAGENT_LEVEL_LOG"] = "3"
        import zelkagent_core
    """
    result = run_python(code, {"ZELKAGENT_LEVEL_LOG": "1"})
    assert parsed_lines(result.stdout) == [SUCCESS] + REIMPORT_LINES
