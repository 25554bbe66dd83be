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
    ContextManager,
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

# Node ids must differ among the open nodes of a transaction. Blocks use
# their own id() (see _Block); the root and @traced, which have no object of
# their own per call, take odd numbers from this count, which no id() can
# equal: the interpreter places objects at even addresses. next() on a count
# is one C call, which the interpreter lock makes atomic.
_node_ids = itertools.count(1, 2)

# What every traced call uses, bound once: a plain name costs less to call
# than a module's attribute.
_thread_id = threading.get_ident
_now = time.time
_push_current = core.push_current
_push_current_external = core.push_current_external
_push_current_database = core.push_current_database
_push_current_cache = core.push_current_cache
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


def _nothing() -> None:
    return None


class _Block:
    """The node of one `with` block: opened by a block function, closed by `__exit__`.

    The block functions below push at once and hand back a _Block, so `with`
    has only the close left to do. Closed blocks wait in `_idle_blocks` for
    the next call: a traced block runs often enough that making a new object
    for each would cost a third of the block. The node id is the block's own
    id(), the Python identity the module expects: unique while the node is
    open, since an open block is never handed out again.
    """

    __slots__ = ("node_id", "transaction_id")

    def __init__(self) -> None:
        self.node_id = id(self)
        # The open block's thread id, 0 while closed: no thread has id 0.
        self.transaction_id = 0

    # Entering has nothing left to do. A static method: `with` then calls the
    # function as it is, without making a bound method first.
    __enter__ = staticmethod(_nothing)

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        # A block closes once, then serves a later call: keep no reference to
        # it past its `with` statement.
        tid = self.transaction_id
        if tid:
            self.transaction_id = 0
            _pop_current(tid, self.node_id, _now())
            _give_back(self)


class _Untraced:
    """What a block function answers outside a request: a block that does nothing."""

    __slots__ = ()
    __enter__ = staticmethod(_nothing)

    def __exit__(self, *exc_info: object) -> None:
        return None


_UNTRACED = _Untraced()
# list.pop and list.append are atomic under the interpreter lock: threads share the idle blocks.
_idle_blocks: list[_Block] = []
_take_idle = _idle_blocks.pop
_give_back = _idle_blocks.append


def traced(func: F) -> F:
    """Decorator: every call of func becomes a function node named after it."""
    name = f"{func.__module__}.{func.__qualname__}"

    # Push and pop written out here rather than through a block: this runs
    # on every traced call, and a block would cost its enter and exit calls.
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


# The block functions. Each opens its node when called, so use the call as the
# expression of a `with` statement and nothing else:
#
#     with database_call("PostgreSQL", "shop", "SELECT", "orders", sql):
#         cursor.execute(sql, params)
#
# Their bodies are written out one by one, not through a shared helper: a
# helper taking the push function and its arguments would add a call and a
# tuple to every block. The shape is: take an idle block, push with its id,
# and hand it back on a refused push (outside a request: no pop will follow).


def function_call(name: str) -> ContextManager[None]:
    """A function node named `name` around the block, for code that is not one function."""
    try:
        block = _take_idle()
    except IndexError:
        block = _Block()
    tid = _thread_id()
    if not _push_current(tid, block.node_id, _now(), name):
        _give_back(block)
        return _UNTRACED
    block.transaction_id = tid
    return block


def database_call(
    product: str,
    database_name: str,
    operation: str,
    target: str,
    sql: str,
    host: Optional[str] = None,
    port: Optional[int] = None,
) -> ContextManager[None]:
    """A database node around the block.

    `sql` is sent to the collector as it is: pass the statement with its
    placeholders, never with the bound values written into it.
    """
    try:
        block = _take_idle()
    except IndexError:
        block = _Block()
    tid = _thread_id()
    if not _push_current_database(
        tid, block.node_id, _now(), product, database_name, host, port, operation, target, sql
    ):
        _give_back(block)
        return _UNTRACED
    block.transaction_id = tid
    return block


def external_call(url: str, library: str, method: str) -> ContextManager[None]:
    """An external node around an outgoing request; the module keeps host, port and path."""
    try:
        block = _take_idle()
    except IndexError:
        block = _Block()
    tid = _thread_id()
    if not _push_current_external(tid, block.node_id, _now(), url, library, method):
        _give_back(block)
        return _UNTRACED
    block.transaction_id = tid
    return block


def cache_call(
    operation: str, product: str, name: str, host: str = "", port: int = 0
) -> ContextManager[None]:
    """A cache node around the block (host and port stay empty for an in-process cache)."""
    try:
        block = _take_idle()
    except IndexError:
        block = _Block()
    tid = _thread_id()
    if not _push_current_cache(tid, block.node_id, _now(), name, host, port, operation, product):
        _give_back(block)
        return _UNTRACED
    block.transaction_id = tid
    return block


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

