"""The layer under asyncio: requests in flight together on one loop, sub-calls side by side,
and requests whose stack another flow shares."""
import asyncio
import contextvars
import threading

import pytest

from examples_support import DocumentCatcher, all_nodes, check_timings, shape

from examples import tracing


async def call_asgi(app, path, method="GET"):
    """Calls an ASGI application as a server would, with a request that has no body."""
    sent = []

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        sent.append(message)

    scope = {"type": "http", "method": method, "path": path, "query_string": b"", "headers": []}
    await app(scope, receive, send)
    return sent


async def respond(send, body=b"ok"):
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": body})


def counted():
    """The layer's counts now, to compare with later."""
    return tracing.stats()


def grew(before):
    after = tracing.stats()
    return {name: after[name] - before[name] for name in after if after[name] != before[name]}


def record_request(catcher, app):
    """Serves one request of `app` under the middleware (root "root"): its root node, its times
    and node count checked, and what the layer counted meanwhile."""
    before = counted()
    asyncio.run(call_asgi(tracing.AsgiTracingMiddleware(app, "root"), "/one"))
    [document] = catcher.wait_for(1)
    [root] = document["nodes_stack"]
    check_timings(root)
    assert document["trace_node_count"] == len(list(all_nodes(root)))
    return root, grew(before)


def canonical(tree):
    """A shape whose children are in name order: side by side, either may close first."""
    kind, detail, children = tree
    return [kind, detail, sorted((canonical(child) for child in children), key=repr)]


@tracing.traced
def sync_step(label):
    return label


@tracing.traced
async def async_step(label, pauses):
    for _ in range(pauses):
        await asyncio.sleep(0)
    return sync_step(label)


def func(name, *children):
    return ["Func", name, list(children)]


ASYNC_STEP = "test_examples_asyncio.async_step"
SYNC_STEP = "test_examples_asyncio.sync_step"


def test_requests_in_flight_together_on_one_loop_each_get_their_own_tree(monkeypatch, z):
    """Every request yields between its nodes, so all of them interleave on the loop."""
    catcher = DocumentCatcher(monkeypatch, z)

    async def app(scope, receive, send):
        number = scope["path"].rsplit("/", 1)[1]
        await receive()
        with tracing.function_call(f"handler {number}"):
            await asyncio.sleep(0)
            with tracing.database_call("SQLite", "shop", "SELECT", f"t{number}", "SELECT 1"):
                await asyncio.sleep(0)
            await async_step(number, 2)
        with tracing.cache_call("get", "in-process", f"c{number}"):
            await asyncio.sleep(0)
        await respond(send, number.encode())

    middleware = tracing.AsgiTracingMiddleware(app, "root")
    before = counted()

    async def main():
        return await asyncio.gather(*(call_asgi(middleware, f"/items/{n}") for n in range(40)))

    replies = asyncio.run(main())
    assert [reply[-1]["body"] for reply in replies] == [str(n).encode() for n in range(40)]
    documents = catcher.wait_for(40)
    assert sorted(d["path"] for d in documents) == sorted(f"/items/{n}" for n in range(40))
    for document in documents:
        number = document["path"].rsplit("/", 1)[1]
        assert document["base_name"] == f"GET /items/{number}"
        [root] = document["nodes_stack"]
        assert shape(root) == func("root", func(
            f"handler {number}",
            ["Database", f"SELECT t{number} SQLite", []],
            func(ASYNC_STEP, func(SYNC_STEP))),
            ["Cache", f"get c{number} in-process", []])
        check_timings(root)
        assert document["trace_node_count"] == len(list(all_nodes(root)))
    assert grew(before) == {}
    assert not tracing._open_requests


async def overlapping(label, pauses):
    """A sub-call whose nodes stay open across awaits: its siblings run in between."""
    with tracing.database_call("SQLite", "shop", "SELECT", label, "SELECT 1"):
        await asyncio.sleep(0)
        with tracing.function_call(f"inside {label}"):
            for _ in range(pauses):
                await asyncio.sleep(0)
    await async_step(label, 1)


def db(label, *children):
    return ["Database", f"SELECT {label} SQLite", list(children)]


def sub_call(label):
    return [db(label, func(f"inside {label}")), func(ASYNC_STEP, func(SYNC_STEP))]


def cache(name, *children):
    return ["Cache", f"get {name} in-process", list(children)]


@tracing.traced
def sync_with_block(label):
    with tracing.cache_call("get", "in-process", label):
        return sync_step(label)


SYNC_WITH_BLOCK = "test_examples_asyncio.sync_with_block"


def with_block(label, *inside):
    return func(SYNC_WITH_BLOCK, cache(label, func(SYNC_STEP), *inside))


async def calls_sync(label, pauses):
    """Synchronous calls with blocks inside, made by a sub-call between its awaits."""
    with tracing.function_call(f"in {label}"):
        for _ in range(pauses):
            await asyncio.sleep(0)
        sync_with_block(label)
        await asyncio.sleep(0)
        sync_with_block(label)


def in_sub_call(label):
    return [func(f"in {label}", with_block(label), with_block(label))]


# How a request runs its sub-calls side by side, the tree it must record (the
# outer function's children), and what the layer counts as not recorded as it ran.
SIDE_BY_SIDE = {
    "gather of coroutines": (
        lambda: asyncio.gather(overlapping("a", 1), overlapping("b", 3), overlapping("c", 2)),
        sub_call("a") + sub_call("b") + sub_call("c"), {}),
    "gather of traced coroutines": (
        lambda: asyncio.gather(async_step("a", 3), async_step("b", 1)),
        [func(ASYNC_STEP, func(SYNC_STEP))] * 2, {}),
    "nested gathers": (
        lambda: asyncio.gather(
            overlapping("a", 2),
            nested_gather()),
        sub_call("a") + [func("nested", *sub_call("b"), *sub_call("c"))], {}),
    # One sibling's calls are pushed on top while the other's are held, turn by turn.
    "gather of coroutines making synchronous calls": (
        lambda: asyncio.gather(calls_sync("a", 2), calls_sync("b", 1), calls_sync("c", 0)),
        in_sub_call("a") + in_sub_call("b") + in_sub_call("c"), {}),
    "tasks awaited one by one": (
        lambda: awaited_tasks(),
        sub_call("a") + sub_call("b"), {}),
}


async def nested_gather():
    with tracing.function_call("nested"):
        await asyncio.gather(overlapping("b", 1), overlapping("c", 4))


async def awaited_tasks():
    first = asyncio.ensure_future(overlapping("a", 3))
    second = asyncio.ensure_future(overlapping("b", 1))
    await second
    await first


@pytest.mark.parametrize("case", SIDE_BY_SIDE)
def test_sub_calls_side_by_side_land_under_their_own_parents(monkeypatch, z, case):
    catcher = DocumentCatcher(monkeypatch, z)
    run, children, counts = SIDE_BY_SIDE[case]

    async def app(scope, receive, send):
        with tracing.function_call("outer"):
            await run()
        with tracing.function_call("after"):
            await asyncio.sleep(0)
        await respond(send)

    root, recorded = record_request(catcher, app)
    assert canonical(shape(root)) == canonical(func("root", func("outer", *children), func("after")))
    assert recorded == counts


def test_work_that_outlives_its_parent_is_cut_short_then_skipped(monkeypatch, z):
    catcher = DocumentCatcher(monkeypatch, z)
    release = asyncio.Event

    async def app(scope, receive, send):
        gate, done = release(), release()

        async def straggler():
            with tracing.function_call("straggler"):
                await gate.wait()  # still open when "parent" closes
            with tracing.function_call("late"):  # its parent has closed: left out
                pass
            done.set()

        with tracing.function_call("parent"):
            task = asyncio.ensure_future(straggler())
            await asyncio.sleep(0)
        with tracing.function_call("own"):  # the request's own node, after the straggler's
            gate.set()
            await done.wait()
        await task
        await respond(send)

    before = counted()
    asyncio.run(call_asgi(tracing.AsgiTracingMiddleware(app, "root"), "/one"))
    [document] = catcher.wait_for(1)
    [root] = document["nodes_stack"]
    assert shape(root) == func("root", func("parent", func("straggler")), func("own"))
    check_timings(root)
    assert grew(before) == {"cut_short_nodes": 1, "skipped_nodes": 1}


def test_a_task_still_running_when_its_request_ends_records_nothing_more(monkeypatch, z):
    catcher = DocumentCatcher(monkeypatch, z)
    tasks = []

    async def app(scope, receive, send):
        async def background():
            await asyncio.sleep(0)
            with tracing.cache_call("set", "in-process", "c"):
                pass
            await async_step("later", 0)

        tasks.append(asyncio.ensure_future(background()))
        await respond(send)

    async def main():
        await call_asgi(tracing.AsgiTracingMiddleware(app, "root"), "/one")
        await tasks[0]

    before = counted()
    asyncio.run(main())
    [document] = catcher.wait_for(1)
    assert shape(document["nodes_stack"][0]) == func("root")
    # The cache block, the traced coroutine and the traced function inside it.
    assert grew(before) == {"skipped_nodes": 3}


def wsgi_call(app, path="/x"):
    statuses = []
    result = app({"REQUEST_METHOD": "GET", "PATH_INFO": path}, lambda s, h: statuses.append(s))
    return statuses, result


def finish(result):
    body = b"".join(result)
    result.close()
    return body


def in_copied_context_on_a_thread(work):
    context = contextvars.copy_context()
    thread = threading.Thread(target=context.run, args=(work,))
    thread.start()
    thread.join()


async def two_side_by_side():
    await asyncio.gather(async_step("a", 1), async_step("b", 1))


# Flows that share a threaded request's stack, and the nodes they would open.
SHARED_FLOWS = {
    "context on another thread": (
        lambda: in_copied_context_on_a_thread(lambda: sync_step("elsewhere")), 1),
    "blocks on another thread": (
        lambda: in_copied_context_on_a_thread(block_on_thread), 2),
    "event loop inside the request": (lambda: asyncio.run(two_side_by_side()), 4),
}


def block_on_thread():
    with tracing.external_call("http://127.0.0.1:9/x", "urllib", "GET"):
        with tracing.function_call("inside"):
            pass


@pytest.mark.parametrize("case", SHARED_FLOWS)
def test_flows_sharing_a_threaded_request_are_left_out_and_counted(monkeypatch, z, case):
    catcher = DocumentCatcher(monkeypatch, z)
    share, skipped = SHARED_FLOWS[case]

    def app(env, start_response):
        with tracing.function_call("before"):
            share()
        sync_step("after")
        start_response("200 OK", [])
        return [b"ok"]

    before = counted()
    statuses, result = wsgi_call(tracing.TracingMiddleware(app, "root"))
    assert finish(result) == b"ok"
    [document] = catcher.wait_for(1)
    assert shape(document["nodes_stack"][0]) == func("root", func("before"), func(SYNC_STEP))
    assert grew(before) == {"skipped_nodes": skipped}


def test_a_copied_context_run_on_the_serving_thread_records_as_usual(monkeypatch, z):
    """Only another thread or an event loop shares the stack: a copy of the request's
    context run on the serving thread itself, with no loop (a library's callback), nests
    like any call."""
    catcher = DocumentCatcher(monkeypatch, z)

    def app(env, start_response):
        with tracing.function_call("before"):
            contextvars.copy_context().run(sync_step, "inside")
        start_response("200 OK", [])
        return [b"ok"]

    before = counted()
    statuses, result = wsgi_call(tracing.TracingMiddleware(app, "root"))
    assert finish(result) == b"ok"
    [document] = catcher.wait_for(1)
    assert shape(document["nodes_stack"][0]) == func("root", func("before", func(SYNC_STEP)))
    assert grew(before) == {}


def test_a_request_left_open_is_ended_by_the_next_one_on_its_thread(monkeypatch, z, caplog):
    catcher = DocumentCatcher(monkeypatch, z)

    def app(env, start_response):
        sync_step(env["PATH_INFO"])
        start_response("200 OK", [])
        return [b"ok"]

    middleware = tracing.TracingMiddleware(app, "root")
    before = counted()
    _, never_closed = wsgi_call(middleware, "/first")
    assert b"".join(never_closed) == b"ok"  # the server sends it, then skips close()
    for number in range(3):
        _, result = wsgi_call(middleware, f"/next/{number}")
        assert finish(result) == b"ok"
    never_closed.close()  # far too late: the transaction it would end is gone

    documents = catcher.wait_for(4)
    assert [d["path"] for d in documents] == ["/first", "/next/0", "/next/1", "/next/2"]
    stale = documents[0]["nodes_stack"][0]
    assert stale["end_time"] == 0.0  # ended as it was, its root still open
    for document in documents[1:]:
        [root] = document["nodes_stack"]
        assert shape(root) == func("root", func(SYNC_STEP))
        check_timings(root)
    assert len(catcher.documents) == 4
    assert z.get_transaction(threading.get_ident()) is None  # nothing left open
    assert not tracing._open_requests
    assert grew(before) == {"stale_transactions": 1}
    [record] = [r for r in caplog.records if r.name == "zelkagent.tracing"]
    assert record.levelname == "WARNING" and "never finished" in record.getMessage()


def test_a_middleware_inside_a_traced_request_adds_no_transaction(monkeypatch, z):
    catcher = DocumentCatcher(monkeypatch, z)

    def inner(env, start_response):
        sync_step("inner")
        start_response("204 No Content", [])
        return []

    async def asgi_inner(scope, receive, send):
        sync_step("asgi inner")
        await respond(send)

    wsgi = tracing.TracingMiddleware(tracing.TracingMiddleware(inner, "inner"), "outer")
    statuses, result = wsgi_call(wsgi)
    finish(result)
    asgi = tracing.AsgiTracingMiddleware(tracing.AsgiTracingMiddleware(asgi_inner, "inner"), "outer")
    asyncio.run(call_asgi(asgi, "/y"))

    documents = catcher.wait_for(2)
    assert [shape(d["nodes_stack"][0]) for d in documents] == [
        func("outer", func(SYNC_STEP)), func("outer", func(SYNC_STEP))]
    assert statuses == ["204 No Content"] and len(catcher.documents) == 2


def test_a_websocket_scope_passes_through_untraced(monkeypatch, z):
    catcher = DocumentCatcher(monkeypatch, z)
    seen = []

    async def app(scope, receive, send):
        seen.append((scope["type"], tracing._get_current()))

    asyncio.run(tracing.AsgiTracingMiddleware(app)({"type": "websocket"}, None, None))
    assert seen == [("websocket", None)] and catcher.documents == []


async def _speaks_lifespan(scope, receive, send):
    while True:
        message = await receive()
        if message["type"] == "lifespan.startup":
            await send({"type": "lifespan.startup.complete"})
        else:
            await send({"type": "lifespan.shutdown.complete"})
            return


async def _returns_at_once(scope, receive, send):
    return None


async def _refuses_other_scopes(scope, receive, send):
    assert scope["type"] == "http"


@pytest.mark.parametrize("app", [_speaks_lifespan, _returns_at_once, _refuses_other_scopes])
def test_lifespan_shutdown_flushes_the_output_before_the_server_is_told_it_is_done(
        monkeypatch, z, app):
    events = []
    monkeypatch.setattr(z, "flush", lambda timeout: events.append(("flush", timeout)) or 0)
    messages = iter([{"type": "lifespan.startup"}, {"type": "lifespan.shutdown"}])

    async def receive():
        return next(messages)

    async def send(message):
        events.append(message["type"])

    asyncio.run(tracing.AsgiTracingMiddleware(app)({"type": "lifespan"}, receive, send))
    assert events == ["lifespan.startup.complete", ("flush", 5.0), "lifespan.shutdown.complete"]


# --- synchronous calls on the loop's thread ------------------------------------------------------
# A synchronous @traced call made on the loop's thread holds the request's stack until it
# returns, and what it calls there takes the threaded path: these cases mix that with the
# flows that still go through the layer's picture.


@tracing.traced
def fails_inside(label):
    with tracing.cache_call("get", "in-process", label):
        sync_step(label)
        raise LookupError(label)


def raising_then_more():
    with pytest.raises(LookupError):
        fails_inside("boom")
    assert tracing._get_current() is tracing._get_current().request.root  # its context is back
    sync_with_block("after")


def thread_with_its_context():
    """A thread given the call's context, joined inside it: what it opens is held (the loop's
    thread pushes without the picture meanwhile) and written under the call's parent in the
    picture, with its own times."""
    @tracing.traced
    def hands_over():
        with tracing.cache_call("get", "in-process", "outside"):
            in_copied_context_on_a_thread(lambda: sync_with_block("thread"))

    hands_over()
    sync_step("after")


def coroutine_driven_inside():
    """Async code run to its end inside the call (no loop involved): held, then written under
    the call's parent."""
    @tracing.traced
    def drives():
        coroutine = async_step("driven", 0)
        with pytest.raises(StopIteration):
            coroutine.send(None)

    drives()


def task_created_inside():
    @tracing.traced
    def spawns():
        tasks.append(asyncio.ensure_future(async_step("spawned", 0)))

    tasks = []
    spawns()
    return tasks[0]


def local(outer, inner):
    return f"test_examples_asyncio.{outer}.<locals>.{inner}"


# What the application's coroutine runs, the root's children it must record, and the counts.
SYNC_SECTIONS = {
    "exception inside": (
        raising_then_more,
        [func("test_examples_asyncio.fails_inside", cache("boom", func(SYNC_STEP))),
         with_block("after")], {}),
    "a thread with its context, joined inside": (
        thread_with_its_context,
        [func(local("thread_with_its_context", "hands_over"), cache("outside")),
         func(SYNC_STEP), with_block("thread")], {}),
    "a coroutine driven inside": (
        coroutine_driven_inside,
        [func(local("coroutine_driven_inside", "drives")), func(ASYNC_STEP, func(SYNC_STEP))], {}),
    # The task runs once the call has returned, in its context: under the call's parent.
    "a task created inside, run after it": (
        task_created_inside,
        [func(local("task_created_inside", "spawns")), func(ASYNC_STEP, func(SYNC_STEP))], {}),
}


@pytest.mark.parametrize("case", SYNC_SECTIONS)
def test_synchronous_calls_on_the_loop_record_what_runs_inside_them(monkeypatch, z, case):
    catcher = DocumentCatcher(monkeypatch, z)
    run, children, counts = SYNC_SECTIONS[case]

    async def app(scope, receive, send):
        task = run()
        if task is not None:
            await task
        sync_with_block("last")  # the request's stack is its own again
        await respond(send)

    root, recorded = record_request(catcher, app)
    assert canonical(shape(root)) == canonical(func("root", *children, with_block("last")))
    assert recorded == counts


@tracing.traced
def waits_on_the_loop(entered, may_go_on, ends_inside):
    """Blocks the loop's thread (as a synchronous call may) while a pool thread works."""
    entered.set()
    assert may_go_on.wait(5)
    with tracing.cache_call("get", "in-process", "inside"):
        ends_inside()


WAITS = "test_examples_asyncio.waits_on_the_loop"


@pytest.mark.parametrize("ends", ["inside the call", "after it"])
def test_a_pool_thread_opening_a_node_while_a_synchronous_call_runs_is_held_then_written(
        monkeypatch, z, ends):
    catcher = DocumentCatcher(monkeypatch, z)
    in_call, opened, may_close, closed = (threading.Event() for _ in range(4))

    def worker():  # asyncio.to_thread hands it the request's context
        assert in_call.wait(5)
        with tracing.function_call("worker"):
            sync_step("worker")
            opened.set()
            assert may_close.wait(5)
        closed.set()

    def ends_inside():
        if ends == "inside the call":
            may_close.set()
            assert closed.wait(5)

    async def app(scope, receive, send):
        job = asyncio.ensure_future(asyncio.to_thread(worker))
        await asyncio.sleep(0)  # the job starts, with this context
        waits_on_the_loop(in_call, opened, ends_inside)
        may_close.set()
        await job
        sync_with_block("after")
        await respond(send)

    root, recorded = record_request(catcher, app)
    assert canonical(shape(root)) == canonical(func(
        "root", func(WAITS, cache("inside")), func("worker", func(SYNC_STEP)),
        with_block("after")))
    assert recorded == {}


def test_a_live_node_closed_by_a_pool_thread_while_a_synchronous_call_runs_under_it(
        monkeypatch, z):
    """The call pushes above that node without the picture: the node closes when it returns."""
    catcher = DocumentCatcher(monkeypatch, z)
    in_call, closed = threading.Event(), threading.Event()

    async def child():  # on the loop, in the pool thread's context: under "on a thread"
        waits_on_the_loop(in_call, closed, lambda: None)
        sync_step("late")  # its parent has closed by now: left out

    def opener(loop):
        block = tracing.function_call("on a thread")
        block.__enter__()  # pushed: the request's top is its parent, the root
        future = asyncio.run_coroutine_threadsafe(child(), loop)
        assert in_call.wait(5)
        block.__exit__(None, None, None)
        closed.set()
        return future

    async def app(scope, receive, send):
        future = await asyncio.to_thread(opener, asyncio.get_running_loop())
        await asyncio.wrap_future(future)
        sync_with_block("after")
        await respond(send)

    root, recorded = record_request(catcher, app)
    assert shape(root) == func(
        "root", func("on a thread", func(WAITS, cache("inside"))), with_block("after"))
    assert recorded == {"skipped_nodes": 1}


def test_a_thread_with_a_synchronous_calls_context_is_held_while_the_call_pushes(monkeypatch, z):
    """The thread's node opens before the call's block and ends after it: pushed at once, it
    would sit under the block's push and take its pop. Held, it is written under the call's
    parent (the thread found it in the context)."""
    catcher = DocumentCatcher(monkeypatch, z)
    opened, may_close = threading.Event(), threading.Event()

    def worker():
        with tracing.function_call("worker"):
            opened.set()
            assert may_close.wait(5)

    @tracing.traced
    def hands_over():
        context = contextvars.copy_context()
        thread = threading.Thread(target=context.run, args=(worker,))
        thread.start()
        assert opened.wait(5)
        with tracing.cache_call("get", "in-process", "inside"):
            pass
        may_close.set()
        thread.join()

    async def app(scope, receive, send):
        hands_over()
        await respond(send)

    before = counted()
    asyncio.run(call_asgi(tracing.AsgiTracingMiddleware(app, "root"), "/one"))
    [document] = catcher.wait_for(1)
    [root] = document["nodes_stack"]
    assert shape(root) == func("root", func(
        local("test_a_thread_with_a_synchronous_calls_context_is_held_while_the_call_pushes",
              "hands_over"), cache("inside")), func("worker"))
    check_timings(root)
    assert grew(before) == {}
