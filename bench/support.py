"""What the benchmark sections share: the no-op yardstick, interleaved rounds, sample trees."""
from __future__ import annotations

import argparse
import importlib.util
import json
import os
import random
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from types import SimpleNamespace
from typing import Callable, Dict, List

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The module's functions, each of which the floor replaces with the no-op.
MODULE_FUNCTIONS = (
    "set_transaction", "get_transaction", "set_transaction_path", "dump_transaction",
    "drop_transaction", "get_transaction_start_time", "get_transaction_end_time",
    "push_current", "push_current_external", "push_current_database", "push_current_cache",
    "pop_current", "activate", "flush",
)

# Ids the size of thread ids and id() values, as an agent passes them.
TRANSACTION_ID = 140_000_000_012_345
ROOT_NODE_ID = 140_000_000_000_000
FIRST_NODE_ID = ROOT_NODE_ID + 1
BASE_TIME = 1_797_382_522.4887865  # a time.time() of these days: 17 significant digits


def build_noop() -> Callable[..., None]:
    """The yardstick: a METH_VARARGS|METH_KEYWORDS C function that ignores its arguments."""
    with tempfile.TemporaryDirectory(prefix="zelk-noop-") as out_dir:
        target = os.path.join(out_dir, "noopmod" + sysconfig.get_config_var("EXT_SUFFIX"))
        cc = os.environ.get("CC", "cc")
        subprocess.check_call([cc, "-O2", "-shared", "-fPIC", "-I",
                               sysconfig.get_paths()["include"],
                               os.path.join(HERE, "noop", "noopmod.c"), "-o", target])
        spec = importlib.util.spec_from_file_location("noopmod", target)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)  # loaded: the file may go
    return module.noop


def noop_module(noop: Callable[..., None]) -> SimpleNamespace:
    """Stands in for zelkagent_core in a timed loop: every function is the no-op."""
    return SimpleNamespace(**{name: noop for name in MODULE_FUNCTIONS})


def interleaved(cases: Dict[str, Callable[[], float]], rounds: int) -> Dict[str, List[float]]:
    """Runs every case once per round, in an order shuffled each round.

    Interleaving gives every case the same share of the machine's quiet and
    busy moments; the shuffle keeps any case from always following one that
    leaves work behind (a peer's exporter thread waking up, say). Each case
    returns its own figure for the round.
    """
    names = list(cases)
    order = random.Random(20261216)  # the same orders every run
    samples: Dict[str, List[float]] = {name: [] for name in names}
    for _ in range(rounds):
        order.shuffle(names)
        for name in names:
            samples[name].append(cases[name]())
    return samples


def summary(samples: List[float]) -> Dict[str, float]:
    return {"min": min(samples), "median": statistics.median(samples), "rounds": len(samples)}


def build_tree(z, tid: int, nodes: int, start: float = BASE_TIME) -> None:
    """Opens transaction `tid` and records `nodes` nodes of mixed kinds, all closed but the root.

    Under the root come groups of a function node with two children, which
    cycle through database, external and cache calls; every third node is a
    function. The times step by about 7 µs, like real calls.
    """
    z.set_transaction(tid, "GET /api/orders/{id}", "/api/orders/1842")
    clock = start
    z.push_current(tid, ROOT_NODE_ID, clock, "app.views.OrderView.get")
    node_id = FIRST_NODE_ID
    group_open = None
    leaves = 0
    for i in range(nodes - 1):
        clock += 7.3e-6
        if i % 3 == 0:
            if group_open is not None:
                z.pop_current(tid, group_open, clock)
            group_open = node_id
            z.push_current(tid, node_id, clock, f"app.services.orders.load_order_{i % 97}")
        else:
            kind = leaves % 3
            leaves += 1
            if kind == 0:
                z.push_current_database(tid, node_id, clock, "PostgreSQL", "shop", None, None,
                                        "SELECT", "orders",
                                        "SELECT id, total, status FROM orders WHERE id = $1")
            elif kind == 1:
                z.push_current_external(tid, node_id, clock,
                                        f"http://127.0.0.1:8080/pricing/items/{i}?currency=EUR",
                                        "urllib3", "GET")
            else:
                z.push_current_cache(tid, node_id, clock, "sessions", "127.0.0.1", 6379, "get",
                                     "Redis")
            clock += 3.1e-6
            z.pop_current(tid, node_id, clock)
        node_id += 1
    if group_open is not None:
        z.pop_current(tid, group_open, clock + 1e-6)
    z.pop_current(tid, ROOT_NODE_ID, clock + 2e-6)


def now_ns() -> int:
    return time.perf_counter_ns()


def write_result(path: str, result: dict) -> None:
    """Sections hand their figures to run_all.py through a file: the module logs to fd 1."""
    with open(path, "w") as out:
        json.dump(result, out, indent=1)


def section_args(description: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a first look")
    parser.add_argument("--result", help="write the figures as JSON to this file")
    return parser


def ensure_module_on_path() -> None:
    """Lets a section import examples/ from the repository."""
    if ROOT not in sys.path:
        sys.path.insert(0, ROOT)
