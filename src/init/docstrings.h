// Docstrings of the module and its functions, exactly as Python shows them.
//
// The module's text is fixed word for word, callers may match on it: so it
// keeps its pointer to "zelkcore/src/logging", a folder that does not exist
// in this tree. The logger is src/logging; the README's "Logging" section
// describes it.
#pragma once

namespace zelk::init::docs {

// Constant texts that Python shows through help() and __doc__. A row of the function table carries
// a pointer to its text, and FunctionTable copies that pointer, not the characters, into a
// PyMethodDef, so the texts need static storage. Nothing compares the wording with the code: a
// changed parameter, default or result has to be carried over here by hand.
inline constexpr const char kModule[] =
    "Native core of the zelkagent APM agent, implemented in C++20 as a CPython extension.\n"
    "\n"
    "This module has the ability to configure the logging level\n"
    "To configure the logging, it is necessary to set the variable environment "
    "ZELKAGENT_LEVEL_LOG\n"
    "with a value from 0 to 3 before the application starts, if the environment variable is not "
    "set\n"
    "to the default value of 0 (see zelkcore/src/logging for more information)\n";

// Begins with a sentence, not with "name(...)" and the "--" line, so CPython derives no
// __text_signature__ from it.
inline constexpr const char kSetTransaction[] =
    "Set transaction\n"
    "\n"
    ":param int id: Transaction ID. ThreadID as usual.\n"
    ":param str transaction: Transaction name.\n"
    ":param str path: Path of transaction. URI without qs as usual.\n"
    ":return: the return code.\n"
    ":rtype: bool\n";

// None comes from an empty optional in from_optional_id. An id of 0 is a present value and comes
// back as the int 0, so callers should test for None, not for falsehood.
inline constexpr const char kGetTransaction[] =
    "Get transaction by id\n"
    "\n"
    ":param int id: Transaction ID. ThreadID as usual.\n"
    ":return: Return transaction_id or None if Transaction not availability.\n"
    ":rtype: int or None\n";

// from_time makes a float of whatever it gets and has no None form, so absence is told by the
// number 0.0.
inline constexpr const char kGetTransactionStartTime[] =
    "Get transaction start time\n"
    "\n"
    ":param int id: Transaction ID. ThreadID as usual.\n"
    ":return: Return timestamp when Transaction started. If Transaction not found or Transaction\n"
    "         has empty stack (transaction not activate) return 0.0\n"
    ":rtype: float\n";

inline constexpr const char kGetTransactionEndTime[] =
    "Get transaction end time\n"
    "\n"
    ":param int id: Transaction ID. ThreadID as usual.\n"
    ":return: Return timestamp when Transaction ended. If Transaction not found or Transaction\n"
    "         has empty stack (transaction not activate) return 0.0\n"
    ":rtype: float\n";

// An omitted or None func_name is bound as a null slot and stays absent, while "" arrives as a
// present, empty text. An int start_time is accepted too: 5 is read as 5.0.
inline constexpr const char kPushCurrent[] =
    "Push trace node to current transaction\n"
    "\n"
    ":param int id: Transaction ID. ThreadID as usual.\n"
    ":param int node_id: ID of TransactionNode. Object.__id__ as usual.\n"
    ":param float start_time: Timestamp when TransactionNode is activated\n"
    ":param func_name: Function name if exists\n"
    ":type func_name: str or None\n"
    ":return: the return code.\n"
    ":rtype: bool\n";

// The URL is decomposed before the cache is touched, so one that cannot be parsed gives False and
// pushes no node.
inline constexpr const char kPushCurrentExternal[] =
    "Push external trace node to current transaction\n"
    "\n"
    ":param int id: Transaction ID. ThreadID as usual.\n"
    ":param int node_id: ID of TransactionNode. Object.__id__ as usual.\n"
    ":param float start_time: Timestamp when TransactionNode is activated\n"
    ":param str url: Full URL that was used to request an external service.\n"
    ":param str library: Name of library\n"
    ":param str method: Method that was used to request an external service\n"
    ":return: the return code.\n"
    ":rtype: bool\n";

// Ten parameters, exactly kMaxParams: an eleventh stops the build at RowSignature's static_assert
// until that limit is raised. Port 65535 converts, 65536 raises OverflowError.
inline constexpr const char kPushCurrentDatabase[] =
    "Push database trace node to current transaction\n"
    "\n"
    ":param int id: Transaction ID. ThreadID as usual.\n"
    ":param int node_id: ID of TransactionNode. Object.__id__ as usual.\n"
    ":param float start_time: Timestamp when TransactionNode is activated\n"
    ":param str database_product: Name of database product\n"
    ":param str database_name: Name of database name or database file path\n"
    ":param str host: Host of database instanse\n"
    ":param int port: Port of database instanse\n"
    ":param str operation: SQL Operation\n"
    ":param str target: Target table/view\n"
    ":param str sql: Obfuscated sql\n";

// The port is read through the index protocol, so a str such as "80" raises TypeError instead of
// being parsed.
inline constexpr const char kPushCurrentCache[] =
    "Push cache trace node to current transaction\n"
    "\n"
    ":param int id: Transaction ID. ThreadID as usual.\n"
    ":param int node_id: ID of TransactionNode. Object.__id__ as usual.\n"
    ":param float start_time: Timestamp when TransactionNode is activated\n"
    ":param str database_product: Name of database product\n"
    ":param str database_name: Name of database name.\n"
    ":param str host: Host of cache instanse\n"
    ":param int port: Port of cache instanse\n";

// Siblings closed in a row under one parent get the same int object, each time with a new
// reference; a None in between leaves that cached int in place.
inline constexpr const char kPopCurrent[] =
    "Pop TraceNode from TraceStack. Call when TransactionNode is closed.\n"
    "\n"
    ":param int id: Transaction ID. ThreadID as usual.\n"
    ":param int node_id: ID of TransactionNode. Object.__id__ as usual.\n"
    ":param float end_time: Timestamp when TransactionNode is closed.\n"
    ":return: Return ID of Parent TransactionNode. If current TransactionNode not found return "
    "None\n"
    ":rtype: int or None\n";

// True means the transaction was found and queued, not delivered: the output worker writes its
// document later. False means that no transaction was found, and nothing is queued.
inline constexpr const char kDropTransaction[] =
    "Drop transaction from transaction cache\n"
    "\n"
    ":param int id: Transaction ID. ThreadID as usual.\n"
    ":return: the return code.\n"
    ":rtype: bool\n";

// Unusable arguments raise instead of returning False: a path with a lone surrogate gives
// UnicodeEncodeError before the operation runs.
inline constexpr const char kSetTransactionPath[] =
    "Set transaction path\n"
    "\n"
    ":param int id: Transaction ID. ThreadID as usual.\n"
    ":param str path: Path for Transaction. URI or handler name as usual.\n"
    ":return: the return code.\n"
    ":rtype: bool\n";

// The empty string is what JsonStr::take returns when nothing was written, so a caller must check
// for it before parsing the result as JSON.
inline constexpr const char kDumpTransaction[] =
    "Dump transaction into JSON string\n"
    "\n"
    ":param int id: Transaction ID. ThreadID as usual.\n"
    ":return: The JSON string . If Transaction not found return empty string\n"
    ":rtype: str\n";

// Both strings are copied before the output gets them, so the Python arguments need not outlive
// the call. The interpreter's exit callback is installed only after a start that returned True.
inline constexpr const char kActivate[] =
    "Activate output transport to ZELKCollector\n"
    "\n"
    ":param str token: Secret token for auth on ZELKCollector.\n"
    ":param str addr: Address with format host:port for connect to ZELKCollector instance .\n"
    ":return: the return code.\n"
    ":rtype: bool\n";

// The default stated here mirrors output::kExitFlushTime, which None selects as well. A timeout of
// 0.5 becomes 500,000,000 ns; -2 and NaN become 0. Larger values are cut to 1e9 seconds, which
// still fits a 64-bit nanosecond count.
inline constexpr const char kFlush[] =
    "Send what is queued to ZELKCollector now, and wait for it\n"
    "\n"
    "Wakes the output workers, then waits, without holding the interpreter lock,\n"
    "until every queued document has been answered by the collector, no worker\n"
    "can deliver (none activated, or all waiting out an unreachable collector),\n"
    "or the timeout passes. Documents left are counted in a WARN line.\n"
    "\n"
    ":param float timeout: Seconds to wait at most (default 5.0; 0 or less: none).\n"
    ":return: the number of documents still undelivered.\n"
    ":rtype: int\n";

}  // namespace zelk::init::docs
