"""Cost of a push_current + pop_current pair against a no-op C function, on both paths a push takes.

* pool empty: every round's transaction is dropped into the output queue,
  which no worker empties, so its nodes never come back and every push needs
  a new record. That is a process before its first document goes out (no
  worker yet), or one whose collector is down.
* nodes come back: the round's nodes are discarded at its end (a pop naming
  another id drops the open node with its children), so they go back to the
  node pool and the next round reuses them.

Each path runs in its own interpreter, so that one cannot feed the other's
pool; within it the pair and the yardstick (a METH_VARARGS|METH_KEYWORDS C
function that does nothing, same arguments) alternate round by round, 1,000
pairs each under one open node. The pool-empty path stops before the queued
documents reach three quarters of the queue's 64 MiB bound, past which the
queue would drop the oldest and their nodes would come back.

    python bench/push_pop.py [--rounds N] [--quick] [--result out.json]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

PAIRS = 1000
TID = 140_000_000_012_345  # thread-id sized
ROOT_ID = 140_000_000_000_000  # id()-sized, like real parents
HOLDER_ID = ROOT_ID - 1
NODE_IDS = range(ROOT_ID + 1, ROOT_ID + 1 + PAIRS)
QUEUE_BOUND = 64 << 20
PATHS = {"pool empty": "empty", "nodes come back": "recycled"}


def pair_loop(push, pop):
    start = time.perf_counter_ns()
    for node_id in NODE_IDS:
        push(TID, node_id, 1.5, "handle_request_child")
        pop(TID, node_id, 2.5)
    return time.perf_counter_ns() - start


def run_path(path: str, rounds: int) -> dict:
    """Interleaves the pair and the no-op for `rounds` rounds on one path, in this process."""
    import zelkagent_core as z

    from support import build_noop

    noop = build_noop()
    pair_ns, noop_ns = [], []
    queued = 0
    document_bytes = 0
    for _ in range(rounds):
        noop_ns.append(pair_loop(noop, noop) / PAIRS)
        z.set_transaction(TID, "bench")
        z.push_current(TID, ROOT_ID, 1.0, "root")
        z.push_current(TID, HOLDER_ID, 1.0, "holder")
        pair_ns.append(pair_loop(z.push_current, z.pop_current) / PAIRS)
        if path == "recycled":
            z.pop_current(TID, 0, 3.0)  # another id: the holder goes, with its children
        else:
            z.pop_current(TID, HOLDER_ID, 3.0)
            # Every round's document is the same size. Dumped once only: the
            # text's freed memory would otherwise feed the next round's records.
            document_bytes = document_bytes or len(z.dump_transaction(TID))
            queued += document_bytes
        z.drop_transaction(TID)
        if queued > QUEUE_BOUND * 3 // 4:
            break
    return {"pair_ns": summary(pair_ns), "noop_ns": summary(noop_ns),
            "median_ratio": statistics.median(p / n for p, n in zip(pair_ns, noop_ns))}


def summary(samples):
    return {"min": min(samples), "median": statistics.median(samples), "rounds": len(samples)}


def run_in_child(path: str, rounds: int) -> dict:
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "path.json")
        env = dict(os.environ, ZELKAGENT_LEVEL_LOG="0")
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--path", path,
                               "--rounds", str(rounds), "--result", out],
                              env=env, capture_output=True, text=True,
                              cwd=os.path.dirname(os.path.abspath(__file__)))
        if done.returncode != 0 or "[WARN]" in done.stdout:
            # A WARN here would be the queue dropping documents: the pool would
            # then no longer be empty, so the figure would not be what it says.
            sys.stderr.write(done.stdout + done.stderr)
            raise SystemExit(f"push_pop path {path} failed")
        with open(out) as result:
            return json.load(result)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, help="rounds per path (default 600; 150 with --quick)")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--result", help="write the figures as JSON to this file")
    parser.add_argument("--path", choices=PATHS.values(), help=argparse.SUPPRESS)
    args = parser.parse_args()
    rounds = args.rounds or (150 if args.quick else 600)
    if args.path:  # one path, in this interpreter
        result = run_path(args.path, rounds)
    else:
        result = {label: run_in_child(path, rounds) for label, path in PATHS.items()}
        for label, r in result.items():
            pair, noop = r["pair_ns"], r["noop_ns"]
            print(f"{label:16} push+pop pair {pair['min']:6.1f} ns, no-op pair "
                  f"{noop['min']:6.1f} ns: ratio of minima {pair['min'] / noop['min']:.3f}, "
                  f"median ratio {r['median_ratio']:.3f} ({pair['rounds']} rounds of {PAIRS})")
    if args.result:
        with open(args.result, "w") as out:
            json.dump(result, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
