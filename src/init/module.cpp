// The extension module: entry point and the table of its functions. Each
// row gives a function's name, docstring and parameters and the native
// operation it calls (init/function_table.h binds and converts for it).
#include <cstdio>
#include <optional>
#include <string>

#include "core/store/transaction_cache.h"
#include "init/call_bodies.h"
#include "init/docstrings.h"
#include "init/function_table.h"
#include "init/gil_guarded.h"
#include "init/guarded.h"
#include "init/process_hooks.h"
#include "init/py_ref.h"
#include "logging/configure.h"
#include "output/queue/output_queue.h"

namespace zelk::init {

namespace {

// The rows reach the store through here, so in checked builds the GIL is verified on each such
// call. It returns a reference to the one process-wide store, not a copy.
core::TransactionCache& cache() {
  return gil_held_store();
}

// Names and lambda parameters pair up by position: "path" is third in both lists, so one list must
// not be reordered without the other. The lambda captures nothing, which lets the row be a
// constant and an argument of the FunctionTable template.
constexpr FunctionRow kSetTransaction{"set_transaction",
                                      docs::kSetTransaction,
                                      {"id", "transaction", "path"},
                                      [](Id id, Text transaction, Optional<Text> path) {
                                        return cache().set_transaction(id, transaction, path);
                                      }};

constexpr FunctionRow kGetTransaction{"get_transaction", docs::kGetTransaction, {"id"}, [](Id id) {
                                        return cache().get_transaction(id);
                                      }};

constexpr FunctionRow kGetTransactionStartTime{
    "get_transaction_start_time", docs::kGetTransactionStartTime, {"id"}, [](Id id) {
      return cache().get_transaction_start_time(id);
    }};

constexpr FunctionRow kGetTransactionEndTime{
    "get_transaction_end_time", docs::kGetTransactionEndTime, {"id"}, [](Id id) {
      return cache().get_transaction_end_time(id);
    }};

// id and node_id share the type Id, so swapping them in the lambda would still compile and would
// record the wrong node.
constexpr FunctionRow kPushCurrent{
    "push_current",
    docs::kPushCurrent,
    {"id", "node_id", "start_time", "func_name"},
    [](Id id, Id node_id, Time start_time, Optional<Text> func_name) {
      return cache().push_current(id, node_id, start_time, {.func_name = func_name});
    }};

// Calls the free function of the same name, not a store method as the other push rows do. The last
// three parameters are all Text, so only their order tells them apart.
constexpr FunctionRow kPushCurrentExternal{
    "push_current_external",
    docs::kPushCurrentExternal,
    {"id", "node_id", "start_time", "url", "library", "method"},
    [](Id id, Id node_id, Time start_time, Text url, Text library, Text method) {
      return push_current_external(id, node_id, start_time, url, library, method);
    }};

// Host and port may be absent here, while the cache row requires both. The designated initializers
// tie each value to its field by name, which guards the run of Text parameters against a silent
// mix-up.
constexpr FunctionRow kPushCurrentDatabase{
    "push_current_database",
    docs::kPushCurrentDatabase,
    {"id", "node_id", "start_time", "database_product", "database_name", "host", "port",
     "operation", "target", "sql"},
    [](Id id, Id node_id, Time start_time, Text database_product, Text database_name,
       Optional<Text> host, Optional<Port> port, Text operation, Text target, Text sql) {
      return cache().push_current_database(id, node_id, start_time,
                                           {.database_product = database_product,
                                            .database_name = database_name,
                                            .host = host,
                                            .port = port,
                                            .operation = operation,
                                            .target = target,
                                            .sql = sql});
    }};

// database_product comes last here but first among the descriptive parameters of
// push_current_database, so the two lists cannot be copied from one another.
constexpr FunctionRow kPushCurrentCache{
    "push_current_cache",
    docs::kPushCurrentCache,
    {"id", "node_id", "start_time", "database_name", "host", "port", "operation",
     "database_product"},
    [](Id id, Id node_id, Time start_time, Text database_name, Text host, Port port, Text operation,
       Text database_product) {
      return cache().push_current_cache(id, node_id, start_time,
                                        {.database_name = database_name,
                                         .host = host,
                                         .port = port,
                                         .operation = operation,
                                         .database_product = database_product});
    }};

constexpr FunctionRow kPopCurrent{
    "pop_current",
    docs::kPopCurrent,
    {"id", "node_id", "end_time"},
    [](Id id, Id node_id, Time end_time) { return cache().pop_current(id, node_id, end_time); }};

constexpr FunctionRow kDropTransaction{
    "drop_transaction", docs::kDropTransaction, {"id"}, [](Id id) { return drop_transaction(id); }};

// The path is required here, whereas set_transaction accepts a call without one.
constexpr FunctionRow kSetTransactionPath{
    "set_transaction_path", docs::kSetTransactionPath, {"id", "path"}, [](Id id, Text path) {
      return cache().set_transaction_path(id, path);
    }};

constexpr FunctionRow kDumpTransaction{
    "dump_transaction", docs::kDumpTransaction, {"id"}, [](Id id) { return dump_transaction(id); }};

// Importing the module registers just the fork steps and the finalization flush; the hooks for
// exit() and SIGTERM wait for this call.
constexpr FunctionRow kActivate{
    "activate", docs::kActivate, {"token", "addr"}, [](Text token, Text addr) {
      return activate(token, addr);
    }};

constexpr FunctionRow kFlush{
    "flush", docs::kFlush, {"timeout"}, [](Optional<Time> timeout) { return flush(timeout); }};

// In the order the module's attributes are made.
using Functions =
    FunctionTable<kSetTransaction, kGetTransaction, kGetTransactionStartTime,
                  kGetTransactionEndTime, kPushCurrent, kPushCurrentExternal, kPushCurrentDatabase,
                  kPushCurrentCache, kPopCurrent, kDropTransaction, kSetTransactionPath,
                  kDumpTransaction, kActivate, kFlush>;

// No state, no method list and no docstring: all are attached after creation.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr int kApiVersion = 1013;

// Start-up failures only happen when the interpreter is out of memory; the
// import then fails with the interpreter's error instead of ending the host.
PyObject* fail_start(const char* what) {
  (void)std::fprintf(stderr, "zelkagent_core: %s\n", what);
  // Sets no Python error itself: the C API call that failed has already set one, and null together
  // with that error makes the import fail.
  return nullptr;
}

PyObject* create_module() {
  if (!Functions::intern_all_names()) return nullptr;
  // The static initializer left the name null, so it must be filled in before PyModule_Create2
  // reads it. A size of zero, not a negative one, tells CPython that the module may be initialized
  // again, so the steps below must bear repeating.
  module_def.m_name = "zelkagent_core";
  module_def.m_size = 0;
  OwnedRef module = OwnedRef::steal(PyModule_Create2(&module_def, kApiVersion));
  if (!module) return nullptr;

  OwnedRef doc = OwnedRef::steal(PyUnicode_FromString(docs::kModule));
  // The null test must come first, because setting an attribute to null would ask for its
  // deletion. The module takes its own reference, and doc drops ours on return.
  if (!doc || PyObject_SetAttrString(module.get(), "__doc__", doc.get()) < 0) {
    return fail_start("Failed to add doc for module");
  }

  // Not undone if a later step fails. A second run finds the logger installed, logs an error and
  // carries on with the import.
  logging::configure_logging();
  // Made now, on the importing thread, so that a fork() in another thread can
  // never catch it half made.
  (void)output::output_queue();
  // Runs before any function is attached, so the fork steps are in place before Python code can
  // call into the module. A once_flag keeps a repeated run from registering them twice.
  install_process_hooks();

  // Taken by reference because the function object keeps the pointer to its PyMethodDef: a copy
  // local to the loop would leave it dangling.
  for (PyMethodDef& method : Functions::methods) {
    // No bound object and no owning module, so __module__ reads None.
    OwnedRef function = OwnedRef::steal(PyCFunction_NewEx(&method, nullptr, nullptr));
    if (!function) return fail_start("Python API called failed");
    if (PyObject_SetAttrString(module.get(), method.ml_name, function.get()) < 0) return nullptr;
  }
  // Gives our reference to the interpreter; with get() the destructor would drop it on the way
  // out. The early returns above rely on that same destructor to free a half-built module.
  return module.release();
}

}  // namespace

}  // namespace zelk::init

// The import system looks for PyInit_ followed by the module's name, so a rename must change this
// symbol and m_name together.
PyMODINIT_FUNC PyInit_zelkagent_core(void) {
  return zelk::init::guarded([] { return zelk::init::create_module(); });
}
