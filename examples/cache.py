"""A small in-process cache with expiry, every operation traced as a cache node."""

from __future__ import annotations

import threading
import time
from typing import Generic, Optional, TypeVar

from .tracing import cache_call

V = TypeVar("V")

PRODUCT = "in-process"


class TtlCache(Generic[V]):
    """Keys expire `ttl` seconds after they were set."""

    def __init__(self, name: str, ttl: float) -> None:
        self.name = name
        self._ttl = ttl
        self._lock = threading.Lock()
        self._entries: dict[str, tuple[float, V]] = {}

    def get(self, key: str) -> Optional[V]:
        with cache_call("get", PRODUCT, self.name), self._lock:
            entry = self._entries.get(key)
            if entry is None:
                return None
            expires, value = entry
            if expires <= time.monotonic():
                del self._entries[key]
                return None
            return value

    def set(self, key: str, value: V) -> None:
        with cache_call("set", PRODUCT, self.name), self._lock:
            self._entries[key] = (time.monotonic() + self._ttl, value)
