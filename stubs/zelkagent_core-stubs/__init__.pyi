"""Native core of the zelkagent APM agent: call trees, JSON documents, TLS output."""

from typing import overload

# Every function accepts its parameters by position or by name. Ids are
# unsigned 64-bit integers, ports 0..65535, times floats in the caller's unit
# (the agent passes seconds). Functions raise TypeError or OverflowError only
# for arguments of the wrong type or range; outcomes are results.

def set_transaction(id: int, transaction: str, path: str | None = None) -> bool: ...
def get_transaction(id: int) -> int | None: ...
def get_transaction_start_time(id: int) -> float: ...
def get_transaction_end_time(id: int) -> float: ...
def push_current(id: int, node_id: int, start_time: float, func_name: str | None = None) -> bool: ...
def push_current_external(
    id: int, node_id: int, start_time: float, url: str, library: str, method: str
) -> bool: ...

# host and port are optional although required parameters follow them: given
# positionally they may be None, otherwise they may be left out when
# operation, target and sql are given by name.
@overload
def push_current_database(
    id: int,
    node_id: int,
    start_time: float,
    database_product: str,
    database_name: str,
    host: str | None,
    port: int | None,
    operation: str,
    target: str,
    sql: str,
) -> bool: ...
@overload
def push_current_database(
    id: int,
    node_id: int,
    start_time: float,
    database_product: str,
    database_name: str,
    *,
    host: str | None = None,
    port: int | None = None,
    operation: str,
    target: str,
    sql: str,
) -> bool: ...
def push_current_cache(
    id: int,
    node_id: int,
    start_time: float,
    database_name: str,
    host: str,
    port: int,
    operation: str,
    database_product: str,
) -> bool: ...
def pop_current(id: int, node_id: int, end_time: float) -> int | None: ...
def drop_transaction(id: int) -> bool: ...
def set_transaction_path(id: int, path: str) -> bool: ...
def dump_transaction(id: int) -> str: ...
def activate(token: str, addr: str) -> bool: ...
def flush(timeout: float | None = None) -> int: ...
