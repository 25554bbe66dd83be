"""drop_transaction of a 1,001-node transaction with room in the queue and at its bound.

No worker runs, so once the queue holds its 64 MiB every drop also evicts the
oldest document: the state of a process whose collector is down. The
interpreter lock is held for the whole call, so its wall time is what every
other Python thread waits. Both states are measured in the same process;
prints the minimum and median of each and their ratio (at the bound / room
left).

    python bench/drop_at_bound.py [--quick] [--result out.json]
"""
from __future__ import annotations

import sys

from support import now_ns, section_args, summary, write_result

import zelkagent_core as z

NODES = 1001
FILL = 700  # transactions of this shape that take the queue past its bound


def record(tid: int) -> None:
    z.set_transaction(tid, "GET /t", "/t")
    z.push_current(tid, 1, 1.0, "root")
    for i in range(NODES - 1):
        z.push_current_database(tid, 10 + i, 1.5, "PostgreSQL", "shop", None, None, "SELECT",
                                "orders", "SELECT * FROM orders WHERE id = $1 AND x = $2")
        z.pop_current(tid, 10 + i, 1.75)
    z.pop_current(tid, 1, 2.0)


def timed_drops(count: int, start: int) -> list:
    samples = []
    for n in range(count):
        tid = start + n
        record(tid)
        t0 = now_ns()
        z.drop_transaction(tid)
        samples.append(float(now_ns() - t0))
    return samples


def measure(quick: bool) -> dict:
    room = timed_drops(50 if quick else 100, 1)
    for tid in range(1000, 1000 + FILL):
        record(tid)
        z.drop_transaction(tid)
    bound = timed_drops(100 if quick else 200, 5000)
    return {"nodes": NODES, "room_ns": summary(room), "bound_ns": summary(bound)}


def main() -> int:
    args = section_args(__doc__.split("\n\n")[0]).parse_args()
    result = measure(args.quick)
    if args.result:
        write_result(args.result, result)
    room, bound = result["room_ns"], result["bound_ns"]
    for name, s in (("room left", room), ("at the bound", bound)):
        print(f"{name}: min {s['min'] / 1000:.1f} us, median {s['median'] / 1000:.1f} us",
              file=sys.stderr)
    print(f"at the bound / room left: min {bound['min'] / room['min']:.2f}, "
          f"median {bound['median'] / room['median']:.2f}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
