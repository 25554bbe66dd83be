"""The thin agent layer: turns requests and calls into zelkagent_core transactions and nodes.

A transaction is keyed by the id of the thread that serves the request, so
every helper here finds "its" transaction through threading.get_ident(). A
helper used outside a request (no open transaction on this thread) runs the
wrapped code untraced: the module then refuses the push, and the layer must
not pop, or it would close some other node.
"""

from __future__ import annotations

import functools
import itertools
import threading
import time
from types import TracebackType
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    ClassVar,
    Iterable,
    Iterator,
    Optional,
    Type,
    TypeVar,
)

import zelkagent_core as core

if TYPE_CHECKING:
    from _typeshed.wsgi import StartResponse, WSGIApplication, WSGIEnvironment

F = TypeVar("F", bound=Callable[..., Any])

# Every node id the layer pushes: never twice in a process, so never twice
# among the open nodes of a transaction; 0 stands for "not pushed". next()
# on a count is one C call, which the interpreter lock makes atomic.
_node_ids = itertools.count(1)

# What every traced call uses, bound once: a plain name costs less to call
# than a module's attribute.
_thread_id = threading.get_ident
_now = time.time
_push_current = core.push_current
_pop_current = core.pop_current

_activation_lock = threading.Lock()
_activated = False


def activate(token: str, collector_address: str) -> bool:
    """Starts shipping finished transactions to the collector; once per process.

    Each call of zelkagent_core.activate starts one more worker thread with its
    own connection, so only the first call here reaches the module.
    """
    global _activated
    with _activation_lock:
        if _activated:
            return False
        _activated = core.activate(token, collector_address)
        return _activated


class _Node:
    """A request's root node, open from a push that answered True until close()."""

    __slots__ = ("transaction_id", "node_id")

    def __init__(self, transaction_id: int, name: str) -> None:
        self.transaction_id = transaction_id
        node_id = next(_node_ids)
        self.node_id = node_id if _push_current(transaction_id, node_id, _now(), name) else 0

    def close(self) -> None:
        node_id = self.node_id
        if node_id:
            self.node_id = 0
            _pop_current(self.transaction_id, node_id, _now())


class _TracedCall:
    """A node around a `with` block, pushed on entry and popped on exit.

    A class rather than a contextlib generator: entering and leaving cost two
    plain method calls, not a generator's set-up and resumptions. Each kind
    names the module's push function and keeps the arguments that follow the
    start time, so that a block costs no closure. One object is open at most
    once at a time.
    """

    __slots__ = ("_args", "_transaction_id", "_node_id")
    _push: ClassVar[Callable[..., bool]]
    _args: tuple[Any, ...]
    _transaction_id: int
    _node_id: int  # while open; else 0

    def __enter__(self) -> None:
        if self._node_id:
            raise RuntimeError("this traced block is open already: make one for each `with`")
        tid = _thread_id()
        node_id = next(_node_ids)
        if self._push(tid, node_id, _now(), *self._args):
            self._transaction_id = tid
            self._node_id = node_id

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        node_id = self._node_id
        if node_id:
            self._node_id = 0
            _pop_current(self._transaction_id, node_id, _now())


def traced(func: F) -> F:
    """Decorator: every call of func becomes a function node named after it."""
    name = f"{func.__module__}.{func.__qualname__}"

    # Push and pop written out here rather than through _TracedCall: this
    # runs on every traced call, and a block object would cost three more
    # method calls.
    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        tid = _thread_id()
        node_id = next(_node_ids)
        if not _push_current(tid, node_id, _now(), name):
            return func(*args, **kwargs)  # outside a request: untraced, and no pop
        try:
            return func(*args, **kwargs)
        finally:
            _pop_current(tid, node_id, _now())

    return wrapper  # type: ignore[return-value]  # wraps keeps func's signature


# The blocks are classes named like functions (as contextlib.suppress is):
# `with database_call(...)` then makes the block in one call.


class function_call(_TracedCall):
    """A function node named `name` around the block, for code that is not one function."""

    __slots__ = ()
    _push = staticmethod(core.push_current)

    def __init__(self, name: str) -> None:
        self._args = (name,)
        self._node_id = 0


class database_call(_TracedCall):
    """A database node around the block.

    `sql` is sent to the collector as it is: pass the statement with its
    placeholders, never with the bound values written into it.
    """

    __slots__ = ()
    _push = staticmethod(core.push_current_database)

    def __init__(
        self,
        product: str,
        database_name: str,
        operation: str,
        target: str,
        sql: str,
        host: Optional[str] = None,
        port: Optional[int] = None,
    ) -> None:
        self._args = (product, database_name, host, port, operation, target, sql)
        self._node_id = 0


class external_call(_TracedCall):
    """An external node around an outgoing request; the module keeps host, port and path."""

    __slots__ = ()
    _push = staticmethod(core.push_current_external)

    def __init__(self, url: str, library: str, method: str) -> None:
        self._args = (url, library, method)
        self._node_id = 0


class cache_call(_TracedCall):
    """A cache node around the block (host and port stay empty for an in-process cache)."""

    __slots__ = ()
    _push = staticmethod(core.push_current_cache)

    def __init__(
        self, operation: str, product: str, name: str, host: str = "", port: int = 0
    ) -> None:
        self._args = (name, host, port, operation, product)
        self._node_id = 0


class TracingMiddleware:
    """WSGI middleware: one transaction per request, on the serving thread.

    The transaction is named "METHOD /path" and its path is the request's
    path without the query string. The whole call of the wrapped application
    is its root node, which stays open until the server has sent the response
    and closed the result; then the transaction is dropped, which queues its
    document for the collector.
    """

    def __init__(self, app: WSGIApplication, root_name: Optional[str] = None) -> None:
        self._app = app
        self._root_name = root_name or _callable_name(app)

    def __call__(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        tid = threading.get_ident()
        path = _request_path(environ)
        method = environ.get("REQUEST_METHOD", "GET")
        if not core.set_transaction(tid, f"{method} {path}", path):
            # This thread already has an open transaction (a nested application,
            # or one that was never finished): leave it alone.
            return self._app(environ, start_response)
        root = _Node(tid, self._root_name)
        try:
            result = self._app(environ, start_response)
        except BaseException:
            _finish(root)
            raise
        return _ClosingResult(result, root)


class _ClosingResult:
    """Passes the application's body through and ends the transaction on close()."""

    def __init__(self, result: Iterable[bytes], root: _Node) -> None:
        self._result = result
        self._root = root

    def __iter__(self) -> Iterator[bytes]:
        return iter(self._result)

    def close(self) -> None:
        try:
            close = getattr(self._result, "close", None)
            if close is not None:
                close()
        finally:
            _finish(self._root)


def _request_path(environ: WSGIEnvironment) -> str:
    """PATH_INFO as text: WSGI servers hand over the URL's bytes as latin-1 characters."""
    raw = environ.get("PATH_INFO") or "/"
    try:
        return str(raw.encode("latin-1").decode("utf-8"))
    except (UnicodeEncodeError, UnicodeDecodeError):
        return str(raw)


def _callable_name(app: object) -> str:
    """module.qualname of a function, or of the class of a callable object."""
    name = getattr(app, "__qualname__", None)
    if isinstance(name, str):
        return f"{getattr(app, '__module__', '?')}.{name}"
    return f"{type(app).__module__}.{type(app).__qualname__}"


def _finish(root: _Node) -> None:
    root.close()
    core.drop_transaction(root.transaction_id)

