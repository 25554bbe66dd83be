"""The example shop as a gunicorn application: `wsgi:application`.

Each worker process opens the shop's SQLite file (made beforehand by the
test) and asks the pricing service the test runs.
"""
import os
from pathlib import Path

from examples.server import build_shop
from examples.tracing import TracingMiddleware

application = TracingMiddleware(
    build_shop(Path(os.environ["ZELK_SHOP_DATA"]), os.environ["ZELK_SHOP_PRICING"]))
