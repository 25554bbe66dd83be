// The extension module: entry point, function table and the thin wrappers
// that bind and convert arguments before handing native values to the bodies.
#include <cstdio>
#include <exception>
#include <new>

#include "core/transaction_cache.h"
#include "init/binding.h"
#include "init/call_bodies.h"
#include "init/conversions.h"
#include "init/docstrings.h"
#include "init/py_ref.h"
#include "logging/configure.h"
#include "output/activate.h"
#include "output/exit_flush.h"
#include "output/output_queue.h"

namespace zelk::init {

namespace {

// No C++ exception may unwind through the interpreter's frames.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_SystemError, "zelkagent_core internal error: %s", error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "zelkagent_core internal error");
  }
  return nullptr;
}

// The parameter table is a constant, so that the positional fast path of
// bind_arguments folds each parameter's optional flag into straight code;
// only the interned names are filled in at start-up.
#define ZELK_SIGNATURE(var, diag, ...)                                         \
  constexpr Param var##_params[] = {__VA_ARGS__};                              \
  PyObject* var##_names[std::size(var##_params)] = {};                         \
  const Signature var {                                                        \
    diag, var##_params, static_cast<int>(std::size(var##_params)), var##_names \
  }

constexpr bool kRequired = false;
constexpr bool kOptional = true;

ZELK_SIGNATURE(kSetTransaction, "set_transaction_py()", {"id", kRequired},
               {"transaction", kRequired}, {"path", kOptional});
ZELK_SIGNATURE(kGetTransaction, "get_transaction_py()", {"id", kRequired});
ZELK_SIGNATURE(kGetTransactionStartTime, "get_transaction_start_time_py()", {"id", kRequired});
ZELK_SIGNATURE(kGetTransactionEndTime, "get_transaction_end_time_py()", {"id", kRequired});
ZELK_SIGNATURE(kPushCurrent, "push_current_py()", {"id", kRequired}, {"node_id", kRequired},
               {"start_time", kRequired}, {"func_name", kOptional});
ZELK_SIGNATURE(kPushCurrentExternal, "push_current_external_py()", {"id", kRequired},
               {"node_id", kRequired}, {"start_time", kRequired}, {"url", kRequired},
               {"library", kRequired}, {"method", kRequired});
ZELK_SIGNATURE(kPushCurrentDatabase, "push_current_database_py()", {"id", kRequired},
               {"node_id", kRequired}, {"start_time", kRequired}, {"database_product", kRequired},
               {"database_name", kRequired}, {"host", kOptional}, {"port", kOptional},
               {"operation", kRequired}, {"target", kRequired}, {"sql", kRequired});
ZELK_SIGNATURE(kPushCurrentCache, "push_current_cache_py()", {"id", kRequired},
               {"node_id", kRequired}, {"start_time", kRequired}, {"database_name", kRequired},
               {"host", kRequired}, {"port", kRequired}, {"operation", kRequired},
               {"database_product", kRequired});
ZELK_SIGNATURE(kPopCurrent, "pop_current_py()", {"id", kRequired}, {"node_id", kRequired},
               {"end_time", kRequired});
ZELK_SIGNATURE(kDropTransaction, "drop_transaction_py()", {"id", kRequired});
ZELK_SIGNATURE(kSetTransactionPath, "set_transaction_path_py()", {"id", kRequired},
               {"path", kRequired});
ZELK_SIGNATURE(kDumpTransaction, "dump_transaction_py()", {"id", kRequired});
ZELK_SIGNATURE(kActivate, "activate_py()", {"token", kRequired}, {"addr", kRequired});

#undef ZELK_SIGNATURE

const Signature* const kAllSignatures[] = {
    &kSetTransaction, &kGetTransaction,      &kGetTransactionStartTime, &kGetTransactionEndTime,
    &kPushCurrent,    &kPushCurrentExternal, &kPushCurrentDatabase,     &kPushCurrentCache,
    &kPopCurrent,     &kDropTransaction,     &kSetTransactionPath,      &kDumpTransaction,
    &kActivate,
};

core::TransactionCache& cache() {
  return core::transaction_cache();
}

// Functions of one `id` parameter share their binding.
template <class Body, class Convert>
PyObject* call_with_id(const Signature& sig, PyObject* args, PyObject* kwargs, Body body,
                       Convert convert) {
  return guarded([&]() -> PyObject* {
    PyObject* slot[1];
    std::uint64_t id = 0;
    if (!bind_arguments(sig, args, kwargs, slot) || !to_id(slot[0], id)) return nullptr;
    return convert(body(id));
  });
}

PyObject* set_transaction_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slot[3];
    std::uint64_t id = 0;
    std::string_view transaction;
    std::optional<std::string_view> path;
    if (!bind_arguments(kSetTransaction, args, kwargs, slot) || !to_id(slot[0], id) ||
        !to_text(slot[1], transaction) || !to_optional_text(slot[2], path)) {
      return nullptr;
    }
    return from_bool(cache().set_transaction(id, transaction, path));
  });
}

PyObject* get_transaction_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_with_id(
      kGetTransaction, args, kwargs, [](std::uint64_t id) { return cache().get_transaction(id); },
      from_optional_id);
}

PyObject* get_transaction_start_time_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_with_id(
      kGetTransactionStartTime, args, kwargs,
      [](std::uint64_t id) { return cache().get_transaction_start_time(id); }, from_time);
}

PyObject* get_transaction_end_time_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_with_id(
      kGetTransactionEndTime, args, kwargs,
      [](std::uint64_t id) { return cache().get_transaction_end_time(id); }, from_time);
}

PyObject* drop_transaction_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_with_id(kDropTransaction, args, kwargs, drop_transaction, from_bool);
}

PyObject* dump_transaction_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_with_id(kDumpTransaction, args, kwargs, dump_transaction,
                      [](PyObject* str) { return str; });
}

PyObject* set_transaction_path_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slot[2];
    std::uint64_t id = 0;
    std::string_view path;
    if (!bind_arguments(kSetTransactionPath, args, kwargs, slot) || !to_id(slot[0], id) ||
        !to_text(slot[1], path)) {
      return nullptr;
    }
    return from_bool(cache().set_transaction_path(id, path));
  });
}

PyObject* push_current_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slot[4];
    std::uint64_t id = 0, node_id = 0;
    double start_time = 0.0;
    core::FuncCall call;
    if (!bind_arguments(kPushCurrent, args, kwargs, slot) || !to_id(slot[0], id) ||
        !to_id(slot[1], node_id) || !to_time(slot[2], start_time) ||
        !to_optional_text(slot[3], call.func_name)) {
      return nullptr;
    }
    return from_bool(cache().push_current(id, node_id, start_time, call));
  });
}

PyObject* push_current_external_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slot[6];
    std::uint64_t id = 0, node_id = 0;
    double start_time = 0.0;
    std::string_view url, library, method;
    if (!bind_arguments(kPushCurrentExternal, args, kwargs, slot) || !to_id(slot[0], id) ||
        !to_id(slot[1], node_id) || !to_time(slot[2], start_time) || !to_text(slot[3], url) ||
        !to_text(slot[4], library) || !to_text(slot[5], method)) {
      return nullptr;
    }
    return from_bool(push_current_external(id, node_id, start_time, url, library, method));
  });
}

PyObject* push_current_database_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slot[10];
    std::uint64_t id = 0, node_id = 0;
    double start_time = 0.0;
    core::DatabaseCall call;
    if (!bind_arguments(kPushCurrentDatabase, args, kwargs, slot) || !to_id(slot[0], id) ||
        !to_id(slot[1], node_id) || !to_time(slot[2], start_time) ||
        !to_text(slot[3], call.database_product) || !to_text(slot[4], call.database_name) ||
        !to_optional_text(slot[5], call.host) || !to_optional_port(slot[6], call.port) ||
        !to_text(slot[7], call.operation) || !to_text(slot[8], call.target) ||
        !to_text(slot[9], call.sql)) {
      return nullptr;
    }
    return from_bool(cache().push_current_database(id, node_id, start_time, call));
  });
}

PyObject* push_current_cache_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slot[8];
    std::uint64_t id = 0, node_id = 0;
    double start_time = 0.0;
    core::CacheCall call;
    if (!bind_arguments(kPushCurrentCache, args, kwargs, slot) || !to_id(slot[0], id) ||
        !to_id(slot[1], node_id) || !to_time(slot[2], start_time) ||
        !to_text(slot[3], call.database_name) || !to_text(slot[4], call.host) ||
        !to_port(slot[5], call.port) || !to_text(slot[6], call.operation) ||
        !to_text(slot[7], call.database_product)) {
      return nullptr;
    }
    return from_bool(cache().push_current_cache(id, node_id, start_time, call));
  });
}

PyObject* pop_current_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slot[3];
    std::uint64_t id = 0, node_id = 0;
    double end_time = 0.0;
    if (!bind_arguments(kPopCurrent, args, kwargs, slot) || !to_id(slot[0], id) ||
        !to_id(slot[1], node_id) || !to_time(slot[2], end_time)) {
      return nullptr;
    }
    return from_optional_id(cache().pop_current(id, node_id, end_time));
  });
}

PyObject* activate_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slot[2];
    std::string_view token, addr;
    if (!bind_arguments(kActivate, args, kwargs, slot) || !to_text(slot[0], token) ||
        !to_text(slot[1], addr)) {
      return nullptr;
    }
    return from_bool(output::activate(std::string(token), std::string(addr)));
  });
}

template <PyObject* (*entry)(PyObject*, PyObject*, PyObject*)>
constexpr PyCFunction as_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

constexpr int kCallFlags = METH_VARARGS | METH_KEYWORDS;

// Lives for the whole process: the function objects point into it.
// NOLINTNEXTLINE(cert-err58-cpp): constant data; building it cannot throw
PyMethodDef kMethods[] = {
    {"set_transaction", as_method<set_transaction_py>(), kCallFlags, docs::kSetTransaction},
    {"get_transaction", as_method<get_transaction_py>(), kCallFlags, docs::kGetTransaction},
    {"get_transaction_start_time", as_method<get_transaction_start_time_py>(), kCallFlags,
     docs::kGetTransactionStartTime},
    {"get_transaction_end_time", as_method<get_transaction_end_time_py>(), kCallFlags,
     docs::kGetTransactionEndTime},
    {"push_current", as_method<push_current_py>(), kCallFlags, docs::kPushCurrent},
    {"push_current_external", as_method<push_current_external_py>(), kCallFlags,
     docs::kPushCurrentExternal},
    {"push_current_database", as_method<push_current_database_py>(), kCallFlags,
     docs::kPushCurrentDatabase},
    {"push_current_cache", as_method<push_current_cache_py>(), kCallFlags, docs::kPushCurrentCache},
    {"pop_current", as_method<pop_current_py>(), kCallFlags, docs::kPopCurrent},
    {"drop_transaction", as_method<drop_transaction_py>(), kCallFlags, docs::kDropTransaction},
    {"set_transaction_path", as_method<set_transaction_path_py>(), kCallFlags,
     docs::kSetTransactionPath},
    {"dump_transaction", as_method<dump_transaction_py>(), kCallFlags, docs::kDumpTransaction},
    {"activate", as_method<activate_py>(), kCallFlags, docs::kActivate},
};

// No state, no method list and no docstring: all are attached after creation.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr int kApiVersion = 1013;

// Start-up failures only happen when the interpreter is out of memory; the
// import then fails with the interpreter's error instead of ending the host.
PyObject* fail_start(const char* what) {
  (void)std::fprintf(stderr, "zelkagent_core: %s\n", what);
  return nullptr;
}

PyObject* create_module() {
  for (const Signature* sig : kAllSignatures) {
    if (!intern_names(*sig)) return nullptr;
  }
  module_def.m_name = "zelkagent_core";
  module_def.m_size = 0;
  OwnedRef module = OwnedRef::steal(PyModule_Create2(&module_def, kApiVersion));
  if (!module) return nullptr;

  OwnedRef doc = OwnedRef::steal(PyUnicode_FromString(docs::kModule));
  if (!doc || PyObject_SetAttrString(module.get(), "__doc__", doc.get()) < 0) {
    return fail_start("Failed to add doc for module");
  }

  logging::configure_logging();
  // Made now, on the importing thread, so that a fork() in another thread can
  // never catch them half made (their fork handlers are registered with them).
  logging::prepare_line_lock();
  (void)output::output_queue();
  // Connected output workers send what is queued when the interpreter exits.
  Py_AtExit(&output::flush_at_finalization);

  for (PyMethodDef& method : kMethods) {
    // No bound object and no owning module, so __module__ reads None.
    OwnedRef function = OwnedRef::steal(PyCFunction_NewEx(&method, nullptr, nullptr));
    if (!function) return fail_start("Python API called failed");
    if (PyObject_SetAttrString(module.get(), method.ml_name, function.get()) < 0) return nullptr;
  }
  return module.release();
}

}  // namespace

}  // namespace zelk::init

PyMODINIT_FUNC PyInit_zelkagent_core(void) {
  return zelk::init::guarded([] { return zelk::init::create_module(); });
}
