"""Time of dump_transaction on a 10,000-node tree against orjson and json.

The tree mixes the four node kinds (Func, External, Database, Cache) with
present-day times, in the shape a web request leaves: handlers that call
helpers that query, cache and call out. The Python side serialises the same
tree held as dicts and lists (the document read back with json.loads).
Rounds are interleaved, so each contender sees the same machine state; each
call is timed by the CPU time of the calling thread (page faults included),
so that other processes on a shared machine weigh less. A round keeps each
contender's best of --calls calls (its steady state); the table gives the
median of the rounds.

orjson belongs in a virtualenv of its own, never in the product's:

    python3 -m venv build/bench-venv && build/bench-venv/bin/pip install orjson
    PYTHONPATH=<dir holding the built zelkagent_core> \
        build/bench-venv/bin/python bench/dump_vs_orjson.py [--rounds N] [--non-ascii] [--no-json]
"""
import argparse
import json
import random
import statistics
import sys
import time

import orjson

import zelkagent_core as z

NODES = 10_000
TID = 140_000_000_000_000 + 4242


class Clock:
    """time.time()-like values: a present-day base plus small random steps."""

    def __init__(self, rng):
        self.rng = rng
        self.now = 1765843200.0 + rng.random()

    def tick(self):
        self.now += self.rng.uniform(1e-6, 4e-4)
        return self.now


def build_tree(non_ascii):
    rng = random.Random(11)
    clock = Clock(rng)
    node_id = iter(range(139_901_052_200_000, 139_901_052_200_000 + 16 * NODES, 16))
    suffix = "_d\u00e9j\u00e0_vu" if non_ascii else ""
    z.set_transaction(TID, "GET /books/{id}" + suffix, "/books/2")
    count = 0

    def push_func(name):
        nonlocal count
        nid = next(node_id)
        z.push_current(TID, nid, clock.tick(), name)
        count += 1
        return nid

    def leaf(kind, i):
        nonlocal count
        nid = next(node_id)
        if kind == 0:
            z.push_current_database(
                TID, nid, clock.tick(), "PostgreSQL", "shop", "db.internal", 5432, "SELECT",
                "books", "SELECT id, title, author, price FROM books WHERE id = %s AND shelf = %s")
        elif kind == 1:
            z.push_current_cache(TID, nid, clock.tick(), "0", "cache.internal", 6379, "GET",
                                 "Redis")
        elif kind == 2:
            z.push_current_external(TID, nid, clock.tick(),
                                    f"http://prices.internal:8080/prices/{i}?currency=EUR",
                                    "urllib3", "GET")
        else:
            z.push_current(TID, nid, clock.tick(), f"shop.models.Book.format_price_{i % 50}")
        count += 1
        z.pop_current(TID, nid, clock.tick())

    root = push_func("shop.wsgi.Application.__call__" + suffix)
    i = 0
    while count < NODES:
        handler = push_func(f"shop.views.BookView.get_{i % 20}")
        for _ in range(3):
            if count + 6 > NODES:
                break
            helper = push_func(f"shop.services.Catalogue.find_book_{i % 30}")
            for kind in range(4):
                leaf(kind, i)
            z.pop_current(TID, helper, clock.tick())
            i += 1
        z.pop_current(TID, handler, clock.tick())
        if count + 1 >= NODES:
            while count < NODES:
                leaf(3, i)
    z.pop_current(TID, root, clock.tick())
    assert count == NODES, count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--calls", type=int, default=5, help="calls per contender and round")
    parser.add_argument("--no-json", action="store_true",
                        help="leave out json.dumps, which takes most of the run")
    parser.add_argument("--non-ascii", action="store_true",
                        help="put non-ASCII letters in two names (the decode path)")
    args = parser.parse_args()

    build_tree(args.non_ascii)
    document = z.dump_transaction(TID)
    tree = json.loads(document)
    size_mb = len(document.encode()) / 1e6

    def dump():
        return z.dump_transaction(TID)

    def dump_orjson():
        return orjson.dumps(tree)

    def dump_json():
        return json.dumps(tree, separators=(",", ":"), ensure_ascii=False)

    contenders = [("dump_transaction", dump), ("orjson.dumps", dump_orjson)]
    if not args.no_json:
        contenders.append(("json.dumps", dump_json))
    times = {name: [] for name, _ in contenders}
    ratios = []
    for _ in range(3):  # warm up buffers and caches
        for _, call in contenders:
            call()
    for _ in range(args.rounds):
        round_times = {}
        for name, call in contenders:
            best = None
            for _ in range(args.calls):
                start = time.thread_time_ns()
                call()
                elapsed = time.thread_time_ns() - start
                best = elapsed if best is None else min(best, elapsed)
            round_times[name] = best
            times[name].append(best)
        ratios.append(round_times["dump_transaction"] / round_times["orjson.dumps"])
    z.drop_transaction(TID)

    print(f"document: {NODES} nodes, {size_mb:.2f} MB, "
          f"{'non-ASCII' if args.non_ascii else 'ASCII'}; thread CPU time, "
          f"median of {args.rounds} interleaved rounds")
    base = statistics.median(times["orjson.dumps"])
    for name, _ in contenders:
        med = statistics.median(times[name])
        print(f"{name:18s} {med / 1e3:9.0f} us  {size_mb / (med / 1e9):7.0f} MB/s  "
              f"{med / base:5.2f}x orjson")
    print(f"median per-round ratio dump_transaction / orjson.dumps: "
          f"{statistics.median(ratios):.3f}")


if __name__ == "__main__":
    sys.exit(main())
