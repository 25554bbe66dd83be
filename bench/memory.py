"""Resident bytes per closed node of each kind, against a Python dict with the same fields.

Each figure comes from a fresh interpreter (so freed memory from an earlier
measurement cannot be reused): it records NODES closed nodes of one kind under
an open root, or builds NODES dicts holding what the document says of such a
node (strings shared, as an agent would pass the same objects; numbers its
own) in a list, and divides the growth of its resident set by NODES. The
rounds alternate module and dict; the smallest growth counts.

    python bench/memory.py [--quick] [--result out.json]
"""
from __future__ import annotations

import os
import subprocess
import sys

from support import section_args, write_result

KINDS = ("Func", "External", "Database", "Cache")

CHILD = r"""
import gc, json, sys
import zelkagent_core as z

kind, side, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
PAGE = __import__("os").sysconf("SC_PAGE_SIZE")
URL = "http://127.0.0.1:8080/pricing/items/7?currency=EUR"
SQL = "SELECT id, total, status FROM orders WHERE id = $1"
FUNC = "app.services.orders.load_order"

def push(tid, node_id, start):
    if kind == "Func":
        return z.push_current(tid, node_id, start, FUNC)
    if kind == "External":
        return z.push_current_external(tid, node_id, start, URL, "urllib3", "GET")
    if kind == "Database":
        return z.push_current_database(tid, node_id, start, "PostgreSQL", "shop", None, None,
                                       "SELECT", "orders", SQL)
    return z.push_current_cache(tid, node_id, start, "sessions", "127.0.0.1", 6379, "get", "Redis")

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE

# The fields of one closed node as the document gives them.
z.set_transaction(1, "probe")
z.push_current(1, 1, 1.0, "root")
push(1, 2, 1.5)
z.pop_current(1, 2, 1.75)
template = json.loads(z.dump_transaction(1))["nodes_stack"][0]["childrens"][0]
z.drop_transaction(1)

tid, base_id, start = 7, 140_000_000_000_001, 1_797_382_522.4887865
z.set_transaction(tid, "GET /api/orders/{id}", "/api/orders/1842")
z.push_current(tid, base_id - 1, start, "root")
children = []
gc.collect()
before = resident()
if side == "module":
    for i in range(count):
        t = start + i * 1e-5
        push(tid, base_id + i, t)
        z.pop_current(tid, base_id + i, t + 3e-6)
else:
    for i in range(count):
        t = start + i * 1e-5
        node = dict(template)
        node["node_id"] = base_id + i
        node["childrens"] = []
        node["start_time"] = t
        node["end_time"] = end = t + 3e-6
        node["exclusive"] = end - t
        node["duration"] = end - t
        children.append(node)
gc.collect()
print((resident() - before) / count)
"""


def measure(kind: str, side: str, count: int) -> float:
    env = dict(os.environ, ZELKAGENT_LEVEL_LOG="0")
    out = subprocess.run([sys.executable, "-c", CHILD, kind, side, str(count)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return float(out.strip().splitlines()[-1])


def main() -> int:
    args = section_args(__doc__.split("\n\n")[0]).parse_args()
    count, rounds = (20_000, 1) if args.quick else (100_000, 3)
    samples = {(kind, side): [] for kind in KINDS for side in ("module", "dict")}
    for _ in range(rounds):
        for kind in KINDS:
            for side in ("module", "dict"):
                samples[(kind, side)].append(measure(kind, side, count))
    result = {kind: {"module_bytes": min(samples[(kind, "module")]),
                     "dict_bytes": min(samples[(kind, "dict")])} for kind in KINDS}
    for kind, figures in result.items():
        print(f"{kind:10} module {figures['module_bytes']:7.1f} B/node   dict "
              f"{figures['dict_bytes']:7.1f} B/node")
    if args.result:
        write_result(args.result, {"nodes": count, "rounds": rounds, "kinds": result})
    return 0


if __name__ == "__main__":
    sys.exit(main())
