import itertools
import os
import subprocess
import sys
import textwrap

import pytest

import zelkagent_core

_ids = itertools.count(1_000)


@pytest.fixture
def z():
    return zelkagent_core


@pytest.fixture
def tid(z):
    """A fresh transaction id, dropped again after the test."""
    opened = []

    def make():
        value = next(_ids)
        opened.append(value)
        return value

    yield make
    for value in opened:
        z.drop_transaction(value)


def run_python(code, env=None, timeout=60):
    """Runs `code` in a fresh interpreter and returns the completed process."""
    full_env = dict(os.environ)
    full_env.pop("ZELKAGENT_LEVEL_LOG", None)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
