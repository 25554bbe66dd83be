"""The demo run end to end: the shop's transactions travel over TLS to the development collector."""
import json
import os
import subprocess
import sys

import pytest

from examples_support import ROOT, check_timings
from collector_harness import COLLECTOR_DOMAIN, DevCollector

from examples.demo import SCRIPT

pytest.importorskip("uvicorn")  # the pricing service runs under it

# The shop's requests, then the one request to the pricing service (the
# first GET /books/2 misses the shop's cache).
TRANSACTIONS = [f"{r.method} {r.path}" for r in SCRIPT] + ["GET /prices/2"]


def run_demo(collector, received, wait):
    env = dict(os.environ, ZELK_DEMO_TOKEN="demo-token", SSL_CERT_FILE=str(collector.ca_path))
    env.pop("SSL_CERT_DIR", None)
    env.pop("ZELKAGENT_LEVEL_LOG", None)
    return subprocess.run(
        [sys.executable, "-m", "examples.demo", "--collector", collector.address,
         "--received", str(received), "--wait", str(wait)],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=wait + 30)


# The worker replaces its first connection after 10 s before sending anything,
# so a delivering run takes a little over 10 s; a refused token never delivers.
# By default the module logs only warnings and errors: a good run shows the
# demo's own lines alone, a refused token shows why nothing arrived.
@pytest.mark.parametrize("mode, wait, status, delivered, log", [
    ("normal", 25, 0, len(TRANSACTIONS), []),
    ("refuse-token", 2, 1, 0, [
        "[zelkagent_core::output][WARN] Token invalid. Connection Close",
        "[zelkagent_core::output][WARN] Error while creating TCP Stream. Error: Token invalid. "
        "Connection Close",
        # The pricing service's lifespan shutdown flushes, then the process exits.
        "[zelkagent_core::output][WARN] Flush ended with 6 documents undelivered",
        "[zelkagent_core::output][WARN] Process exits with 6 documents undelivered: they are "
        "lost"]),
])
def test_demo_delivers_every_transaction_or_fails(tmp_path, mode, wait, status, delivered, log):
    received = tmp_path / "received.jsonl"
    with DevCollector(token="demo-token", ca_dir=tmp_path / "ca", out=received, mode=mode,
                      cert_name=COLLECTOR_DOMAIN) as collector:
        result = run_demo(collector, received, wait)
    assert result.returncode == status, result.stdout + result.stderr
    assert f"{delivered} received after" in result.stdout
    lines = received.read_text("utf-8").splitlines() if received.exists() else []
    documents = [json.loads(line) for line in lines]
    assert (f"{len(SCRIPT)} requests to the shop, 1 from it to the pricing service: "
            f"{len(TRANSACTIONS)} transactions") in result.stdout
    # The threaded server ends a request after its response is sent, so two
    # quick requests may be dropped in either order.
    assert sorted(d["base_name"] for d in documents) == sorted(TRANSACTIONS[:delivered])
    for document in documents:
        check_timings(document["nodes_stack"][0])
    module_lines = [line for line in result.stdout.splitlines() if "][zelkagent_core" in line]
    assert [line.split("]", 1)[1] for line in module_lines] == log

    if delivered:
        view = subprocess.run([sys.executable, str(ROOT / "tools" / "view_transactions.py"),
                               str(received), "--width", "100"],
                              capture_output=True, text=True, timeout=30)
        assert view.returncode == 0
        assert [line.split("  path")[0] for line in view.stdout.splitlines()
                if "  path " in line] == [d["base_name"] for d in documents]
        assert "External" in view.stdout and "Database" in view.stdout
        # The pricing service's look-ups, run side by side, each under price_of.
        [pricing] = [d for d in documents if d["base_name"] == "GET /prices/2"]
        [price_of] = pricing["nodes_stack"][0]["childrens"]
        assert sorted(c["func_name"] for c in price_of["childrens"]) == [
            "examples.pricing_service.discount", "examples.pricing_service.list_price"]
        assert "examples.pricing_service.list_price" in view.stdout
