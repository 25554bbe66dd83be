"""The shop's SQLite database, every query traced as a database node."""

from __future__ import annotations

import sqlite3
import threading
from pathlib import Path
from typing import Any, Optional, Sequence

from .tracing import database_call

PRODUCT = "SQLite"

_SCHEMA = """
CREATE TABLE IF NOT EXISTS books (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    author TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS orders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    book_id INTEGER NOT NULL REFERENCES books(id),
    quantity INTEGER NOT NULL CHECK (quantity > 0)
);
"""

_BOOKS = [
    (1, "The Left Hand of Darkness", "Ursula K. Le Guin"),
    (2, "Dune", "Frank Herbert"),
    (3, "Solaris", "Stanisław Lem"),
]

Row = tuple[Any, ...]


class BookStore:
    """Books and orders in one SQLite file; one connection per serving thread."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self._local = threading.local()
        with sqlite3.connect(path) as conn:
            conn.executescript(_SCHEMA)
            conn.executemany("INSERT OR IGNORE INTO books VALUES (?, ?, ?)", _BOOKS)

    def _connection(self) -> sqlite3.Connection:
        conn: Optional[sqlite3.Connection] = getattr(self._local, "conn", None)
        if conn is None:
            conn = sqlite3.connect(self.path)
            self._local.conn = conn
        return conn

    def _run(self, operation: str, table: str, sql: str, params: Sequence[object] = ()) -> list[Row]:
        # The statement goes to the collector with its placeholders only; the
        # values stay here.
        with database_call(PRODUCT, str(self.path), operation, table, sql):
            conn = self._connection()
            with conn:
                return conn.execute(sql, params).fetchall()

    def all_books(self) -> list[Row]:
        return self._run("SELECT", "books", "SELECT id, title, author FROM books ORDER BY id")

    def book(self, book_id: int) -> Optional[Row]:
        rows = self._run(
            "SELECT", "books", "SELECT id, title, author FROM books WHERE id = ?", (book_id,)
        )
        return rows[0] if rows else None

    def add_order(self, book_id: int, quantity: int) -> int:
        self._run(
            "INSERT",
            "orders",
            "INSERT INTO orders (book_id, quantity) VALUES (?, ?)",
            (book_id, quantity),
        )
        rows = self._run(
            "SELECT", "orders", "SELECT id FROM orders WHERE rowid = last_insert_rowid()"
        )
        return int(rows[0][0])
