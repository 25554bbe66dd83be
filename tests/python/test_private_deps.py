"""The module's OpenSSL and ICU never meet the interpreter's.

A wheel links its own OpenSSL and ICU into the module (ZELK_PRIVATE_DEPS),
while the interpreter's ssl and hashlib load the system's shared OpenSSL. The
module must export nothing of them, and both copies must work side by side
in one process, on threads at the same time, through an ordinary exit.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from importlib import metadata

import pytest

import zelkagent_core
from collector_harness import COLLECTOR_DOMAIN, Agent, DevCollector
from examples_support import ROOT

# Names the module would import or export if OpenSSL or ICU were shared with
# another library (ICU's carry its major version: uidna_openUTS46_72).
FOREIGN_SYMBOL = re.compile(
    r"^(SSL_|SSL$|TLS_|DTLS_|EVP_|X509|OPENSSL_|OSSL_|CRYPTO_|ERR_|BIO_|RAND_|BN_|PEM_|ASN1_|"
    r"u_|uidna_|ubidi_|ucase_|unorm2?_|ures_|udata_|uprv_|icu_|_ZN6icu_)")


SHA256_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"


def dynamic_symbols(path):
    """(defined, undefined) names of the dynamic symbol table, per readelf."""
    listing = subprocess.run(["readelf", "--dyn-syms", "--wide", str(path)],
                             capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        name = fields[7].split("@")[0]
        (undefined if fields[6] == "UND" else defined).add(name)
    defined.discard("")
    undefined.discard("")
    return defined, undefined


def needed_libraries(path):
    listing = subprocess.run(["readelf", "--dynamic", "--wide", str(path)],
                             capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", listing)


def installed_from_manylinux_wheel():
    """True when the module came from a repaired wheel (its WHEEL file's tag)."""
    try:
        wheel = metadata.distribution("zelkagent_core").read_text("WHEEL") or ""
    except metadata.PackageNotFoundError:
        return False
    return "manylinux" in wheel


needs_readelf = pytest.mark.skipif(shutil.which("readelf") is None,
                                   reason="readelf (binutils) is not installed")


@needs_readelf
def test_the_module_exports_its_init_function_alone():
    defined, _ = dynamic_symbols(zelkagent_core.__file__)
    assert defined == {"PyInit_zelkagent_core"}


@needs_readelf
@pytest.mark.skipif(not installed_from_manylinux_wheel(),
                    reason="the module was built from source against the shared system libraries")
def test_a_wheel_carries_openssl_and_icu_inside_and_imports_neither():
    _, undefined = dynamic_symbols(zelkagent_core.__file__)
    assert sorted(name for name in undefined if FOREIGN_SYMBOL.match(name)) == []
    needed = needed_libraries(zelkagent_core.__file__)
    assert [lib for lib in needed if re.match(r"lib(ssl|crypto|icu)", lib)] == [], needed
    # The unwinder is the system's, the one glibc uses to end a thread: a
    # private one crashed the host when CPython ended a daemon thread.
    assert "libgcc_s.so.1" in needed and "_Unwind_RaiseException" in undefined, needed


# In one process: the interpreter's ssl and hashlib are used first, then the
# module's worker delivers to a collector (itself served by the interpreter's
# ssl) while another thread makes TLS connections with ssl to that collector.
# The process then exits normally, through both libraries' exit handlers.
_BOTH_TLS_STACKS = """
    import hashlib, json, os, socket, ssl, sys, threading, time
    digests = [hashlib.sha256(b"abc").hexdigest()]

    import zelkagent_core as z
    from tools.dev_collector import DevCollector

    domain, ca_dir, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    collector = DevCollector(token="tok-ab12", ca_dir=ca_dir, cert_name=domain).start()

    def python_ssl_client(count, errors):
        context = ssl.create_default_context(cafile=str(collector.ca_path))
        try:
            for n in range(count):
                with socket.create_connection(("127.0.0.1", collector.port), timeout=30) as raw:
                    with context.wrap_socket(raw, server_hostname=domain) as conn:
                        conn.sendall(b"tok-ab12\\r\\n")
                        conn.recv(10)
                        conn.sendall(json.dumps({"base_name": f"ssl {n}"}).encode() + b"\\r\\n")
                        conn.recv(128)
        except Exception as error:  # reported through the exit code below
            errors.append(repr(error))

    z.activate("tok-ab12", collector.address)
    errors = []
    client = threading.Thread(target=python_ssl_client, args=(rounds, errors))
    client.start()
    for n in range(rounds):
        z.set_transaction(n + 1, f"module {n}", "/")
        z.drop_transaction(n + 1)
    client.join(60)
    names = lambda: sorted(json.loads(d)["base_name"] for d in collector.documents())
    # The module's worker sends only after replacing its first connection (10 s).
    collector.wait_until(lambda c: len(names()) >= 2 * rounds, timeout=40)
    digests.append(hashlib.sha256(b"abc").hexdigest())
    print("result", json.dumps({"digests": digests, "errors": errors, "names": names()}),
          flush=True)
    collector.stop()
"""


def test_the_interpreters_ssl_and_the_module_work_side_by_side_and_exit_cleanly(tmp_path):
    rounds = 5
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(ROOT), os.environ.get("PYTHONPATH")])))
    env.pop("ZELKAGENT_LEVEL_LOG", None)
    # Trust for the module's worker; the ssl client names its CA itself.
    env["SSL_CERT_FILE"] = str(tmp_path / "ca" / "ca.pem")
    env.pop("SSL_CERT_DIR", None)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(_BOTH_TLS_STACKS), COLLECTOR_DOMAIN,
         str(tmp_path / "ca"), str(rounds)],
        capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    # The module's own log lines share standard output.
    [result_line] = [line for line in done.stdout.splitlines() if line.startswith("result ")]
    result = json.loads(result_line[len("result "):])
    # SHA-256 of "abc" (FIPS 180-2's example), before the module loaded and after it worked.
    assert result["digests"] == [SHA256_ABC, SHA256_ABC]
    assert result["errors"] == []
    assert result["names"] == sorted([f"module {n}" for n in range(rounds)] +
                                     [f"ssl {n}" for n in range(rounds)])


# openssl.cnf is read by the module's OpenSSL too (OPENSSL_CONF, else its
# built-in /usr/lib/ssl/openssl.cnf). One written for another OpenSSL build
# may name providers this one cannot load; the default provider, built in,
# must still serve.
_FOREIGN_CONFIG = """
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
fips = fips_sect
default = default_sect
[fips_sect]
activate = 1
module = /nonexistent/ossl-modules/fips.so
[default_sect]
activate = 1
"""


@pytest.mark.parametrize("config", ["foreign", "missing"])
def test_an_openssl_config_it_cannot_use_leaves_the_connection_working(tmp_path, monkeypatch,
                                                                        config):
    path = tmp_path / "openssl.cnf"
    if config == "foreign":
        path.write_text(_FOREIGN_CONFIG, "utf-8")
    with DevCollector(token="tok-c0nf", ca_dir=tmp_path / "ca",
                      cert_name=COLLECTOR_DOMAIN) as collector:
        monkeypatch.setenv("OPENSSL_CONF", str(path))  # for the agent alone
        agent = Agent(tmp_path, collector, "tok-c0nf", [{"id": 1, "name": "configured"}], hold=30)
        try:
            assert collector.wait_until(
                lambda c: any(r.token_accepted for r in c.connections()), timeout=25), agent.output()
        finally:
            agent.stop()
