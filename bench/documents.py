"""Writing documents: dump_transaction against orjson and json, and what drop_transaction holds.

dump_transaction of a 10,000-node tree of mixed kinds runs in the same rounds
as orjson.dumps and json.dumps (compact separators) of that tree held as
Python dicts and lists (json.loads of the dump, so the same fields and values).

drop_transaction never releases the interpreter lock, so the wall time of the
call is the time it holds it. Each round records a 1,001-node and a
10,001-node transaction (timed: the cost of recording them) and drops them
(timed). No worker runs, so every dropped document waits in the queue: the
rounds stop well under its 64 MiB bound, past which a drop would also free
the oldest documents.

    python bench/documents.py [--quick] [--result out.json]
"""
from __future__ import annotations

import json
import sys

import orjson
import zelkagent_core as z

from support import (TRANSACTION_ID, build_tree, interleaved, now_ns, section_args, summary,
                     write_result)

TREE_NODES = 10_000
DROP_SIZES = (1_001, 10_001)
QUEUE_BUDGET = 48 << 20  # bytes of dropped documents this section leaves queued


def dump_cases():
    tid = TRANSACTION_ID
    build_tree(z, tid, TREE_NODES)
    text = z.dump_transaction(tid)
    tree = json.loads(text)
    encoded = json.dumps(tree, separators=(",", ":"))

    def timed(f, arg):
        def case() -> float:
            start = now_ns()
            f(arg)
            return float(now_ns() - start)
        return case

    cases = {
        "dump_transaction": timed(z.dump_transaction, tid),
        "orjson.dumps": timed(orjson.dumps, tree),
        "json.dumps": timed(lambda t: json.dumps(t, separators=(",", ":")), tree),
    }
    sizes = {"dump_transaction": len(text.encode()), "orjson.dumps": len(orjson.dumps(tree)),
             "json.dumps": len(encoded.encode())}
    return cases, sizes, lambda: z.drop_transaction(tid)


def drop_cases(rounds: int):
    """Recording and dropping; the rounds the queue budget allows."""
    tid = TRANSACTION_ID + 1
    sizes = {}
    for nodes in DROP_SIZES:
        build_tree(z, tid, nodes)
        sizes[nodes] = len(z.dump_transaction(tid).encode())
        z.drop_transaction(tid)
    allowed = QUEUE_BUDGET // sum(sizes.values())
    cases = {}
    for nodes in DROP_SIZES:
        def record(nodes=nodes) -> float:
            start = now_ns()
            build_tree(z, tid, nodes)
            return float(now_ns() - start)

        def drop() -> float:
            start = now_ns()
            z.drop_transaction(tid)
            return float(now_ns() - start)

        cases[f"record {nodes}"] = record
        cases[f"drop {nodes}"] = drop
    return cases, sizes, min(rounds, allowed)


def main() -> int:
    args = section_args(__doc__.split("\n\n")[0]).parse_args()
    rounds = 10 if args.quick else 100

    cases, sizes, close = dump_cases()
    for case in cases.values():
        case()
    dump_samples = interleaved(cases, rounds)
    close()
    dumps = {name: {"ns": summary(values), "bytes": sizes[name]}
             for name, values in dump_samples.items()}

    cases, doc_sizes, drop_rounds = drop_cases(rounds)
    # Record and drop must alternate: plain rounds, no rotation.
    drop_samples = {name: [] for name in cases}
    for _ in range(drop_rounds):
        for name, case in cases.items():
            drop_samples[name].append(case())
    drops = {str(nodes): {"record_ns": summary(drop_samples[f"record {nodes}"]),
                          "drop_ns": summary(drop_samples[f"drop {nodes}"]),
                          "bytes": doc_sizes[nodes]} for nodes in DROP_SIZES}

    for name, figures in dumps.items():
        ns = figures["ns"]["min"]
        print(f"{name:18} {ns / 1e3:9.1f} µs  {figures['bytes'] / ns * 1e3:8.1f} MB/s")
    for nodes, figures in drops.items():
        print(f"drop {nodes:>6} nodes {figures['drop_ns']['min'] / 1e3:9.1f} µs"
              f"  (recording it {figures['record_ns']['min'] / 1e3:9.1f} µs)")
    if args.result:
        write_result(args.result, {"rounds": rounds, "drop_rounds": drop_rounds,
                                   "tree_nodes": TREE_NODES, "dumps": dumps, "drops": drops})
    return 0


if __name__ == "__main__":
    sys.exit(main())
