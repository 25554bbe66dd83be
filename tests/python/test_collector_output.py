"""The output worker end to end: an agent process against the development collector.

The worker waits a real 10 seconds before it replaces its first connection,
so the tests that send documents each take that long; they are few, and
pytest-xdist runs them side by side.
"""
import contextlib

import pytest

from collector_harness import COLLECTOR_DOMAIN, Agent, DevCollector

TOKEN = "tok-3f9a1c"
FIRST_REPLACEMENT_S = 10.0

# One successful connection, as logged at TRACE (the token line is 12 bytes).
CONNECTION_LINES = [
    ("INFO", "BackOff configured"),
    ("TRACE", "Try to connect to remote server."),
    ("TRACE", "TLSConnector is builded"),
    ("INFO", "TCPStream is connect"),
    ("TRACE", "Return TLS STREAM"),
    ("INFO", "Prepare write token"),
    ("TRACE", "Write token payload to server. Write bytes: Ok(12)"),
    ("INFO", "Token Valid"),
]


def quoted(payload_line: bytes) -> str:
    text = payload_line.decode("utf-8")
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\r\n", "\\r\\n") + '"'


@pytest.fixture
def run(tmp_path):
    """Starts a collector and an agent; both are stopped after the test."""
    with contextlib.ExitStack() as stack:

        def start(mode="normal", transactions=(), token=TOKEN, address=None, hold=60.0,
                  **collector_options):
            collector_options.setdefault("cert_name", COLLECTOR_DOMAIN)
            collector = DevCollector(token=TOKEN, ca_dir=tmp_path / "ca",
                                     out=tmp_path / "docs.jsonl", mode=mode, **collector_options)
            stack.enter_context(collector)
            agent = Agent(tmp_path, collector, token, list(transactions),
                          address=address(collector) if address else None, hold=hold)
            stack.callback(agent.stop)
            return collector, agent

        yield start


# The longest test comes first so that pytest-xdist starts it first.
def test_a_document_whose_exchange_fails_is_sent_again_first_on_the_next_connection(run):
    transactions = [{"id": 21, "name": "first"}, {"id": 22, "name": "second"}]
    # Answers the first document of each connection, closes after reading the second.
    collector, agent = run(mode="close-after=2", transactions=transactions)
    first_doc, second_doc = agent.dumps()
    assert collector.wait_until(lambda c: c.document_count() >= 3, timeout=50), \
        agent.output()[-3000:]
    collector.wait_until(lambda c: False, timeout=0.5)
    agent.stop()

    # Connection 0 is replaced before any document; the second document's
    # exchange fails on 1, and it goes again, first, on 2 (where it is answered).
    per_connection = [c.documents for c in collector.connections()]
    assert per_connection == [[], [first_doc, second_doc], [second_doc]]
    assert [line.message for line in agent.log("WARN")] == ["Remote server close connect"]
    assert len(agent.log("TRACE", "Success write trace payload")) == 2
    assert agent.log("ERROR") == []


def transactions_with_large_one():
    small = [
        {"id": 11, "name": "GET /a", "path": "/a"},
        {"id": 12, "name": "POST /caf\u00e9 \"quoted\"", "path": None,
         "funcs": [[1, "handler"], [2, "render \\ \u20ac"]]},
        {"id": 13, "name": "", "path": "/\t"},
    ]
    # Over 1 MB of text, many TLS records, with multi-byte characters.
    large = {"id": 14, "name": "large", "path": "/big",
             "funcs": [[100 + i, "f\u00e9" * 2000 + str(i)] for i in range(260)]}
    return small[:2] + [large] + small[2:]


@pytest.mark.parametrize("mode,address", [
    ("normal", None),
    # Answers longer than the client reads, and a host name that resolves to
    # more than one address, of which only 127.0.0.1 listens.
    ("long-reply", lambda c: f"localhost:{c.port}"),
])
def test_documents_arrive_whole_in_order_after_the_first_connection_is_replaced(
        run, mode, address):
    collector, agent = run(mode=mode, transactions=transactions_with_large_one(),
                           address=address)
    expected = agent.dumps()
    assert collector.wait_until(lambda c: c.document_count() >= len(expected), timeout=40), \
        agent.output()[-3000:]
    # Let the empty queue be polled a few times.
    collector.wait_until(lambda c: False, timeout=1.5)
    agent.stop()

    assert max(len(d) for d in expected) > 1_000_000
    assert collector.documents() == expected
    assert collector.out_path.read_bytes() == b"".join(doc + b"\n" for doc in expected)
    first, second = collector.connections()[:2]
    assert first.token_accepted and first.documents == []
    assert FIRST_REPLACEMENT_S - 0.5 <= second.opened_at - first.opened_at <= FIRST_REPLACEMENT_S + 3
    assert second.token_accepted and second.documents == expected
    assert second.unterminated == b""
    # The first connection is dropped once the second one is up.
    assert first.closed_at is not None and first.closed_at >= second.opened_at
    assert len(collector.connections()) == 2

    assert "activated True" in agent.output()
    logged = [(line.level, line.message) for line in agent.log()]
    assert logged[:len(CONNECTION_LINES) * 2 + 10] == [
        ("TRACE", "Handle ZelkCollectorOutput::start"), *CONNECTION_LINES,
        ("INFO", "Start consume events"), ("INFO", "Consume event output loop started"),
        ("TRACE", "In Loop"), ("TRACE", "TCP Stream need to recreate"), *CONNECTION_LINES,
        ("INFO", "Get OUTPUT_QUEUE"), ("INFO", "Start write bytes with payload"),
        ("INFO", "Prepare send payload val " + quoted(expected[0] + b"\r\n")),
        ("INFO", "Start read bytes after write payload"),
        ("TRACE", "Success write trace payload"),
    ]
    assert len(agent.log("TRACE", "Success write trace payload")) == len(expected)
    assert agent.log("WARN") == [] and agent.log("ERROR") == []
    polls = [line.time for line in agent.log("INFO", "Not val")]
    gaps = [(b - a).total_seconds() for a, b in zip(polls, polls[1:])]
    assert len(gaps) >= 2 and all(0.39 <= gap <= 1.0 for gap in gaps), gaps
    assert TOKEN not in agent.output()


@pytest.mark.parametrize("mode,token", [
    ("refuse-token", TOKEN),
    ("normal", "not-the-token"),
])
def test_refused_token_ends_the_worker_after_one_attempt(run, mode, token):
    collector, agent = run(mode=mode, token=token, hold=3.0)
    agent.wait(timeout=30)

    assert [c.token_received for c in collector.connections()] == [True]
    assert not collector.connections()[0].token_accepted
    assert [line.message for line in agent.log("WARN")] == [
        "Token invalid. Connection Close",
        "Error while creating TCP Stream. Error: Token invalid. Connection Close",
    ]
    assert len(agent.log("TRACE", "Try to connect to remote server.")) == 1
    # The worker thread has ended: the process has the threads it had before activate,
    # and the SIGTERM watch that activate started.
    threads_line = next(line for line in agent.output().splitlines() if line.startswith("threads"))
    _, before, after = threads_line.split()
    assert int(after) == int(before) + 1
    assert token not in agent.output()


@pytest.mark.parametrize("certificate", [
    {"cert_name": "other.zelkagent.example"},
    {"self_signed": True},
    {"expired": True},
])
def test_collector_without_a_certificate_for_the_domain_never_receives_the_token(
        run, certificate):
    collector, agent = run(hold=60.0, **certificate)
    # The back-off retries: the first delays are 0.25 to 0.75 s and 0.375 to 1.125 s.
    assert collector.wait_until(
        lambda c: sum(conn.handshake_error is not None for conn in c.connections()) >= 3,
        timeout=10)
    collector.wait_until(lambda c: False, timeout=0.2)  # the agent logs its side too
    agent.stop()
    assert collector.wait_until(
        lambda c: all(conn.closed_at is not None for conn in c.connections()), timeout=10)

    connections = collector.connections()
    assert all(c.handshake_error is not None for c in connections), connections
    assert not any(c.token_received for c in connections)
    assert agent.log("INFO", "Prepare write token") == []
    assert agent.log("INFO", "Token Valid") == []
    assert len(agent.log("TRACE", "Return TLS STREAM")) >= 3
    assert TOKEN not in agent.output()


def test_worker_waits_for_each_reply_before_sending_the_next_document(run):
    transactions = [{"id": 31 + i, "name": f"t{i}"} for i in range(3)]
    collector, agent = run(mode="never-answer", transactions=transactions)
    first_doc = agent.dumps()[0]
    assert collector.wait_until(lambda c: c.document_count() >= 1, timeout=30)
    # Nothing more may come while the first reply is outstanding.
    assert not collector.wait_until(lambda c: c.document_count() > 1, timeout=1.5)
    agent.stop()

    assert collector.documents() == [first_doc]
    assert len(agent.log("INFO", "Start read bytes after write payload")) == 1
    assert agent.log("TRACE", "Success write trace payload") == []



def test_the_workers_never_preempt_the_host_s_threads_when_they_wake(tmp_path):
    """A worker woken by an answer waits its turn (SCHED_BATCH) instead of
    interrupting a request on the same core; the host's threads stay as they were."""
    import json, os, subprocess, sys, textwrap
    body = textwrap.dedent("""
        import json, os, sys
        import zelkagent_core as z
        z.activate(sys.argv[1], sys.argv[2])
        z.set_transaction(1, "one", "/")
        z.drop_transaction(1)
        assert z.flush(30) == 0
        policies = {tid: os.sched_getscheduler(int(tid)) for tid in os.listdir("/proc/self/task")}
        print(json.dumps({"main": policies.pop(str(os.getpid())), "others": list(policies.values())}))
        """)
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN) as c:
        env = dict(os.environ, SSL_CERT_FILE=str(c.ca_path))
        env.pop("SSL_CERT_DIR", None)
        done = subprocess.run([sys.executable, "-c", body, TOKEN, c.address], env=env,
                              capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert seen["main"] == os.SCHED_OTHER
    assert os.SCHED_BATCH in seen["others"], seen
    idle = getattr(os, "SCHED_IDLE", 5)  # PyPy's os lacks the name
    assert set(seen["others"]) <= {os.SCHED_OTHER, os.SCHED_BATCH, idle}, seen
