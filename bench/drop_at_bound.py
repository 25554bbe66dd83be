"""drop_transaction of a 1,001-node transaction with room in the queue and at its bound.

No worker runs, so once the queue holds 64 MiB every drop also evicts the
oldest document. The interpreter lock is held for the whole call, so its
wall time is what every other Python thread waits. Prints the minimum and
median of each state and their ratio (at the bound / room left), measured in
the same process. Usage: python bench/drop_at_bound.py
"""
import statistics
import time

import zelkagent_core as z

def record(tid):
    z.set_transaction(tid, "GET /t", "/t")
    z.push_current(tid, 1, 1.0, "root")
    for i in range(1000):
        z.push_current_database(tid, 10 + i, 1.5, "PostgreSQL", "shop", None, None, "SELECT",
                                "orders", "SELECT * FROM orders WHERE id = $1 AND x = $2")
        z.pop_current(tid, 10 + i, 1.75)
    z.pop_current(tid, 1, 2.0)

def timed_drops(count, start):
    samples = []
    for n in range(count):
        tid = start + n
        record(tid)
        t0 = time.perf_counter_ns()
        z.drop_transaction(tid)
        samples.append(time.perf_counter_ns() - t0)
    return samples

empty = timed_drops(100, 1)            # far below the bound
for tid in range(1000, 1700):          # fill to the bound
    record(tid); z.drop_transaction(tid)
full = timed_drops(200, 5000)
for name, s in (("room left", empty), ("at the bound", full)):
    print(f"{name}: min {min(s)/1000:.1f} us, median {statistics.median(s)/1000:.1f} us")
print(f"at the bound / room left: min {min(full)/min(empty):.2f}, "
      f"median {statistics.median(full)/statistics.median(empty):.2f}")
