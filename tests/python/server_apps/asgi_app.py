"""An ASGI application as a deployment writes it: the layer's middleware and one activate at import.

Served by uvicorn, alone and as gunicorn's worker class, in the server tests.
The application itself speaks no lifespan protocol; the middleware answers it.
Each tree is the root, a traced coroutine and a block inside it that awaits.
"""
import asyncio
import os

from examples import tracing

tracing.activate(os.environ["ZELK_TOKEN"], os.environ["ZELK_COLLECTOR"])


@tracing.traced
async def _answer(path):
    with tracing.function_call("pause"):
        await asyncio.sleep(0.001)
    return path.encode("utf-8")


async def _serve(scope, receive, send):
    if scope["type"] != "http":
        return
    body = await _answer(scope["path"])
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain"),
                            (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


app = tracing.AsgiTracingMiddleware(_serve)
