"""Runs an agent process against the development collector and reads what happened."""
import json
import os
import re
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

from tools.dev_collector import DEFAULT_DOMAIN, DevCollector

# The domain the module under test was built for.
COLLECTOR_DOMAIN = os.environ.get("ZELK_COLLECTOR_DOMAIN", DEFAULT_DOMAIN)

# The start of the job scripts of the flush and SIGTERM tests (argv: scenario,
# address; the token goes in with "%" TOKEN): transactions of one closed node each.
JOB_START = """
    import json, os, signal, sys, threading, time
    import zelkagent_core as z

    scenario, address = sys.argv[1:3]
    token = "%s"

    def record(tag, count, base):
        for index in range(count):
            tid = base + index
            z.set_transaction(tid, f"{tag}-{index}", f"/{tag}/{index}")
            z.push_current(tid, 1, 1.0, "work")
            z.pop_current(tid, 1, 2.0)
            z.drop_transaction(tid)
"""

_LOG_LINE = re.compile(r"^\[([^\]]+)\]\[([^\]]+)\]\[([A-Z]+)\] (.*)$")

# The child opens the given transactions, keeps what dump_transaction returns,
# drops them all (so they wait in the queue), activates, then idles until killed.
_AGENT = """
    import json, os, sys, time
    import zelkagent_core as z

    with open(sys.argv[1], encoding="utf-8") as job_file:
        job = json.load(job_file)
    dumps = []
    for t in job["transactions"]:
        z.set_transaction(t["id"], t["name"], t.get("path"))
        for node_id, func_name in t.get("funcs", []):
            z.push_current(t["id"], node_id, 1.0, func_name)
            z.pop_current(t["id"], node_id, 2.5)
        dumps.append(z.dump_transaction(t["id"]))
        z.drop_transaction(t["id"])
    with open(job["dumps"] + ".part", "w", encoding="utf-8") as out:
        json.dump(dumps, out)
    os.replace(job["dumps"] + ".part", job["dumps"])
    threads_before = len(os.listdir("/proc/self/task"))
    # One write per line: the worker logs to the same descriptor meanwhile, and
    # print() may write its pieces one by one, splitting a log line's start.
    os.write(1, f"activated {z.activate(job['token'], job['address'])}\\n".encode())
    deadline = time.monotonic() + job["hold"]
    while time.monotonic() < deadline:
        time.sleep(0.1)
    os.write(1, f"threads {threads_before} {len(os.listdir('/proc/self/task'))}\\n".encode())
"""


@dataclass
class LogLine:
    time: datetime
    target: str
    level: str
    message: str


class Agent:
    """A Python process that imports the module and activates its output."""

    def __init__(self, workdir: Path, collector: DevCollector, token: str, transactions,
                 address: str = None, hold: float = 60.0, level: int = 3):
        self._dumps_path = workdir / "dumps.json"
        self._stdout_path = workdir / "agent.out"
        job = {
            "transactions": transactions,
            "dumps": str(self._dumps_path),
            "token": token,
            "address": address or collector.address,
            "hold": hold,
        }
        job_path = workdir / "agent-job.json"
        job_path.write_text(json.dumps(job), "utf-8")
        env = dict(os.environ, SSL_CERT_FILE=str(collector.ca_path), ZELKAGENT_LEVEL_LOG=str(level))
        env.pop("SSL_CERT_DIR", None)
        self._stdout = open(self._stdout_path, "wb")
        self.process = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(_AGENT), str(job_path)],
            stdout=self._stdout, stderr=subprocess.STDOUT, env=env)

    def wait(self, timeout: float) -> None:
        self.process.wait(timeout=timeout)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._stdout.close()

    def dumps(self) -> list:
        """Each document as dump_transaction returned it, UTF-8 encoded."""
        deadline = time.monotonic() + 10
        while not self._dumps_path.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        return [d.encode("utf-8") for d in json.loads(self._dumps_path.read_text("utf-8"))]

    def output(self) -> str:
        return self._stdout_path.read_bytes().decode("utf-8", "replace")

    def log(self, level: str = None, message: str = None) -> list:
        """Output log lines, optionally only those of one level and message prefix."""
        lines = []
        for raw in self.output().splitlines():
            match = _LOG_LINE.match(raw)
            if not match or match.group(2) != "zelkagent_core::output":
                continue
            line = LogLine(_parse_time(match.group(1)), match.group(2), match.group(3),
                           match.group(4))
            if level is not None and line.level != level:
                continue
            if message is not None and not line.message.startswith(message):
                continue
            lines.append(line)
        return lines


def _parse_time(text: str) -> datetime:
    # Fractions come in 3, 6 or 9 digits; datetime takes at most 6.
    if "." in text:
        whole, fraction = text.split(".")
        text = f"{whole}.{fraction[:6]:0<6}"
        return datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f")
    return datetime.strptime(text, "%Y-%m-%d %H:%M:%S")
