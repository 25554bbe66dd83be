"""Helpers for the example-application tests: catching documents and reading their trees."""
import json
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


class DocumentCatcher:
    """Wraps zelkagent_core.drop_transaction to keep each document it queues."""

    def __init__(self, monkeypatch, core):
        self.documents = []
        self._changed = threading.Condition()
        real_drop = core.drop_transaction

        def drop(tid):
            text = core.dump_transaction(tid)
            dropped = real_drop(tid)
            if dropped:
                with self._changed:
                    self.documents.append(json.loads(text))
                    self._changed.notify_all()
            return dropped

        monkeypatch.setattr(core, "drop_transaction", drop)

    def wait_for(self, count, timeout=5.0):
        """The first `count` documents; the server drops a transaction after replying."""
        with self._changed:
            assert self._changed.wait_for(lambda: len(self.documents) >= count, timeout), (
                f"{len(self.documents)} documents, expected {count}")
            return list(self.documents[:count])


def shape(node):
    """A node as [kind, main detail, [children]] for comparing whole trees."""
    kind = node["type"]
    if kind == "Func":
        detail = node["func_name"].removeprefix("examples.app.")
    elif kind == "External":
        detail = f"{node['method']} {node['host']}:{node['port']}{node['path']} {node['library']}"
    elif kind == "Database":
        detail = f"{node['operation']} {node['target']} {node['database_product']}"
    else:
        detail = f"{node['operation']} {node['database_name']} {node['database_product']}"
    return [kind, detail, [shape(child) for child in node["childrens"]]]


def all_nodes(node):
    yield node
    for child in node["childrens"]:
        yield from all_nodes(child)


def check_timings(node):
    """A closed tree's timings hang together: children inside parents, exclusive = own time."""
    assert node["end_time"] >= node["start_time"]
    assert node["duration"] == node["end_time"] - node["start_time"]
    children = node["childrens"]
    own = node["duration"] - sum(child["duration"] for child in children)
    assert abs(node["exclusive"] - max(0.0, own)) < 1e-9
    for child in children:
        assert node["start_time"] <= child["start_time"] <= child["end_time"] <= node["end_time"]
        check_timings(child)
