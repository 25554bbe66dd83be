"""Cost of a push_current + pop_current pair against a no-op C function, on the paths a process meets.

A request here is one transaction of 1,000 nodes: its root, and 1,000 pairs
whose nodes close into it; the request ends with drop_transaction, which
queues its document. Only the 1,000 pairs are timed.

* live: the module is activated and its worker sends each document to a
  collector on loopback (the native one in bench/floor), one request every
  few ms; the worker writes each document and frees its nodes on its own
  thread, and later pushes take them back.
* filling: no worker runs, so the queue only fills and every push needs a
  fresh record: a process before its first document goes out, or during an
  outage while the queue fills. Each interpreter stops before the queued
  documents reach three quarters of the queue's 64 MiB bound; fresh
  interpreters run until the rounds are done.
* at the bound: no worker runs and the queue is first filled past its bound,
  then requests follow back to back for at least 10 s (3 s with --quick):
  every drop evicts the oldest document, whose nodes the background freeing
  thread frees (a long outage).
* discarded on the request's thread: each batch's nodes are discarded at its
  end by a pop naming another id, so they go back to the pool on the thread
  that pushes next. No running process does this; it is the pool's best case.

Each path runs in its own interpreter, so that one cannot feed another's
pool. A round is BATCHES batches of 1,000 pairs and as many of 1,000 no-op
pairs (a METH_VARARGS|METH_KEYWORDS C function that does nothing, same
arguments), alternating, the side that goes first changing each round; each
side is summed over its batches, so that costs that come now and then (a
fresh block's pages, the pool running dry) count. The figures are the median
over the rounds of the ratio pair / no-op, and each side's minimum and median
per pair.

    python bench/push_pop.py [--rounds N] [--quick] [--only PATH ...] [--result out.json]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PAIRS = 1000
BATCHES = 16  # per side and round: a round carves more than one 2 MiB block of records
TID = 140_000_000_012_345  # thread-id sized
ROOT_ID = 140_000_000_000_000  # id()-sized, like real parents
HOLDER_ID = ROOT_ID - 1
NODE_IDS = range(ROOT_ID + 1, ROOT_ID + 1 + PAIRS)
QUEUE_BOUND = 64 << 20
LIVE_GAP_S = 0.003  # between two requests on the live path
LIVE_SETTLE_S = 11.0  # the worker replaces its first connection 10 s after activate
PATHS = {"live": "live", "filling": "filling", "at the bound": "bound",
         "discarded on the request's thread": "discarded"}


def pair_loop(push, pop):
    start = time.perf_counter_ns()
    for node_id in NODE_IDS:
        push(TID, node_id, 1.5, "handle_request_child")
        pop(TID, node_id, 2.5)
    return time.perf_counter_ns() - start


class Rounds:
    """Runs rounds of batches alternating with the no-op and keeps each side's sums."""

    def __init__(self, z, noop):
        self.z, self.noop = z, noop
        self.pair_ns, self.noop_ns = [], []

    def request(self) -> int:
        """One timed batch as a whole request: open, 1,000 pairs under the root, end."""
        z = self.z
        z.set_transaction(TID, "bench")
        z.push_current(TID, ROOT_ID, 1.0, "root")
        spent = pair_loop(z.push_current, z.pop_current)
        z.pop_current(TID, ROOT_ID, 3.0)
        z.drop_transaction(TID)
        return spent

    def discarded(self) -> int:
        """One timed batch whose nodes are discarded on this thread at its end."""
        z = self.z
        z.set_transaction(TID, "bench")
        z.push_current(TID, ROOT_ID, 1.0, "root")
        z.push_current(TID, HOLDER_ID, 1.0, "holder")
        spent = pair_loop(z.push_current, z.pop_current)
        z.pop_current(TID, 0, 3.0)  # another id: the holder goes, with its children
        z.drop_transaction(TID)
        return spent

    def round(self, batch, between=None) -> None:
        pair = noop = 0
        pair_first = len(self.pair_ns) % 2 == 0
        for _ in range(BATCHES):
            if pair_first:
                pair += batch()
                noop += pair_loop(self.noop, self.noop)
            else:
                noop += pair_loop(self.noop, self.noop)
                pair += batch()
            if between:
                between()
        self.pair_ns.append(pair / (BATCHES * PAIRS))
        self.noop_ns.append(noop / (BATCHES * PAIRS))

    def result(self) -> dict:
        return {"pair_ns": summary(self.pair_ns), "noop_ns": summary(self.noop_ns),
                "median_ratio": statistics.median(p / n for p, n in zip(self.pair_ns,
                                                                        self.noop_ns)),
                "batches": BATCHES, "requests": len(self.pair_ns) * BATCHES,
                "samples": {"pair": self.pair_ns, "noop": self.noop_ns}}


def run_path(path: str, rounds: int, seconds: float, address: str) -> dict:
    """Runs one path in this process (a fresh interpreter)."""
    import zelkagent_core as z

    from support import build_noop

    r = Rounds(z, build_noop())
    if path == "discarded":
        for _ in range(rounds):
            r.round(r.discarded)
    elif path == "filling":
        # The document of one request, dumped once: every request is the same.
        z.set_transaction(TID, "bench")
        z.push_current(TID, ROOT_ID, 1.0, "root")
        pair_loop(z.push_current, z.pop_current)
        z.pop_current(TID, ROOT_ID, 3.0)
        document_bytes = len(z.dump_transaction(TID))
        z.drop_transaction(TID)
        queued = document_bytes
        while len(r.pair_ns) < rounds:
            if queued + (BATCHES + 1) * document_bytes > QUEUE_BOUND * 3 // 4:
                break  # past here the queue would drop documents and nodes would come back
            r.round(r.request)
            queued += BATCHES * document_bytes
    elif path == "bound":
        z.set_transaction(TID, "bench")
        z.push_current(TID, ROOT_ID, 1.0, "root")
        pair_loop(z.push_current, z.pop_current)
        z.pop_current(TID, ROOT_ID, 3.0)
        document_bytes = len(z.dump_transaction(TID))
        z.drop_transaction(TID)
        for _ in range(QUEUE_BOUND // document_bytes + 2 * BATCHES):  # past the bound
            r.request()
        end = time.monotonic() + seconds
        while time.monotonic() < end or len(r.pair_ns) < rounds:
            r.round(r.request)
    else:  # live
        if not z.activate("bench-token", address):
            raise SystemExit("activate failed")
        time.sleep(LIVE_SETTLE_S)
        gap = lambda: time.sleep(LIVE_GAP_S)  # noqa: E731
        for _ in range(rounds // 10 + 1):  # the worker's first documents, untimed
            r.round(r.request, gap)
        r.pair_ns.clear()
        r.noop_ns.clear()
        for _ in range(rounds):
            r.round(r.request, gap)
    return r.result()


def summary(samples):
    return {"min": min(samples), "median": statistics.median(samples), "rounds": len(samples)}


def child(path: str, rounds: int, seconds: float, address: str = "", env=None) -> dict:
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "path.json")
        env = dict(env or os.environ, ZELKAGENT_LEVEL_LOG="0")
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--path", path,
                               "--rounds", str(rounds), "--seconds", str(seconds),
                               "--address", address, "--result", out],
                              env=env, capture_output=True, text=True,
                              cwd=os.path.dirname(os.path.abspath(__file__)))
        # The queue drops documents at the bound and only there: on the other
        # paths a WARN would mean nodes came back that the path says do not.
        if done.returncode != 0 or (path != "bound" and "[WARN]" in done.stdout):
            sys.stderr.write(done.stdout + done.stderr)
            raise SystemExit(f"push_pop path {path} failed")
        with open(out) as result:
            return json.load(result)


def run_filling(rounds: int) -> dict:
    """Fresh interpreters until `rounds` rounds are done: each fills one queue."""
    pair, noop, ratios, requests = [], [], [], 0
    while len(ratios) < rounds:
        part = child("filling", rounds - len(ratios), 0)
        pair += part["samples"]["pair"]
        noop += part["samples"]["noop"]
        ratios += [p / n for p, n in zip(part["samples"]["pair"], part["samples"]["noop"])]
        requests += part["requests"]
    return {"pair_ns": summary(pair), "noop_ns": summary(noop),
            "median_ratio": statistics.median(ratios), "batches": BATCHES, "requests": requests}


def run_live(rounds: int) -> dict:
    """The live path against the native collector of bench/floor, in its own process."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import output_floor
    from output_floor import DEFAULT_DOMAIN, make_server_certificate

    tools = output_floor.build_floor()
    expected = (rounds + rounds // 10 + 1) * BATCHES
    with tempfile.TemporaryDirectory() as work:
        work_dir = Path(work)
        domain = os.environ.get("ZELK_COLLECTOR_DOMAIN", DEFAULT_DOMAIN)
        cert, key = make_server_certificate(work_dir / "ca", domain)
        env = dict(os.environ, SSL_CERT_FILE=str(work_dir / "ca" / "ca.pem"))
        collector = output_floor.Collector(tools / "floor_collector", cert, key, expected)
        try:
            result = child("live", rounds, 0, collector.address, env)
            collector.wait_done()  # every request's document arrived: the worker ran
        finally:
            collector.close()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int,
                        help="rounds per path (default 200; 40 with --quick)")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", nargs="+", choices=list(PATHS.values()),
                        help="run these paths alone")
    parser.add_argument("--result", help="write the figures as JSON to this file")
    parser.add_argument("--path", choices=PATHS.values(), help=argparse.SUPPRESS)
    parser.add_argument("--seconds", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--address", default="", help=argparse.SUPPRESS)
    args = parser.parse_args()
    rounds = args.rounds or (40 if args.quick else 200)
    if args.path:  # one path, in this interpreter
        result = run_path(args.path, rounds, args.seconds or 0, args.address)
    else:
        seconds = 3.0 if args.quick else 10.0
        runs = {"live": lambda: run_live(rounds), "filling": lambda: run_filling(rounds),
                "bound": lambda: child("bound", rounds, seconds),
                "discarded": lambda: child("discarded", rounds, 0)}
        result = {label: runs[path]() for label, path in PATHS.items()
                  if not args.only or path in args.only}
        for label, r in result.items():
            pair, noop = r["pair_ns"], r["noop_ns"]
            print(f"{label:34} pair {pair['median']:6.1f} ns, no-op {noop['median']:6.1f} ns "
                  f"(medians): median ratio {r['median_ratio']:.3f}, ratio of minima "
                  f"{pair['min'] / noop['min']:.3f} ({pair['rounds']} rounds of "
                  f"{BATCHES} x {PAIRS} pairs a side)")
    if args.result:
        with open(args.result, "w") as out:
            json.dump(result, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
