"""Cost of a push_current + pop_current pair against a no-op C function.

The yardstick is a METH_VARARGS|METH_KEYWORDS C function that does nothing,
called with the same arguments; both run side by side in one process on a
transaction whose root collects 1,000 children per round. bench/run.sh
measures the same pair among all the others.

    python bench/push_pop.py [--rounds N]
"""
import argparse
import sys
import time

import zelkagent_core as z

from support import build_noop

CHILDREN = 1000


def pair_loop(push, pop, tid, node_ids):
    start = time.perf_counter_ns()
    for node_id in node_ids:
        push(tid, node_id, 1.5, "handle_request_child")
        pop(tid, node_id, 2.5)
    return time.perf_counter_ns() - start


def measure(push, pop, with_transaction):
    tid = 140_000_000_000_000 + 12345  # thread-id sized
    node_ids = range(140_000_000_000_001, 140_000_000_000_001 + CHILDREN)
    if with_transaction:
        z.set_transaction(tid, "bench")
        z.push_current(tid, 140_000_000_000_000, 1.0, "root")  # id()-sized, like real parents
    elapsed = pair_loop(push, pop, tid, node_ids)
    if with_transaction:
        z.drop_transaction(tid)
    return elapsed / CHILDREN


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=2000)
    args = parser.parse_args()
    noop = build_noop()
    # Each round ends its transaction, and no worker ships the documents, so
    # they pile up in the output queue until its bound drops the oldest.
    print("note: each round's transaction is dropped into the output queue, which no worker\n"
          "      empties; past its 64 MiB bound the module drops the oldest documents and\n"
          "      says so in one WARN line, as it would in a process never activated")

    best_core, best_noop = float("inf"), float("inf")
    ratios = []
    for _ in range(args.rounds):
        # Interleaved so that both see the same machine state.
        n = measure(noop, noop, False)
        c = measure(z.push_current, z.pop_current, True)
        best_noop, best_core = min(best_noop, n), min(best_core, c)
        ratios.append(c / n)
    ratios.sort()
    print(f"no-op pair:      {best_noop:7.1f} ns (best of {args.rounds} rounds of {CHILDREN})")
    print(f"push+pop pair:   {best_core:7.1f} ns")
    print(f"ratio of bests:  {best_core / best_noop:.3f}")
    print(f"median ratio:    {ratios[len(ratios) // 2]:.3f}")


if __name__ == "__main__":
    sys.exit(main())
