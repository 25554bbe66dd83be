"""Writing documents: dump_transaction against orjson and json, and what drop_transaction holds.

dump_transaction of a 10,000-node tree of mixed kinds runs in the same rounds
as orjson.dumps and json.dumps (compact separators) of that tree held as
Python dicts and lists (json.loads of the dump, so the same fields and values).

drop_transaction never releases the interpreter lock, so the wall time of the
call is the time it holds it. Each round records a 1,001-node and a
10,001-node transaction (timed: the cost of recording them) and drops them
(timed). No worker runs, so every dropped document waits in the queue: a
fresh interpreter runs each batch of rounds, few enough to stay well under
the queue's 64 MiB bound, past which a drop would also free the oldest
documents.

    python bench/documents.py [--quick] [--result out.json]
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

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


def drop_batch(rounds: int) -> dict:
    """Records and drops, alternating, for as many rounds as the queue budget allows."""
    tid = TRANSACTION_ID + 1
    sizes = {}
    for nodes in DROP_SIZES:
        build_tree(z, tid, nodes)
        sizes[nodes] = len(z.dump_transaction(tid).encode())
        z.drop_transaction(tid)
    samples = {f"{what} {nodes}": [] for nodes in DROP_SIZES for what in ("record", "drop")}
    for _ in range(min(rounds, QUEUE_BUDGET // sum(sizes.values()))):
        for nodes in DROP_SIZES:
            start = now_ns()
            build_tree(z, tid, nodes)
            samples[f"record {nodes}"].append(float(now_ns() - start))
            start = now_ns()
            z.drop_transaction(tid)
            samples[f"drop {nodes}"].append(float(now_ns() - start))
    return {"sizes": sizes, "samples": samples}


def drop_rounds(rounds: int) -> dict:
    """drop_batch in fresh interpreters until `rounds` rounds are done."""
    samples: dict = {}
    sizes = {}
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "batch.json")
        while not samples or len(next(iter(samples.values()))) < rounds:
            done = len(next(iter(samples.values()))) if samples else 0
            subprocess.run([sys.executable, os.path.abspath(__file__), "--drop-batch",
                            str(rounds - done), "--result", path], check=True,
                           stdout=subprocess.DEVNULL)
            with open(path) as batch_file:
                batch = json.load(batch_file)
            sizes = {int(nodes): size for nodes, size in batch["sizes"].items()}
            for name, values in batch["samples"].items():
                samples.setdefault(name, []).extend(values)
    return {str(nodes): {"record_ns": summary(samples[f"record {nodes}"]),
                         "drop_ns": summary(samples[f"drop {nodes}"]),
                         "bytes": sizes[nodes]} for nodes in DROP_SIZES}


def main() -> int:
    parser = section_args(__doc__.split("\n\n")[0])
    parser.add_argument("--drop-batch", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.drop_batch:
        write_result(args.result, drop_batch(args.drop_batch))
        return 0
    rounds = 10 if args.quick else 100
    drop_total = 10 if args.quick else 60

    cases, sizes, close = dump_cases()
    for case in cases.values():
        case()
    dump_samples = interleaved(cases, rounds)
    close()
    dumps = {name: {"ns": summary(values), "bytes": sizes[name]}
             for name, values in dump_samples.items()}
    drops = drop_rounds(drop_total)

    for name, figures in dumps.items():
        ns = figures["ns"]["min"]
        print(f"{name:18} {ns / 1e3:9.1f} µs  {figures['bytes'] / ns * 1e3:8.1f} MB/s")
    for nodes, figures in drops.items():
        print(f"drop {nodes:>6} nodes {figures['drop_ns']['min'] / 1e3:9.1f} µs"
              f"  (recording it {figures['record_ns']['min'] / 1e3:9.1f} µs)")
    if args.result:
        write_result(args.result, {"rounds": rounds, "drop_rounds": drop_total,
                                   "tree_nodes": TREE_NODES, "dumps": dumps, "drops": drops})
    return 0


if __name__ == "__main__":
    sys.exit(main())
