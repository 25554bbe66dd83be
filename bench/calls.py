"""Each module function against its floor: the no-op C function called with the same arguments.

Every case runs a loop of calls twice per round, once through zelkagent_core
and once through the no-op (same loop, same arguments), and reports ns per
call; the rounds interleave all cases. `activate` is left out: each call
starts a worker thread.

    python bench/calls.py [--quick] [--result out.json]
"""
from __future__ import annotations

import sys
from typing import Callable, Dict

import zelkagent_core as z

from support import (FIRST_NODE_ID, ROOT_NODE_ID, TRANSACTION_ID, build_noop, interleaved,
                     noop_module, now_ns, section_args, summary, write_result)

CALLS = 1000
NODE_IDS = range(FIRST_NODE_ID, FIRST_NODE_ID + CALLS)
# Each transaction opened here is a document queued when it ends: few enough
# that the queue stays well under its 64 MiB bound, past which a drop would
# also free the oldest documents.
TRANSACTIONS = 100
TRANSACTION_IDS = range(TRANSACTION_ID + 1, TRANSACTION_ID + 1 + TRANSACTIONS)
TID = TRANSACTION_ID
HOLDER_ID = ROOT_NODE_ID - 1
WRONG_ID = 0


def open_with_holder() -> None:
    """A transaction whose root holds one open node, under which a case works."""
    z.set_transaction(TID, "bench")
    z.push_current(TID, ROOT_NODE_ID, 1.0, "root")
    z.push_current(TID, HOLDER_ID, 1.0, "holder")


def discard_and_drop(open_nodes: int = 0) -> None:
    """Discards the case's nodes (a pop naming another id drops the top with its children).

    So the document queued at the drop holds only the root.
    """
    for _ in range(open_nodes + 1):
        z.pop_current(TID, WRONG_ID, 3.0)
    z.drop_transaction(TID)


# Each case takes the module (real or no-op) and returns ns per call of the
# function named; state around the timed loop is set up with the real module.

def pair(m) -> float:
    """push_current + pop_current, each node closed under the root at once."""
    open_with_holder()
    push, pop = m.push_current, m.pop_current
    start = now_ns()
    for node_id in NODE_IDS:
        push(TID, node_id, 1.5, "handle_request_child")
        pop(TID, node_id, 2.5)
    elapsed = now_ns() - start
    discard_and_drop()
    return elapsed / CALLS


def nested_pushes(kind: str) -> Callable[..., float]:
    """A push function on its own: CALLS nodes, each inside the last."""
    def case(m) -> float:
        open_with_holder()
        push = getattr(m, kind)
        start = now_ns()
        if kind == "push_current":
            for node_id in NODE_IDS:
                push(TID, node_id, 1.5, "app.views.handler")
        elif kind == "push_current_external":
            for node_id in NODE_IDS:
                push(TID, node_id, 1.5, "http://127.0.0.1:8080/pricing/items/7?currency=EUR",
                     "urllib3", "GET")
        elif kind == "push_current_database":
            for node_id in NODE_IDS:
                push(TID, node_id, 1.5, "PostgreSQL", "shop", None, None, "SELECT", "orders",
                     "SELECT id, total FROM orders WHERE id = $1")
        else:
            for node_id in NODE_IDS:
                push(TID, node_id, 1.5, "sessions", "127.0.0.1", 6379, "get", "Redis")
        elapsed = now_ns() - start
        discard_and_drop(CALLS if m is z else 0)
        return elapsed / CALLS
    return case


def nested_pops(m) -> float:
    """pop_current closing a chain of nested nodes from the top down."""
    open_with_holder()
    for node_id in NODE_IDS:
        z.push_current(TID, node_id, 1.5, "app.views.handler")
    pop = m.pop_current
    start = now_ns()
    for node_id in reversed(NODE_IDS):
        pop(TID, node_id, 2.5)
    elapsed = now_ns() - start
    discard_and_drop(0 if m is z else CALLS)
    return elapsed / CALLS


def set_transactions(m) -> float:
    """Opening transactions, ended again untimed."""
    set_transaction = m.set_transaction
    start = now_ns()
    for tid in TRANSACTION_IDS:
        set_transaction(tid, "GET /api/orders/{id}", "/api/orders/1842")
    elapsed = now_ns() - start
    for tid in TRANSACTION_IDS:
        z.drop_transaction(tid)
    return elapsed / TRANSACTIONS


def drop_empty_transactions(m) -> float:
    """Ending transactions without nodes (the document is about 100 bytes)."""
    for tid in TRANSACTION_IDS:
        z.set_transaction(tid, "GET /api/orders/{id}", "/api/orders/1842")
    drop = m.drop_transaction
    start = now_ns()
    for tid in TRANSACTION_IDS:
        drop(tid)
    elapsed = now_ns() - start
    for tid in TRANSACTION_IDS:
        z.drop_transaction(tid)  # the no-op's round leaves them open
    return elapsed / TRANSACTIONS


def on_open_transaction(name: str, *args) -> Callable[..., float]:
    """A function that reads or changes an open transaction with a closed root and one child."""
    def case(m) -> float:
        z.set_transaction(TID, "bench")
        z.push_current(TID, ROOT_NODE_ID, 1.0, "root")
        z.push_current(TID, FIRST_NODE_ID, 1.5, "child")
        z.pop_current(TID, FIRST_NODE_ID, 2.0)
        z.pop_current(TID, ROOT_NODE_ID, 3.0)
        f = getattr(m, name)
        start = now_ns()
        for _ in NODE_IDS:
            f(TID, *args)
        elapsed = now_ns() - start
        z.drop_transaction(TID)
        return elapsed / CALLS
    return case


CASES: Dict[str, Callable[..., float]] = {
    "push_current + pop_current": pair,
    "push_current": nested_pushes("push_current"),
    "push_current_external": nested_pushes("push_current_external"),
    "push_current_database": nested_pushes("push_current_database"),
    "push_current_cache": nested_pushes("push_current_cache"),
    "pop_current": nested_pops,
    "set_transaction": set_transactions,
    "drop_transaction (no nodes)": drop_empty_transactions,
    "get_transaction": on_open_transaction("get_transaction"),
    "set_transaction_path": on_open_transaction("set_transaction_path", "/api/orders/1843"),
    "get_transaction_start_time": on_open_transaction("get_transaction_start_time"),
    "get_transaction_end_time": on_open_transaction("get_transaction_end_time"),
    "dump_transaction (2 nodes)": on_open_transaction("dump_transaction"),
}


def main() -> int:
    args = section_args(__doc__.split("\n\n")[0]).parse_args()
    rounds = 150 if args.quick else 1000
    floor = noop_module(build_noop())
    timed = {}
    for name, case in CASES.items():
        timed[name] = (lambda case=case: case(z))
        timed[name + " [floor]"] = (lambda case=case: case(floor))
    samples = interleaved(timed, rounds)
    result = {name: {"ns": summary(samples[name]), "floor_ns": summary(samples[name + " [floor]"])}
              for name in CASES}
    for name, figures in result.items():
        core_ns, floor_ns = figures["ns"]["min"], figures["floor_ns"]["min"]
        print(f"{name:32} {core_ns:8.1f} ns  floor {floor_ns:7.1f} ns"
              f"  ratio {core_ns / floor_ns:6.2f}")
    if args.result:
        write_result(args.result, {"calls": CALLS, "transactions": TRANSACTIONS, "rounds": rounds,
                                   "functions": result})
    return 0


if __name__ == "__main__":
    sys.exit(main())
