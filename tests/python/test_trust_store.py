"""Where the worker finds trusted CA certificates when nothing names them.

A wheel's OpenSSL looks in the build system's OPENSSLDIR (/usr/lib/ssl) by
itself; other distributions keep their bundle elsewhere. Each case runs the
agent in a private mount namespace (root and unshare needed) where
/usr/lib/ssl and /etc/ssl hold only the case's trust store (/etc keeps its
other files), with SSL_CERT_FILE and SSL_CERT_DIR unset, and checks what the
worker loaded and whether the document arrived.
"""
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from collector_harness import COLLECTOR_DOMAIN, DevCollector

TOKEN = "tok-71c0aa"

# Drops one transaction, then exits once the worker is connected (the exit
# flushes it on that connection), or after `limit` seconds.
_AGENT = """
    import sys, time
    import zelkagent_core as z
    log, token, address, limit = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    z.set_transaction(1, "trusted", "/trusted")
    z.drop_transaction(1)
    z.activate(token, address)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(log, "rb") as own:
            if b"Consume event output loop started" in own.read():
                break
        time.sleep(0.05)
"""

# Run as root in a new mount namespace: /etc becomes an overlay whose upper
# layer holds the case's files; /etc/ssl and /usr/lib/ssl are replaced by the
# case's folders.
_NAMESPACE = """
    set -e
    upper="$1"; work="$2"; lib_ssl="$3"; shift 3
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$upper,workdir=$work" /etc
    mount --bind "$upper/ssl" /etc/ssl
    mount --bind "$lib_ssl" /usr/lib/ssl
    exec "$@"
"""


def _namespace_problem(tmp_path: Path):
    """Why the namespace cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root for mounts in a private namespace"
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return "needs unshare and mount (util-linux)"
    for name in ("upper/ssl", "work", "empty"):
        (tmp_path / "probe" / name).mkdir(parents=True)
    probe = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         textwrap.dedent(_NAMESPACE), "sh", *(str(tmp_path / "probe" / n)
                                               for n in ("upper", "work", "empty")), "true"],
        capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot make the mount namespace here: {probe.stderr.strip()}"
    return None


def _subject_hash(cert: Path) -> str:
    return subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(cert)],
                          capture_output=True, text=True, check=True).stdout.strip()


def _run_agent(tmp_path: Path, collector: DevCollector, place, limit: float):
    """Runs the agent with what `place(where, ca_pem)` lays out as its trust store."""
    upper, work, lib_ssl = tmp_path / "etc-upper", tmp_path / "etc-work", tmp_path / "usr-lib-ssl"
    for folder in (upper / "ssl", work, lib_ssl):
        folder.mkdir(parents=True, exist_ok=True)

    def where(path: str) -> Path:
        """The file that shows as `path` (under /etc or /usr/lib/ssl) in the namespace."""
        for prefix, folder in (("/etc/", upper), ("/usr/lib/ssl/", lib_ssl)):
            if path.startswith(prefix):
                return folder / path[len(prefix):]
        raise ValueError(path)

    place(where, collector.ca_path)
    log = tmp_path / "agent.out"
    env = dict(os.environ, ZELKAGENT_LEVEL_LOG="3")
    env.pop("SSL_CERT_FILE", None)
    env.pop("SSL_CERT_DIR", None)
    with open(log, "wb") as out:
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             textwrap.dedent(_NAMESPACE), "sh", str(upper), str(work), str(lib_ssl),
             sys.executable, "-c", textwrap.dedent(_AGENT), str(log), TOKEN, collector.address,
             str(limit)],
            stdout=out, stderr=subprocess.STDOUT, env=env, timeout=60)
    return done.returncode, log.read_text("utf-8", "replace")


def _copies(*paths: str):
    """The collector's CA at each path; a path ending in / gets it as a hashed link."""
    def place(where, ca: Path):
        for path in paths:
            target = where(path)
            if path.endswith("/"):
                target.mkdir(parents=True, exist_ok=True)
                target = target / f"{_subject_hash(ca)}.0"
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(ca, target)
    return place


def _unrelated_bundle(path: str):
    """A bundle that parses but holds some other CA: found, yet trusts nothing here."""
    def place(where, ca: Path):
        other = ca.parent.parent / "other-ca"
        DevCollector(token=TOKEN, ca_dir=other, cert_name=COLLECTOR_DOMAIN)  # makes its CA
        target = where(path)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(other / "ca.pem", target)
    return place


@pytest.mark.parametrize("place,used", [
    (_copies("/etc/pki/tls/certs/ca-bundle.crt"), "/etc/pki/tls/certs/ca-bundle.crt"),
    (_copies("/etc/ssl/ca-bundle.pem"), "/etc/ssl/ca-bundle.pem"),
    (_copies("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"),
     "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"),
    (_copies("/etc/ssl/cert.pem"), "/etc/ssl/cert.pem"),
    (_copies("/etc/ssl/certs/"), "/etc/ssl/certs"),
    # Two present: the earlier in the order wins.
    (_copies("/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt"),
     "/etc/pki/tls/certs/ca-bundle.crt"),
    # OpenSSL's own location, when it holds something, comes before them all
    # (and is not logged: the usual case keeps its usual log).
    (_copies("/usr/lib/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt"), None),
], ids=["fedora", "opensuse", "rhel7", "alpine", "hashed-dir", "first-in-order", "built-in"])
def test_the_worker_trusts_the_first_place_that_holds_certificates(tmp_path, place, used):
    problem = _namespace_problem(tmp_path)
    if problem:
        pytest.skip(problem)
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN) as collector:
        status, output = _run_agent(tmp_path, collector, place, limit=20)
        assert status == 0, output
        logged = [line for line in output.splitlines() if "Trusted certificates:" in line]
        assert [line.split("] ", 1)[1] for line in logged[:1]] == (
            [f"Trusted certificates: {used}"] if used else []), output
        assert [b'"base_name":"trusted"' in doc for doc in collector.documents()] == [True], output


NO_TRUST_WARNING = "[WARN] No trusted CA certificates found on this system"


@pytest.mark.parametrize("place,logged,each_attempt,no_trust_warnings", [
    # No store anywhere: said once at WARN however many attempts fail, with
    # the ways to fix it; a context that trusts nothing is built anew, and
    # the store looked for again, at every attempt.
    (_copies(), "Trusted certificates: none found", True, 1),
    # Found and loaded, but it is not the collector's CA: verification fails,
    # and nothing claims the store is missing. The context is built once and
    # shared by every later attempt.
    (_unrelated_bundle("/etc/ssl/cert.pem"), "Trusted certificates: /etc/ssl/cert.pem", False, 0),
], ids=["nothing", "other-ca"])
def test_without_the_collectors_ca_nothing_is_sent(tmp_path, place, logged, each_attempt,
                                                   no_trust_warnings):
    problem = _namespace_problem(tmp_path)
    if problem:
        pytest.skip(problem)
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN) as collector:
        status, output = _run_agent(tmp_path, collector, place, limit=4)
        assert status == 0, output
        loaded = sum(logged in line for line in output.splitlines())
        failed = output.count("[DEBUG] Connection attempt failed: ")
        assert failed >= 2, output
        # The exit may come between an attempt's look and its failure.
        assert loaded in ((failed, failed + 1) if each_attempt else (1,)), output
        warnings = [line for line in output.splitlines() if NO_TRUST_WARNING in line]
        assert len(warnings) == no_trust_warnings, output
        for line in warnings:
            assert "install the system's CA certificates" in line, line
            assert "SSL_CERT_FILE or SSL_CERT_DIR" in line, line
        # Several handshakes failed, so "once" was put to the test.
        assert len(collector.connections()) >= 2, output
        # The handshakes failed: the token was never sent.
        assert "Consume event output loop started" not in output, output
        assert collector.connections() and collector.documents() == [] and not any(c.token_received
                                                       for c in collector.connections())


# argv: token, address, trust file, how it is unreadable ("descriptors" or
# "empty"), the CA to copy in. Queues one document, starts the worker while
# the trust file cannot give a certificate, waits for the parent's word
# (after the first failed attempt), puts things right, and flushes until the
# document is delivered.
_UNREADABLE_AGENT = """
    import os, resource, shutil, sys, time
    import zelkagent_core as z
    token, address, trust, how, ca = sys.argv[1:6]
    z.set_transaction(1, "recovered", "/recovered")
    z.drop_transaction(1)
    z.flush(0)  # the workers' wake-up descriptor is made now, before the shortage
    fillers = []
    if how == "descriptors":
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
        try:
            while True:
                fillers.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
    z.activate(token, address)
    sys.stdin.readline()  # the first attempt has failed
    for fd in fillers:
        os.close(fd)
    if how == "empty":
        shutil.copy(ca, trust + ".part")
        os.replace(trust + ".part", trust)
    deadline = time.monotonic() + 40
    while z.flush(1) and time.monotonic() < deadline:
        time.sleep(0.2)
    os.write(1, b"left %d\\n" % z.flush(0))
"""


@pytest.mark.parametrize("how, reason", [
    # No descriptor left when the first attempt reads the trust store: OpenSSL
    # reports success, having loaded nothing.
    ("descriptors", "Too many open files (os error 24)"),
    # A trust file that holds no certificate yet.
    ("empty", "it holds no certificate"),
])
def test_a_trust_file_that_gave_nothing_is_read_again_at_the_next_attempt(tmp_path, how, reason):
    if how == "descriptors" and "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's runtime needs descriptors of its own (UBSan reads its maps)")
    with DevCollector(token=TOKEN, ca_dir=tmp_path / "ca", cert_name=COLLECTOR_DOMAIN) as collector:
        trust = tmp_path / "trust.pem"
        if how == "descriptors":
            shutil.copy(collector.ca_path, trust)
        else:
            trust.write_bytes(b"")
        env = dict(os.environ, ZELKAGENT_LEVEL_LOG="2", SSL_CERT_FILE=str(trust))
        env.pop("SSL_CERT_DIR", None)
        agent = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(_UNREADABLE_AGENT), TOKEN, collector.address,
             str(trust), how, str(collector.ca_path)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
            text=True)
        lines = []
        try:
            for line in agent.stdout:
                lines.append(line)
                if "[DEBUG] Connection attempt failed: " in line:
                    break
            agent.stdin.write("go\n")
            agent.stdin.flush()
            rest, _ = agent.communicate(timeout=90)
        finally:
            agent.kill()
        output = "".join(lines) + rest
        assert agent.returncode == 0, output
        assert "left 0" in output, output
        assert [b'"base_name":"recovered"' in doc for doc in collector.documents()] == [True], output
    warnings = [line for line in output.splitlines() if "No trusted CA certificate could be" in line]
    assert [line.split("] ", 1)[1] for line in warnings] == [
        f"No trusted CA certificate could be loaded from {trust}: {reason}; each connection "
        "attempt reads it again"], output
