#!/usr/bin/env python3
"""Development collector: a small TLS server that speaks the collector protocol.

It makes its own throwaway certificate authority and a server certificate
for the collector domain (with the `openssl` command-line tool), listens on
127.0.0.1, accepts one configured token, answers each document line, and
writes every document it receives as one line to a file (JSON lines).

The client trusts the authority through SSL_CERT_FILE:

    ZELK_COLLECTOR_TOKEN=T python tools/dev_collector.py --out docs.jsonl --ca-dir /tmp/zelk-ca
    # prints: listening on 127.0.0.1:PORT ca=/tmp/zelk-ca/ca.pem
    SSL_CERT_FILE=/tmp/zelk-ca/ca.pem python -c \
        'import zelkagent_core as z; z.activate("T", "127.0.0.1:PORT"); ...'

The protocol: the client sends its token followed by CR LF; the collector
answers with a few bytes, or closes the connection when the token is wrong.
Then the client sends one document per line (CR LF) and waits for a short
answer to each.

Modes, for tests (a collector that misbehaves in one way):
    normal              answer the token and every document
    refuse-token        close the connection after reading any token
    close-after=N       close, without answering, after the N-th document of a connection
                        (close-after=1: close after reading each document)
    never-answer        accept the token, then read documents and never answer them
    long-reply          answer the token with 20 bytes and each document with 200
    long-token-close    answer the token with 300 bytes, then close without reading more
    split-reply         answer each document with two TLS records that arrive together
    stop-reading        answer the token, then never read again (the client's writes fill
                        the socket and wait)
    reset-mid-document  reset the connection (TCP RST) as soon as the first bytes of a
                        document arrive, without recording it
    no-handshake        accept the TCP connection and never take part in the TLS handshake

--reply-delay MS answers the token and each document MS milliseconds late, as a
collector that far away would (its round trip).

--expired serves a certificate for the domain whose validity has ended;
--events FILE appends one line per connection event ("<connection> <event>
[detail]": opened, handshake-failed, token-accepted, token-refused,
document <text>, closed) for tests that read another process's collector.

Importable: DevCollector(...).start() runs it on background threads and
records every connection for inspection.
"""
from __future__ import annotations

import argparse
import datetime
import hmac
import ipaddress
import os
import secrets
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, List, Optional

DEFAULT_DOMAIN = "collector.zelkagent.example"
TOKEN_REPLY = b"OK\r\n"
DOCUMENT_REPLY = b"OK\r\n"
LONG_TOKEN_REPLY = b"T" * 18 + b"\r\n"  # more than the client's 10-byte read
LONG_DOCUMENT_REPLY = b"D" * 198 + b"\r\n"  # more than the client's 128-byte read
SPLIT_REPLY = (b"OK\r\n", b"LATE\r\n")  # split-reply: one TLS record each
TOKEN_REPLY_THEN_CLOSE = b"C" * 298 + b"\r\n"  # long-token-close: all but 10 bytes left unread
TOKEN_VARIABLE = "ZELK_COLLECTOR_TOKEN"
MODES = ("normal", "refuse-token", "close-after=N", "never-answer", "long-reply",
         "long-token-close", "split-reply", "stop-reading", "reset-mid-document",
         "no-handshake")


# --- certificates -------------------------------------------------------------------------


def _openssl(*args: str) -> None:
    result = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")


def _subject_alt_name(name: str) -> str:
    try:
        ipaddress.ip_address(name)
        return f"IP:{name}"
    except ValueError:
        return f"DNS:{name}"


def _new_key(path: Path) -> None:
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", str(path))


def ensure_ca(ca_dir: Path) -> tuple[Path, Path]:
    """The authority's certificate and key in ca_dir, made on first use."""
    ca_dir.mkdir(parents=True, exist_ok=True)
    ca_cert, ca_key = ca_dir / "ca.pem", ca_dir / "ca.key"
    if not (ca_cert.exists() and ca_key.exists()):
        _new_key(ca_key)
        _openssl("req", "-x509", "-new", "-key", str(ca_key), "-out", str(ca_cert),
                 "-days", "30", "-subj", "/CN=zelkagent development collector CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return ca_cert, ca_key


def make_server_certificate(ca_dir: Path, name: str, self_signed: bool = False,
                            expired: bool = False) -> tuple[Path, Path]:
    """A certificate and key for `name`: signed by the authority in ca_dir, or by itself.

    An expired one is signed by the authority and ended its validity a day ago.
    """
    ca_cert, ca_key = ensure_ca(ca_dir)
    kind = "self" if self_signed else "expired" if expired else "server"
    safe = "".join(c if c.isalnum() or c in ".-" else "_" for c in name)
    cert, key = ca_dir / f"{kind}-{safe}.pem", ca_dir / f"{kind}-{safe}.key"
    if cert.exists() and key.exists():
        return cert, key
    _new_key(key)
    extensions = ca_dir / f"{kind}-{safe}.ext"
    extensions.write_text(
        f"subjectAltName={_subject_alt_name(name)}\n"
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n")
    if self_signed:
        _openssl("req", "-x509", "-new", "-key", str(key), "-out", str(cert), "-days", "30",
                 "-subj", f"/CN={name}", "-extensions", "v3_self",
                 "-config", str(_self_signed_config(ca_dir, name)))
    else:
        csr = ca_dir / f"{kind}-{safe}.csr"
        _openssl("req", "-new", "-key", str(key), "-out", str(csr), "-subj", f"/CN={name}")
        if expired:
            _sign_expired(ca_dir, csr, cert, extensions)
        else:
            _openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key),
                     "-CAcreateserial", "-out", str(cert), "-days", "30",
                     "-extfile", str(extensions))
    return cert, key


def _sign_expired(ca_dir: Path, csr: Path, cert: Path, extensions: Path) -> None:
    """Signs `csr` with a validity from 30 days ago to one day ago.

    `openssl x509 -days -1` did this until OpenSSL 3.6, which refuses an end
    before the start, and its -not_before/-not_after are new in 3.4: `openssl
    ca` takes both dates on every OpenSSL 3, given a database of its own.
    """
    state = ca_dir / "expired-ca"
    state.mkdir(exist_ok=True)
    (state / "index.txt").write_text("")
    (state / "index.txt.attr").write_text("unique_subject = no\n")
    (state / "serial").write_text(f"{secrets.randbits(63):016X}\n")
    config = state / "ca.cnf"
    config.write_text(
        "[ca]\ndefault_ca=expired\n[expired]\n"
        f"database={state / 'index.txt'}\nserial={state / 'serial'}\nnew_certs_dir={state}\n"
        f"certificate={ca_dir / 'ca.pem'}\nprivate_key={ca_dir / 'ca.key'}\n"
        "default_md=sha256\npolicy=any\n[any]\ncommonName=supplied\n")
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = (
        (now - datetime.timedelta(days=days)).strftime("%Y%m%d%H%M%SZ") for days in (30, 1))
    _openssl("ca", "-batch", "-notext", "-config", str(config), "-in", str(csr),
             "-out", str(cert), "-startdate", start, "-enddate", end, "-extfile", str(extensions))


def _self_signed_config(ca_dir: Path, name: str) -> Path:
    config = ca_dir / "self-signed.cnf"
    config.write_text(
        "[req]\ndistinguished_name=dn\n[dn]\n"
        f"[v3_self]\nsubjectAltName={_subject_alt_name(name)}\n"
        "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n")
    return config


# --- records ----------------------------------------------------------------------------


@dataclass
class ConnectionRecord:
    """What one client connection did, as the collector saw it."""

    index: int
    opened_at: float  # time.monotonic()
    handshake_error: Optional[str] = None
    token_received: bool = False
    token_accepted: bool = False
    documents: List[bytes] = field(default_factory=list)
    document_times: List[float] = field(default_factory=list)
    unterminated: bytes = b""  # bytes after the last CR LF when the connection ended
    closed_at: Optional[float] = None


def parse_mode(mode: str) -> tuple[str, Optional[int]]:
    if mode.startswith("close-after="):
        count = int(mode.split("=", 1)[1])
        if count < 1:
            raise ValueError("close-after needs a count of 1 or more")
        return "close-after", count
    if mode in MODES and "=" not in mode:
        return mode, None
    raise ValueError(f"unknown mode {mode!r}; one of {', '.join(MODES)}")


# --- server -----------------------------------------------------------------------------


class DevCollector:
    """A collector on 127.0.0.1 that runs on background threads."""

    def __init__(self, token: str, ca_dir: os.PathLike | str, out: os.PathLike | str | None = None,
                 mode: str = "normal", cert_name: str = DEFAULT_DOMAIN, self_signed: bool = False,
                 port: int = 0, max_documents: Optional[int] = None, expired: bool = False,
                 events: os.PathLike | str | None = None, reply_delay: float = 0.0):
        self.token = token.encode("utf-8")
        self.ca_dir = Path(ca_dir)
        self.out_path = Path(out) if out is not None else None
        self.events_path = Path(events) if events is not None else None
        self.mode, self.close_after = parse_mode(mode)
        self.max_documents = max_documents
        self.reply_delay = reply_delay  # seconds
        self.ca_path, _ = ensure_ca(self.ca_dir)
        cert, key = make_server_certificate(self.ca_dir, cert_name, self_signed, expired)
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(str(cert), str(key))
        self._requested_port = port
        self._listener: Optional[socket.socket] = None
        self._out_file = None
        self._events_file = None
        self._changed = threading.Condition()
        self._records: List[ConnectionRecord] = []
        self._open: List[socket.socket] = []
        self._stopping = threading.Event()
        self._threads: List[threading.Thread] = []
        self.finished = threading.Event()  # set once max_documents have arrived

    # lifecycle

    def start(self) -> "DevCollector":
        self._listener = socket.create_server(("127.0.0.1", self._requested_port))
        self._listener.settimeout(0.2)
        if self.out_path is not None:
            self._out_file = open(self.out_path, "ab", buffering=0)
        if self.events_path is not None:
            self._events_file = open(self.events_path, "ab", buffering=0)
        thread = threading.Thread(target=self._accept_loop, name="dev-collector", daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def stop(self) -> None:
        self._stopping.set()
        with self._changed:
            for conn in self._open:
                _shutdown_quietly(conn)
        for thread in self._threads:
            thread.join(timeout=5)
        if self._listener is not None:
            self._listener.close()
        if self._out_file is not None:
            self._out_file.close()
        if self._events_file is not None:
            self._events_file.close()

    def __enter__(self) -> "DevCollector":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        assert self._listener is not None, "start() first"
        return self._listener.getsockname()[1]

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    # inspection

    def connections(self) -> List[ConnectionRecord]:
        with self._changed:
            return [ConnectionRecord(**vars(r)) for r in self._records]

    def documents(self) -> List[bytes]:
        with self._changed:
            return [doc for r in self._records for doc in r.documents]

    def document_count(self) -> int:
        with self._changed:
            return sum(len(r.documents) for r in self._records)

    def open_connections(self) -> int:
        """Connections open now whose token was accepted."""
        with self._changed:
            return sum(1 for r in self._records if r.token_accepted and r.closed_at is None)

    def most_open_at_once(self) -> int:
        """The most connections that were open at once with their token accepted."""
        edges = []
        with self._changed:
            for r in self._records:
                if r.token_accepted:
                    edges.append((r.opened_at, 1))
                    if r.closed_at is not None:
                        edges.append((r.closed_at, -1))
        most = now = 0
        for _, step in sorted(edges):
            now += step
            most = max(most, now)
        return most

    def wait_until(self, predicate: Callable[["DevCollector"], bool], timeout: float) -> bool:
        """Waits until predicate(self) holds; False when the time runs out first."""
        with self._changed:  # reentrant: the predicate may read through connections()
            return self._changed.wait_for(lambda: predicate(self), timeout)

    # serving

    def _accept_loop(self) -> None:
        assert self._listener is not None
        while not self._stopping.is_set():
            try:
                raw, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with self._changed:
                record = ConnectionRecord(index=len(self._records), opened_at=time.monotonic())
                self._records.append(record)
                self._event(record, "opened")
                self._changed.notify_all()
            thread = threading.Thread(target=self._serve, args=(raw, record), daemon=True)
            thread.start()
            self._threads.append(thread)

    def _update(self, change: Callable[[], None], event: Optional[str] = None,
                record: Optional[ConnectionRecord] = None) -> None:
        with self._changed:
            change()
            if event is not None and record is not None:
                self._event(record, event)
            self._changed.notify_all()

    def _event(self, record: ConnectionRecord, event: str) -> None:
        """Appends one line to the events file; called with the lock held."""
        if self._events_file is not None:
            line = f"{record.index} {event}".encode("utf-8", "backslashreplace")
            self._events_file.write(line.replace(b"\n", b" ") + b"\n")

    def _closed(self, record: ConnectionRecord) -> None:
        self._update(lambda: setattr(record, "closed_at", time.monotonic()), "closed", record)

    def _serve(self, raw: socket.socket, record: ConnectionRecord) -> None:
        if self.mode == "no-handshake":
            self._hold_without_handshake(raw, record)
            return
        raw.settimeout(30)  # a client that stalls the handshake does not hold a thread
        try:
            conn = self._context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self._update(lambda: setattr(record, "handshake_error", str(error)),
                         f"handshake-failed {error}", record)
            _close_without_notify(raw)
            self._closed(record)
            return
        with self._changed:
            self._open.append(conn)
        try:
            conn.settimeout(None)
            self._converse(conn, record)
        except (ssl.SSLError, OSError):
            pass
        finally:
            with self._changed:
                if conn in self._open:
                    self._open.remove(conn)
            # Closing without a TLS close notification, as a collector that simply drops
            # the connection would.
            _close_without_notify(conn)
            self._closed(record)

    def _hold_without_handshake(self, raw: socket.socket, record: ConnectionRecord) -> None:
        """Reads and ignores what the client sends until it goes away or the collector stops."""
        with self._changed:
            self._open.append(raw)
        raw.settimeout(0.2)
        try:
            while not self._stopping.is_set():
                try:
                    if not raw.recv(65536):
                        break
                except socket.timeout:
                    continue
        except OSError:
            pass
        finally:
            with self._changed:
                if raw in self._open:
                    self._open.remove(raw)
            _close_without_notify(raw)
            self._closed(record)

    def _converse(self, conn: ssl.SSLSocket, record: ConnectionRecord) -> None:
        lines = _LineReader(conn)
        token = lines.next_line()
        if token is None:
            self._update(lambda: setattr(record, "unterminated", lines.rest))
            return
        accepted = self.mode != "refuse-token" and hmac.compare_digest(token, self.token)

        def note_token() -> None:
            record.token_received = True
            record.token_accepted = accepted

        self._update(note_token, "token-accepted" if accepted else "token-refused", record)
        if not accepted:
            return
        if self.mode == "long-token-close":
            conn.sendall(TOKEN_REPLY_THEN_CLOSE)
            return
        self._wait_reply_delay()
        conn.sendall(LONG_TOKEN_REPLY if self.mode == "long-reply" else TOKEN_REPLY)
        if self.mode == "stop-reading":
            self._stopping.wait()
            return

        while not self._stopping.is_set():
            if self.mode == "reset-mid-document":
                lines.wait_for_bytes()
                self._update(lambda: setattr(record, "unterminated", lines.rest))
                _reset(conn)
                return
            document = lines.next_line()
            if document is None:
                self._update(lambda: setattr(record, "unterminated", lines.rest))
                return
            self._record_document(record, document)
            if self.mode == "close-after" and len(record.documents) >= (self.close_after or 0):
                return
            if self.mode == "never-answer":
                continue
            if self.mode == "split-reply":
                _send_records_together(conn, SPLIT_REPLY)
                continue
            self._wait_reply_delay()
            conn.sendall(LONG_DOCUMENT_REPLY if self.mode == "long-reply" else DOCUMENT_REPLY)

    def _wait_reply_delay(self) -> None:
        if self.reply_delay > 0:
            self._stopping.wait(self.reply_delay)

    def _record_document(self, record: ConnectionRecord, document: bytes) -> None:
        with self._changed:
            record.documents.append(document)
            record.document_times.append(time.monotonic())
            self._event(record, "document " + document.decode("utf-8", "backslashreplace"))
            if self._out_file is not None:
                self._out_file.write(document + b"\n")
            if self.max_documents is not None and self.document_count() >= self.max_documents:
                self.finished.set()
            self._changed.notify_all()


class _LineReader:
    """Splits a byte stream into CR LF terminated lines."""

    def __init__(self, conn: ssl.SSLSocket):
        self._conn = conn
        self._buffer = bytearray()
        self._scanned = 0

    def next_line(self) -> Optional[bytes]:
        """The next line without its CR LF, or None at end of stream."""
        while True:
            end = self._buffer.find(b"\r\n", max(0, self._scanned - 1))
            if end >= 0:
                line = bytes(self._buffer[:end])
                del self._buffer[: end + 2]
                self._scanned = 0
                return line
            self._scanned = len(self._buffer)
            chunk = self._conn.recv(65536)
            if not chunk:
                return None
            self._buffer += chunk

    def wait_for_bytes(self) -> None:
        """Returns once some bytes are buffered, or at end of stream."""
        while not self._buffer:
            chunk = self._conn.recv(65536)
            if not chunk:
                return
            self._buffer += chunk

    @property
    def rest(self) -> bytes:
        return bytes(self._buffer)


def _shutdown_quietly(conn: socket.socket) -> None:
    try:
        # The plain socket call: wakes a thread blocked in recv without TLS traffic.
        socket.socket.shutdown(conn, socket.SHUT_RDWR)
    except OSError:
        pass


def _send_records_together(conn: ssl.SSLSocket, records: tuple) -> None:
    """Sends each part as its own TLS record, all in one TCP segment."""
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    try:
        for record in records:
            conn.sendall(record)
    finally:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)


def _reset(conn: socket.socket) -> None:
    """Closes with a TCP reset instead of an orderly close."""
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    _close_without_notify(conn)


def _close_without_notify(conn: socket.socket) -> None:
    try:
        conn.close()  # an SSLSocket closed without unwrap() sends no close notification
    except OSError:
        pass


# --- command line -------------------------------------------------------------------------


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--token", default=None,
                        help="the token the collector accepts (visible to other users in the "
                             f"process list: prefer the environment variable {TOKEN_VARIABLE})")
    parser.add_argument("--out", required=True, help="file that receives one line per document")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--ca-dir", default=None,
                        help="folder for the throwaway CA and certificates (default: a new temp dir)")
    parser.add_argument("--mode", default="normal", help=f"one of: {', '.join(MODES)}")
    parser.add_argument("--domain", default=DEFAULT_DOMAIN,
                        help="the collector domain the module was built with")
    names = parser.add_mutually_exclusive_group()
    names.add_argument("--cert-name", default=None,
                       help="serve a CA-signed certificate for this name instead of the domain")
    names.add_argument("--self-signed", action="store_true",
                       help="serve a self-signed certificate for the domain")
    names.add_argument("--expired", action="store_true",
                       help="serve a CA-signed certificate for the domain that has expired")
    parser.add_argument("--events", default=None,
                        help="file that receives one line per connection event")
    parser.add_argument("--max-documents", type=int, default=None,
                        help="exit after this many documents")
    parser.add_argument("--reply-delay", type=float, default=0.0, metavar="MS",
                        help="answer the token and each document this many milliseconds late")
    args = parser.parse_args(argv)
    token = args.token if args.token is not None else os.environ.get(TOKEN_VARIABLE)
    if not token:
        parser.error(f"give the token in {TOKEN_VARIABLE} (or --token)")

    ca_dir = args.ca_dir or tempfile.mkdtemp(prefix="zelk-dev-collector-")
    try:
        parse_mode(args.mode)
    except ValueError as error:
        parser.error(str(error))
    collector = DevCollector(token=token, ca_dir=ca_dir, out=args.out, mode=args.mode,
                             cert_name=args.cert_name or args.domain,
                             self_signed=args.self_signed, port=args.port,
                             max_documents=args.max_documents, expired=args.expired,
                             events=args.events, reply_delay=args.reply_delay / 1000)
    collector.start()
    print(f"listening on {collector.address} ca={collector.ca_path}", flush=True)
    try:
        while not collector.finished.wait(0.5):
            pass
    except KeyboardInterrupt:
        pass
    finally:
        collector.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
