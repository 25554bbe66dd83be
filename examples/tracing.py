"""The thin agent layer: turns requests and calls into zelkagent_core transactions and nodes.

Each request is one transaction, and every helper here finds "its" request
through a context variable that the middleware sets: a thread serving one
request at a time (WSGI) and an event loop serving many (ASGI) alike, since
each asyncio task runs in its own copy of the context. A helper used outside
a request (no request in its context) runs the wrapped code untraced.

The module keeps one stack of open nodes per transaction and puts each new
node under the node on top. That is right for a request served by one
thread, whose calls nest, so the threaded path is one push and one pop. A request
served by an event loop may run sub-calls side by side
(`asyncio.gather(a(), b())`), and there the top of the stack can belong to a
sibling. So for an asyncio request the layer keeps its own picture of the
stack, and each node knows its parent through the context of the task that
opened it:

- a node whose parent is on top of the stack is pushed at once;
- a node opened while a sibling is on top (and what it opens) is held in
  Python with its start, and written into the module when it ends: at once
  if its parent is then on top, else when its parent closes. The module
  takes the caller's times, so the node lands under its own parent with its
  own times;
- a node opened by work that outlives its parent (a task nobody awaited) is
  closed when its parent closes, and counted as cut short; what that work
  opens or ends after its parent closed, or after the request ended, is left
  out and counted as skipped.

A request served by a thread is recorded on that thread only: its context
handed to another thread, or an event loop run inside it, would share its
stack without that picture, so the nodes opened there are skipped (counted).
`stats()` gives the counts.
"""

from __future__ import annotations

import _thread
import asyncio
import functools
import inspect
import itertools
import logging
import threading
import time
from contextvars import ContextVar, Token
from types import TracebackType
from typing import (
    TYPE_CHECKING,
    Any,
    Awaitable,
    Callable,
    ContextManager,
    Dict,
    Iterable,
    Iterator,
    List,
    MutableMapping,
    Optional,
    Tuple,
    Type,
    TypeVar,
    Union,
)

import zelkagent_core as core

if TYPE_CHECKING:
    from _typeshed.wsgi import StartResponse, WSGIApplication, WSGIEnvironment

F = TypeVar("F", bound=Callable[..., Any])

_log = logging.getLogger("zelkagent.tracing")


# A block's __enter__, which has nothing to do: clearing a list that is
# always empty answers None. A built-in method taking no argument is the
# cheapest thing `with` can call: less than a Python function, and less than
# the class of None, which goes through the generic call of a type.
_nothing: Callable[[], None] = [].clear


# Node ids must differ among the open nodes of a transaction. Blocks use
# their own id() (see _Block); the root and @traced, which have no object of
# their own per call, take odd numbers from this count, which no id() can
# equal: the interpreter places objects at even addresses. next() on a count
# is one C call, which the interpreter lock makes atomic.
_node_ids = itertools.count(1, 2)

# What every traced call uses, bound once: a plain name costs less to call
# than a module's attribute.
# The test of "is this the thread that serves the request?" on every traced
# call. A call of a method through its class, like this one, is one the
# interpreter specializes; threading.get_ident(), a plain built-in function
# with no arguments, it does not, and costs about three times as much.
_RLock = _thread.RLock
# A private method of the C lock, which the type stubs leave out.
_on_serving_thread: Callable[[Any], bool] = _RLock._is_owned  # type: ignore[attr-defined]
_running_loop = asyncio._get_running_loop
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


# --- counts ------------------------------------------------------------------------------------

_stats_lock = threading.Lock()
_stats = {"skipped_nodes": 0, "cut_short_nodes": 0, "stale_transactions": 0}


def stats() -> Dict[str, int]:
    """What the layer could not record as it happened, counted since the process started.

    skipped_nodes: blocks and traced calls left out of their request's tree
    (opened on a thread other than the request's own or in an event loop run
    inside a threaded request, or ended after their parent or their request).
    cut_short_nodes: nodes closed when their parent closed, because the work
    that opened them outlived it. stale_transactions: transactions still open
    from an earlier request on the same id, ended before opening the next.
    """
    with _stats_lock:
        return dict(_stats)


def _count(what: str, amount: int = 1) -> None:
    with _stats_lock:
        _stats[what] += amount


# --- requests ----------------------------------------------------------------------------------

# The request of the running code: a _Request while a thread serves one, the
# innermost open _AsyncNode of this task while an event loop serves one.
_current: ContextVar[Union[_Request, _AsyncNode, None]] = ContextVar(
    "zelkagent_current", default=None)
_get_current = _current.get
_set_current = _current.set
_reset_current = _current.reset

# The layer's open transactions by id, so that a transaction found still open
# on an id can be told apart from its request's objects (see _open_transaction).
_open_requests: Dict[int, Union[_Request, _AsyncRequest]] = {}
_forget_request = _open_requests.pop


class _Request:
    """A request served by one thread, keyed by that thread's id; the context's value throughout.

    `tid` is the transaction's id, 0 once the transaction has ended; blocks
    take the threaded path only while it is not 0 and the running thread is
    the one that made the request (`_on_serving_thread`).
    """

    __slots__ = ("tid", "root_id", "serving", "owner")

    def __init__(self, tid: int) -> None:
        self.tid = tid
        self.root_id = 0
        # Held by the serving thread from here on, never let go: whether the
        # running thread owns it is whether it is that thread.
        self.owner = _RLock()
        self.owner.acquire()
        # True while the application is being called: a middleware called then
        # is nested inside this one, not a later request.
        self.serving = False


class _AsyncRequest:
    """A request served by an event loop: its transaction and the layer's picture of its stack."""

    __slots__ = ("tid", "top", "lock", "root")

    def __init__(self) -> None:
        # Unique among open transactions: the request stays alive (in
        # _open_requests) while its transaction is open, and a live object's
        # address is no thread's id.
        self.tid = id(self)
        self.lock = threading.Lock()  # its context may reach a thread pool
        root = _AsyncNode()
        root.request, root.parent, root.token, root.live, root.waiting = self, None, None, True, None
        self.root = root
        self.top: Optional[_AsyncNode] = root


class _AsyncNode:
    """A node of an asyncio request: the context's value while it is open in its task.

    A node is `live` once pushed into the module; else it waits in Python
    with what its push needs (`push`, `args`, `start`, then `end`) until it
    can be written under its parent. `waiting` holds the children that ended
    but are not in the module yet. A new object per node (never recycled): a
    task that outlives its parent still holds the parent in its context.
    """

    __slots__ = ("request", "parent", "token", "live", "waiting", "push", "args", "start", "end")

    # Never a thread's id, and a lock no thread holds: the block functions'
    # threaded path is never taken.
    tid = 0
    owner = _RLock()

    request: Optional[_AsyncRequest]
    parent: Optional[_AsyncNode]
    token: Optional[Token[Union[_Request, _AsyncNode, None]]]
    live: bool
    waiting: Optional[List[_AsyncNode]]
    push: Callable[..., bool]
    args: Tuple[Any, ...]
    start: float
    end: float

    @property
    def serving(self) -> bool:
        return self.request is not None

    __enter__ = staticmethod(_nothing)

    # Named parameters, not *exc_info: `with` and the wrappers pass three, and a
    # tuple of them would be made and freed at every node.
    def __exit__(self, exc_type: object = None, exc: object = None, tb: object = None) -> None:
        token = self.token
        if token is None:
            return  # closed already
        self.token = None
        try:
            _reset_current(token)
        except ValueError:
            pass  # ended in another context than it began in (an async generator
            # finalised by the loop): that context is not this node's to restore
        request = self.request
        if request is None:
            return  # left out when opened, or cut short by its parent
        self.request = None
        end = _now()
        lock = request.lock
        lock.acquire()
        try:
            if not request.tid:
                _count("skipped_nodes", _size(self))  # its request ended first
            elif request.top is self and self.waiting is None and self.live:
                # The usual close, what _end_node does for a live node on top
                # with nothing waiting, written out: no call of three helpers.
                _pop_current(request.tid, id(self), end)
                request.top = self.parent
            else:
                _end_node(request, self, end)
        finally:
            lock.release()


def _open_shared(cur: Union[_Request, _AsyncNode], push: Callable[..., bool],
                 args: Tuple[Any, ...]) -> ContextManager[None]:
    """Opens a node where the threaded path does not apply: see the module's docstring."""
    if isinstance(cur, _Request):
        # Another thread with this request's context, or an event loop inside
        # a threaded request: the request's stack has no picture to check.
        _count("skipped_nodes")
        return _UNTRACED
    node = _AsyncNode()
    node.parent, node.live, node.waiting = cur, False, None
    node.token = _set_current(node)  # this task's later nodes go under this one
    request = cur.request
    node.request = request
    if request is None:  # its parent ended, or was left out itself
        _count("skipped_nodes")
        return node
    lock = request.lock
    lock.acquire()
    try:
        tid = request.tid
        if not tid:  # the request has ended
            node.request = None
            _count("skipped_nodes")
            return node
        node.start = start = _now()
        if cur.live and request.top is cur and push(tid, id(node), start, *args):
            node.live = True
            request.top = node
        else:
            node.push, node.args = push, args
    finally:
        lock.release()
    return node


def _end_node(request: _AsyncRequest, node: _AsyncNode, end: float) -> None:
    """Closes a node of an open request: holding its lock."""
    if node.live:
        _close_live(request, node, end)
        return
    node.end = end
    parent = node.parent
    assert parent is not None  # only the root has none, and the root is live
    if parent.request is None:
        _count("skipped_nodes", _size(node))  # its parent closed before it
    elif parent.live and request.top is parent:
        _write(request.tid, node)
    else:
        if parent.waiting is None:
            parent.waiting = []
        parent.waiting.append(node)


def _close_live(request: _AsyncRequest, node: _AsyncNode, end: float) -> None:
    """Pops `node` and what is above it, each after writing its waiting children."""
    tid = request.tid
    top = request.top
    while top is not None:
        _write_waiting(tid, top)
        _pop_current(tid, id(top), end)
        request.top = parent = top.parent
        if top is node:
            return
        # Opened under `node` by work that outlives it: closed with it.
        top.request = None
        _count("cut_short_nodes")
        top = parent


def _write_waiting(tid: int, parent: _AsyncNode) -> None:
    waiting = parent.waiting
    if waiting:
        parent.waiting = None
        waiting.sort(key=_start_of)
        for child in waiting:
            _write(tid, child)


def _write(tid: int, node: _AsyncNode) -> None:
    """Pushes and pops a node that has ended, with its times, and its waiting children inside it."""
    pushed = node.push(tid, id(node), node.start, *node.args)
    _write_waiting(tid, node)  # under the parent instead when the module refused the node
    if pushed:
        _pop_current(tid, id(node), node.end)


def _start_of(node: _AsyncNode) -> float:
    return node.start


def _size(node: _AsyncNode) -> int:
    return 1 + sum(_size(child) for child in node.waiting or ())


def _open_transaction(tid: int, name: str, path: str,
                      request: Union[_Request, _AsyncRequest]) -> bool:
    """Opens the request's transaction, ending first one left open on the same id.

    A transaction stays open when its request never finished (a WSGI server
    that did not close the response): every later request on that thread
    would be refused and its nodes would pile onto the stale one.
    """
    if not core.set_transaction(tid, name, path):
        stale = _open_requests.pop(tid, None)
        if stale is not None:
            stale.tid = 0  # its objects that are still around no longer touch the id
        core.drop_transaction(tid)
        _count("stale_transactions")
        _log.warning("ended transaction %#x, left open by an earlier request that never "
                     "finished (was its response closed?)", tid)
        if not core.set_transaction(tid, name, path):
            return False
    _open_requests[tid] = request
    return True


def _end_transaction(tid: int) -> None:
    _forget_request(tid, None)
    core.drop_transaction(tid)


# --- blocks ------------------------------------------------------------------------------------


class _Block:
    """The node of one `with` block on the threaded path: opened by a block function, closed by `__exit__`.

    The block functions below push at once and hand back a _Block, so `with`
    has only the close left to do. Closed blocks wait in `_idle_blocks` for
    the next call: a traced block runs often enough that making a new object
    for each would cost a third of the block. The node id is the block's own
    id(), the Python identity the module expects: unique while the node is
    open, since an open block is never handed out again. Blocks are made by
    _new_block, which gives each its own `__exit__`.
    """

    __slots__ = ("node_id", "transaction_id")

    def __init__(self) -> None:
        self.node_id = id(self)
        # The open block's transaction id, 0 while closed: no transaction has id 0.
        self.transaction_id = 0

    # Entering has nothing left to do. A static method: `with` then calls the
    # function as it is, without making a bound method first.
    __enter__ = staticmethod(_nothing)

    # Closing is each block's own function, which _new_block puts on the
    # block's own class.
    __exit__: Callable[
        [Optional[Type[BaseException]], Optional[BaseException], Optional[TracebackType]], None
    ]


class _Untraced:
    """What a block function answers outside a request: a block that does nothing."""

    __slots__ = ()
    __enter__ = staticmethod(_nothing)

    def __exit__(self, *exc_info: object) -> None:
        return None


_UNTRACED = _Untraced()


def _new_block() -> _Block:
    """A _Block whose `__exit__` is a function of its own, on a class of its own.

    `with` finds `__exit__` on the block's class and binds it to the block:
    for _Block's method, that is a new bound method object at every block,
    made and freed again. A static method is handed over as it is, and this
    one knows its block; a block costs about a seventh less (measured on the
    benchmark's machine). Blocks are made rarely (eight at import, then one
    whenever more are open at once than ever before) and then reused.
    """

    def close(
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        # A block closes once, then serves a later call: keep no reference to
        # it past its `with` statement.
        tid = block.transaction_id
        if tid:
            block.transaction_id = 0
            _pop_current(tid, node_id, _now())
            _give_back(block)

    class _OwnBlock(_Block):
        __slots__ = ()
        __exit__ = staticmethod(close)

    block = _OwnBlock()
    node_id = block.node_id
    return block


# list.pop and list.append are atomic under the interpreter lock: threads share the idle blocks.
# A few are made at import, so that a block that is not nested never takes the last one: an
# emptied list gives its array back to the allocator and the next append makes one anew,
# about 40 ns a block on the benchmark's machine.
_idle_blocks: List[_Block] = [_new_block() for _ in range(8)]
_take_idle = _idle_blocks.pop
_give_back = _idle_blocks.append


def traced(func: F) -> F:
    """Decorator: every call of func becomes a function node named after it.

    An `async def` function's node spans the whole coroutine, awaits included.
    """
    name = f"{func.__module__}.{func.__qualname__}"

    if inspect.iscoroutinefunction(func):
        @functools.wraps(func)
        async def async_wrapper(*args: Any, **kwargs: Any) -> Any:
            cur = _get_current()
            if cur is None:
                return await func(*args, **kwargs)
            node = _open_shared(cur, _push_current, (name,))
            try:
                return await func(*args, **kwargs)
            finally:
                node.__exit__(None, None, None)

        return async_wrapper  # type: ignore[return-value]  # wraps keeps func's signature

    wrapper = _sync_wrapper(func, name)
    return functools.wraps(func)(wrapper)  # type: ignore[return-value]  # keeps func's signature


# The body of every synchronous @traced wrapper. Push and pop are written out
# here rather than through a block: this runs on every traced call, and a
# block would cost its enter and exit calls. {params} and {call} are the
# wrapper's parameters and the same names passed on; every other name starts
# with _zelk_, which no parameter may (see _sync_wrapper).
_SYNC_WRAPPER = """
def _zelk_wrapper({params}):
    _zelk_cur = _zelk_get_current()
    if _zelk_cur is None:
        return _zelk_func({call})  # outside a request: untraced
    _zelk_tid = _zelk_cur.tid
    if (not _zelk_tid or not _zelk_on_serving_thread(_zelk_cur.owner)
            or _zelk_running_loop() is not None):
        _zelk_node = _zelk_open_shared(_zelk_cur, _zelk_push_current, (_zelk_name,))
        try:
            return _zelk_func({call})
        finally:
            _zelk_node.__exit__(None, None, None)
    _zelk_node_id = _zelk_next(_zelk_node_ids)
    if not _zelk_push_current(_zelk_tid, _zelk_node_id, _zelk_now(), _zelk_name):
        return _zelk_func({call})  # refused: no pop may follow
    try:
        return _zelk_func({call})
    finally:
        _zelk_pop_current(_zelk_tid, _zelk_node_id, _zelk_now())
"""

def _sync_wrapper(func: Callable[..., Any], name: str) -> Callable[..., Any]:
    """The @traced wrapper of a synchronous callable.

    For a plain function with named parameters only, the wrapper takes the
    same parameters, defaults included (the function's own objects), and
    passes them on by name: taking `*args, **kwargs` and spreading them again
    costs a tuple, a dict and a slower call each time, about a fifth of a
    traced call (bench/layer.py: 296 against 232 ns). A call that does not
    bind then fails before its node opens, with the function's own message.
    Anything else (*args or **kwargs, a builtin, a parameter named
    _zelk_...) gets that general form.
    """
    params, call = "*args, **kwargs", "*args, **kwargs"
    namespace: Dict[str, Any] = {
        "_zelk_func": func, "_zelk_name": name, "_zelk_get_current": _get_current,
        "_zelk_on_serving_thread": _on_serving_thread, "_zelk_running_loop": _running_loop,
        "_zelk_open_shared": _open_shared, "_zelk_push_current": _push_current,
        "_zelk_pop_current": _pop_current, "_zelk_next": next, "_zelk_node_ids": _node_ids,
        "_zelk_now": _now,
    }
    code = getattr(func, "__code__", None)
    if (inspect.isfunction(func) and code is not None
            and not code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)):
        positional = code.co_varnames[:code.co_argcount]
        keyword_only = code.co_varnames[code.co_argcount:code.co_argcount + code.co_kwonlyargcount]
        if not any(n.startswith("_zelk_") for n in positional + keyword_only):
            params, call = _exact_parameters(func, positional, keyword_only, namespace)
    source = _SYNC_WRAPPER.format(params=params, call=call)
    exec(compile(source, f"<@traced {name}>", "exec"), namespace)  # noqa: S102: our own text
    wrapper: Callable[..., Any] = namespace["_zelk_wrapper"]
    if code is not None:
        # Errors in binding the arguments name the function as the caller wrote it.
        renamed = {"co_name": code.co_name}
        if hasattr(code, "co_qualname"):
            renamed["co_qualname"] = code.co_qualname
        wrapper.__code__ = wrapper.__code__.replace(**renamed)
    return wrapper


def _exact_parameters(func: Callable[..., Any], positional: Tuple[str, ...],
                      keyword_only: Tuple[str, ...],
                      namespace: Dict[str, Any]) -> Tuple[str, str]:
    """func's parameter list, its defaults put in `namespace`, and the call passing them on."""
    defaults: Tuple[Any, ...] = getattr(func, "__defaults__", None) or ()
    keyword_defaults: Dict[str, Any] = getattr(func, "__kwdefaults__", None) or {}
    first_default = len(positional) - len(defaults)
    positional_only = func.__code__.co_posonlyargcount
    params: List[str] = []
    for index, param in enumerate(positional):
        if index >= first_default:
            namespace[f"_zelk_default_{index}"] = defaults[index - first_default]
            params.append(f"{param}=_zelk_default_{index}")
        else:
            params.append(param)
        if index + 1 == positional_only:
            params.append("/")
    if keyword_only:
        params.append("*")
    for index, param in enumerate(keyword_only):
        if param in keyword_defaults:
            namespace[f"_zelk_keyword_default_{index}"] = keyword_defaults[param]
            params.append(f"{param}=_zelk_keyword_default_{index}")
        else:
            params.append(param)
    call = [*positional, *(f"{param}={param}" for param in keyword_only)]
    return ", ".join(params), ", ".join(call)


# The block functions. Each opens its node when called, so use the call as the
# expression of a `with` statement and nothing else:
#
#     with database_call("PostgreSQL", "shop", "SELECT", "orders", sql):
#         cursor.execute(sql, params)
#
# Their bodies are written out one by one, not through a shared helper: a
# helper taking the push function and its arguments would add a call and a
# tuple to every block. The threaded path's shape: find the request, check
# that this thread serves it and runs no event loop, take an idle block, push
# with its id, and hand it back on a refused push (no pop may follow).
# Everything else goes through _open_shared.


def function_call(name: str) -> ContextManager[None]:
    """A function node named `name` around the block, for code that is not one function."""
    cur = _get_current()
    if cur is None:
        return _UNTRACED
    tid = cur.tid
    if not tid or not _on_serving_thread(cur.owner) or _running_loop() is not None:
        return _open_shared(cur, _push_current, (name,))
    try:
        block = _take_idle()
    except IndexError:
        block = _new_block()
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
    cur = _get_current()
    if cur is None:
        return _UNTRACED
    tid = cur.tid
    if not tid or not _on_serving_thread(cur.owner) or _running_loop() is not None:
        return _open_shared(cur, _push_current_database,
                            (product, database_name, host, port, operation, target, sql))
    try:
        block = _take_idle()
    except IndexError:
        block = _new_block()
    if not _push_current_database(
        tid, block.node_id, _now(), product, database_name, host, port, operation, target, sql
    ):
        _give_back(block)
        return _UNTRACED
    block.transaction_id = tid
    return block


def external_call(url: str, library: str, method: str) -> ContextManager[None]:
    """An external node around an outgoing request; the module keeps host, port and path."""
    cur = _get_current()
    if cur is None:
        return _UNTRACED
    tid = cur.tid
    if not tid or not _on_serving_thread(cur.owner) or _running_loop() is not None:
        return _open_shared(cur, _push_current_external, (url, library, method))
    try:
        block = _take_idle()
    except IndexError:
        block = _new_block()
    if not _push_current_external(tid, block.node_id, _now(), url, library, method):
        _give_back(block)
        return _UNTRACED
    block.transaction_id = tid
    return block


def cache_call(
    operation: str, product: str, name: str, host: str = "", port: int = 0
) -> ContextManager[None]:
    """A cache node around the block (host and port stay empty for an in-process cache)."""
    cur = _get_current()
    if cur is None:
        return _UNTRACED
    tid = cur.tid
    if not tid or not _on_serving_thread(cur.owner) or _running_loop() is not None:
        return _open_shared(cur, _push_current_cache, (name, host, port, operation, product))
    try:
        block = _take_idle()
    except IndexError:
        block = _new_block()
    if not _push_current_cache(tid, block.node_id, _now(), name, host, port, operation, product):
        _give_back(block)
        return _UNTRACED
    block.transaction_id = tid
    return block


# --- middleware --------------------------------------------------------------------------------


class TracingMiddleware:
    """WSGI middleware: one transaction per request, keyed by the serving thread's id.

    The transaction is named "METHOD /path" and its path is the request's
    path without the query string. The whole call of the wrapped application
    is its root node, which stays open until the server has sent the response
    and closed the result; then the transaction is dropped, which queues its
    document for the collector. A transaction still open on the thread's id
    when the next request comes (a server that skipped close()) is ended
    first, with a warning on the "zelkagent.tracing" logger.
    """

    def __init__(self, app: WSGIApplication, root_name: Optional[str] = None) -> None:
        self._app = app
        self._root_name = root_name or _callable_name(app)

    def __call__(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        cur = _get_current()
        if cur is not None and cur.serving:
            # Called by an application this layer already traces: its nodes
            # belong to that request.
            return self._app(environ, start_response)
        # Looked up at each request, not bound at import: a greenlet server
        # (gevent, eventlet) replaces threading.get_ident with its current
        # greenlet's when it monkey-patches, which may come after this module
        # was imported (gunicorn --preload imports in the master).
        tid = threading.get_ident()
        path = _request_path(environ)
        method = environ.get("REQUEST_METHOD", "GET")
        request = _Request(tid)
        if not _open_transaction(tid, f"{method} {path}", path, request):
            return self._app(environ, start_response)
        root_id = next(_node_ids)
        if _push_current(tid, root_id, _now(), self._root_name):
            request.root_id = root_id
        _set_current(request)
        request.serving = True
        try:
            result = self._app(environ, start_response)
        except BaseException:
            _finish(request)
            raise
        finally:
            request.serving = False
        return _ClosingResult(result, request)


class _ClosingResult:
    """Passes the application's body through and ends the transaction on close()."""

    __slots__ = ("_result", "_request")

    def __init__(self, result: Iterable[bytes], request: _Request) -> None:
        self._result = result
        self._request = request

    def __iter__(self) -> Iterator[bytes]:
        return iter(self._result)

    def close(self) -> None:
        try:
            close = getattr(self._result, "close", None)
            if close is not None:
                close()
        finally:
            _finish(self._request)


def _finish(request: _Request) -> None:
    if _get_current() is request:
        # The thread's context outlives the request (a pool thread serves the next).
        _set_current(None)
    tid = request.tid
    if not tid:
        return  # ended already, or ended as stale by a later request
    request.tid = 0
    if request.root_id:
        _pop_current(tid, request.root_id, _now())
    _forget_request(tid, None)  # _end_transaction, written out: one call less a request
    core.drop_transaction(tid)


Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]


class AsgiTracingMiddleware:
    """ASGI middleware: one transaction per HTTP request, each with an id of its own.

    Named and rooted as with the WSGI middleware (the path is the scope's
    `path`); the transaction ends when the application returns, the
    response sent. Websocket scopes pass through untraced. The lifespan
    scope passes through too, and its shutdown flushes the output before
    the server goes on (it answers the lifespan protocol itself for an
    application that does not speak it): uvicorn ends on SIGTERM by the
    signal itself, with no exit hook left to run.
    Many requests may be in flight on one event loop: each task's nodes go
    to its own request (see the module's docstring for sub-calls run side
    by side).
    """

    def __init__(self, app: ASGIApp, root_name: Optional[str] = None) -> None:
        self._app = app
        self._root_name = root_name or _callable_name(app)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope.get("type") == "lifespan":
            await _serve_lifespan(self._app, scope, receive, send)
            return
        cur = _get_current()
        if scope.get("type") != "http" or (cur is not None and cur.serving):
            await self._app(scope, receive, send)
            return
        path = scope.get("path") or "/"
        method = scope.get("method") or "GET"
        request = _AsyncRequest()
        tid = request.tid
        if not _open_transaction(tid, f"{method} {path}", path, request):
            await self._app(scope, receive, send)
            return
        root = request.root
        _push_current(tid, id(root), _now(), self._root_name)
        token = _set_current(root)
        try:
            await self._app(scope, receive, send)
        finally:
            _reset_current(token)
            _finish_async(request)


# How long a server's shutdown waits for the collector's answers.
_SHUTDOWN_FLUSH_S = 5.0
_SHUTDOWN_MESSAGES = ("lifespan.shutdown.complete", "lifespan.shutdown.failed")


async def _flush_output() -> None:
    """Sends what is queued and waits for the answers, off the event loop."""
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, core.flush, _SHUTDOWN_FLUSH_S)


async def _serve_lifespan(app: ASGIApp, scope: Scope, receive: Receive, send: Send) -> None:
    """The application's lifespan, with the output flushed as the server shuts down."""
    spoke = False  # whether the application sent any lifespan message
    unanswered: Optional[Message] = None

    async def app_receive() -> Message:
        nonlocal unanswered
        unanswered = await receive()
        return unanswered

    async def app_send(message: Message) -> None:
        nonlocal spoke, unanswered
        spoke = True
        unanswered = None
        if message.get("type") in _SHUTDOWN_MESSAGES:
            await _flush_output()
        await send(message)

    try:
        await app(scope, app_receive, app_send)
    except Exception:
        if spoke:
            raise
    if not spoke:
        # An application without lifespan support (it raised or returned at
        # once): answer for it, so that the shutdown still reaches the flush.
        await _own_lifespan(receive, send, unanswered)


async def _own_lifespan(receive: Receive, send: Send, pending: Optional[Message]) -> None:
    message = pending
    while True:
        if message is None:
            message = await receive()
        kind = message.get("type")
        if kind == "lifespan.startup":
            await send({"type": "lifespan.startup.complete"})
        elif kind == "lifespan.shutdown":
            await _flush_output()
            await send({"type": "lifespan.shutdown.complete"})
            return
        message = None


def _finish_async(request: _AsyncRequest) -> None:
    end = _now()
    lock = request.lock
    lock.acquire()
    try:
        tid = request.tid
        if not tid:
            return  # ended as stale
        root = request.root
        root.request = None
        if request.top is root and root.waiting is None:
            # What _close_live does for the root alone on top, written out.
            _pop_current(tid, id(root), end)
            request.top = None
        else:
            _close_live(request, root, end)
        request.tid = 0
    finally:
        lock.release()
    _forget_request(tid, None)  # _end_transaction, written out
    core.drop_transaction(tid)


def _request_path(environ: WSGIEnvironment) -> str:
    """PATH_INFO as text: WSGI servers hand over the URL's bytes as latin-1 characters."""
    raw = environ.get("PATH_INFO") or "/"
    if raw.__class__ is str and raw.isascii():
        return raw  # the same text the round trip below would give, without making it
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
