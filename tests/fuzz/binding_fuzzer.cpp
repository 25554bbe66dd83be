// Calls the module's fourteen functions, through their real entry routines in
// an embedded interpreter, with random positional tuples and keyword
// dictionaries of random types and values: ints of any size, floats of any
// bits, texts with lone surrogates, subclasses, objects whose __index__,
// __float__ or __eq__ misbehave, keys that are not str. Every call must
// either return a value or fail with a Python exception of the expected
// kinds; crashes, sanitizer reports and leaks are found by the fuzzer itself.
#include <Python.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" PyObject* PyInit_zelkagent_core(void);

namespace {

void check(bool property, const char* what) {
  if (property) return;
  std::fprintf(stderr, "binding_fuzzer: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  std::abort();
}

// Owns one reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* object) : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

enum class Kind { Id, Time, Text, Port };

struct Function {
  const char* name;
  std::vector<std::pair<const char*, Kind>> params;
  PyObject* callable = nullptr;
};

// Parameter names and kinds, only to give the generator the right type often
// enough that calls get past the binding into the bodies.
std::vector<Function> g_functions = {
    {"set_transaction", {{"id", Kind::Id}, {"transaction", Kind::Text}, {"path", Kind::Text}}},
    {"get_transaction", {{"id", Kind::Id}}},
    {"set_transaction_path", {{"id", Kind::Id}, {"path", Kind::Text}}},
    {"dump_transaction", {{"id", Kind::Id}}},
    {"drop_transaction", {{"id", Kind::Id}}},
    {"get_transaction_start_time", {{"id", Kind::Id}}},
    {"get_transaction_end_time", {{"id", Kind::Id}}},
    {"push_current",
     {{"id", Kind::Id},
      {"node_id", Kind::Id},
      {"start_time", Kind::Time},
      {"func_name", Kind::Text}}},
    {"push_current_external",
     {{"id", Kind::Id},
      {"node_id", Kind::Id},
      {"start_time", Kind::Time},
      {"url", Kind::Text},
      {"library", Kind::Text},
      {"method", Kind::Text}}},
    {"push_current_database",
     {{"id", Kind::Id},
      {"node_id", Kind::Id},
      {"start_time", Kind::Time},
      {"database_product", Kind::Text},
      {"database_name", Kind::Text},
      {"host", Kind::Text},
      {"port", Kind::Port},
      {"operation", Kind::Text},
      {"target", Kind::Text},
      {"sql", Kind::Text}}},
    {"push_current_cache",
     {{"id", Kind::Id},
      {"node_id", Kind::Id},
      {"start_time", Kind::Time},
      {"database_name", Kind::Text},
      {"host", Kind::Text},
      {"port", Kind::Port},
      {"operation", Kind::Text},
      {"database_product", Kind::Text}}},
    {"pop_current", {{"id", Kind::Id}, {"node_id", Kind::Id}, {"end_time", Kind::Time}}},
    {"activate", {{"token", Kind::Text}, {"addr", Kind::Text}}},
    // No worker ever starts here, so it returns at once whatever the timeout.
    {"flush", {{"timeout", Kind::Time}}},
};

// Helpers in Python: subclasses and objects whose conversions misbehave.
constexpr const char* kHelpers = R"(
class Raised(Exception):
    pass

class IntSub(int):
    pass

class StrSub(str):
    pass

class FloatSub(float):
    pass

class Index:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

class Float:
    def __init__(self, value):
        self.value = value
    def __float__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

class BadKey(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        raise Raised("eq")
    def __str__(self):
        raise Raised("str")

class BadStr:
    def __str__(self):
        raise Raised("str")
    def __repr__(self):
        raise Raised("repr")
)";

PyObject* g_helpers = nullptr;  // the helpers' namespace
PyObject* g_allowed = nullptr;  // tuple of the exception types a call may raise

PyObject* helper(const char* name) {
  PyObject* object = PyDict_GetItemString(g_helpers, name);  // borrowed
  check(object != nullptr, name);
  return object;
}

Ref call_helper(const char* name, PyObject* argument) {
  return Ref(PyObject_CallOneArg(helper(name), argument));
}

Ref random_text(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {  // ASCII: the inline fast path
      std::string bytes = in.ConsumeRandomLengthString(32);
      for (char& c : bytes) c = static_cast<char>(c & 0x7F);
      return Ref(PyUnicode_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    }
    case 1: {  // any bytes; undecodable ones become lone surrogates
      std::string bytes = in.ConsumeRandomLengthString(32);
      return Ref(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                      "surrogateescape"));
    }
    default: {  // any code points, surrogates included
      std::vector<Py_UCS4> points(in.ConsumeIntegralInRange<std::size_t>(0, 16));
      for (Py_UCS4& point : points) point = in.ConsumeIntegralInRange<Py_UCS4>(0, 0x10FFFF);
      return Ref(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points.data(),
                                           static_cast<Py_ssize_t>(points.size())));
    }
  }
}

Ref random_int(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return Ref(PyLong_FromLongLong(in.ConsumeIntegralInRange<long long>(-2, 5)));
    case 1:
      return Ref(PyLong_FromUnsignedLongLong(in.ConsumeIntegral<std::uint64_t>()));
    case 2:
      return Ref(PyLong_FromLongLong(in.ConsumeIntegral<long long>()));
    default: {  // around the edges: 2**64, 2**60, 65536, ... and far beyond
      static const char* const kEdges[] = {"18446744073709551616",
                                           "18446744073709551615",
                                           "1152921504606846976",
                                           "1152921504606846975",
                                           "65535",
                                           "65536",
                                           "-1",
                                           "-18446744073709551616",
                                           "9223372036854775808",
                                           "1000000000000000000000000000000000000000"};
      const char* text = kEdges[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kEdges) - 1)];
      return Ref(PyLong_FromString(text, nullptr, 10));
    }
  }
}

Ref random_float(FuzzedDataProvider& in) {
  return Ref(PyFloat_FromDouble(std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>())));
}

Ref random_value(FuzzedDataProvider& in, int depth);

Ref random_exception(FuzzedDataProvider& in) {
  PyObject* type = in.ConsumeBool() ? helper("Raised") : PyExc_ValueError;
  return Ref(PyObject_CallNoArgs(type));
}

Ref random_container(FuzzedDataProvider& in, int depth) {
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  if (in.ConsumeBool()) {
    Ref list(PyList_New(0));
    for (std::size_t i = 0; i < n && list; ++i) {
      Ref value = random_value(in, depth + 1);
      if (!value || PyList_Append(list.get(), value.get()) < 0) return Ref();
    }
    return list;
  }
  Ref dict(PyDict_New());
  for (std::size_t i = 0; i < n && dict; ++i) {
    Ref key = random_int(in);
    Ref value = random_value(in, depth + 1);
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return Ref();
  }
  return dict;
}

Ref random_value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0:
      return Ref(Py_NewRef(Py_None));
    case 1:
      return Ref(PyBool_FromLong(in.ConsumeBool()));
    case 2:
      return random_int(in);
    case 3:
      return random_float(in);
    case 4:
      return random_text(in);
    case 5: {
      std::string bytes = in.ConsumeRandomLengthString(16);
      return Ref(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    }
    case 6: {
      Ref value = random_int(in);
      return value ? call_helper("IntSub", value.get()) : Ref();
    }
    case 7: {
      Ref value = random_text(in);
      return value ? call_helper("StrSub", value.get()) : Ref();
    }
    case 8: {
      Ref value = random_float(in);
      return value ? call_helper("FloatSub", value.get()) : Ref();
    }
    case 9: {  // __index__ giving an int, a non-int or raising
      Ref value = in.ConsumeBool() ? random_int(in)
                                   : (in.ConsumeBool() ? random_float(in) : random_exception(in));
      return value ? call_helper("Index", value.get()) : Ref();
    }
    case 10: {  // __float__ giving a float, a non-float or raising
      Ref value = in.ConsumeBool() ? random_float(in)
                                   : (in.ConsumeBool() ? random_int(in) : random_exception(in));
      return value ? call_helper("Float", value.get()) : Ref();
    }
    case 11:
      return Ref(PyObject_CallNoArgs(helper("BadStr")));
    case 12:
      if (depth < 2) return random_container(in, depth);
      return Ref(Py_NewRef(Py_None));
    default:
      return random_int(in);  // ids are ints: keep them common
  }
}

// A value of the parameter's own type, so the call usually binds.
Ref typed_value(FuzzedDataProvider& in, Kind kind) {
  switch (kind) {
    case Kind::Id:
      return Ref(PyLong_FromUnsignedLongLong(in.ConsumeIntegralInRange<std::uint64_t>(0, 3)));
    case Kind::Time:
      return random_float(in);
    case Kind::Text:
      return random_text(in);
    case Kind::Port:
      return Ref(PyLong_FromLong(in.ConsumeIntegralInRange<long>(-1, 65536)));
  }
  return Ref();
}

Ref random_argument(FuzzedDataProvider& in, const Function& function, std::size_t position,
                    float typed) {
  if (position < function.params.size() && in.ConsumeProbability<float>() < typed) {
    return typed_value(in, function.params[position].second);
  }
  return random_value(in, 0);
}

Ref random_key(FuzzedDataProvider& in, const Function& function, std::size_t& position) {
  position = in.ConsumeIntegralInRange<std::size_t>(0, function.params.size() - 1);
  const char* name = function.params[position].first;
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: {
      Ref text(PyUnicode_FromString(name));
      return text ? call_helper("StrSub", text.get()) : Ref();
    }
    case 1: {
      Ref text(PyUnicode_FromString(name));
      return text ? call_helper("BadKey", text.get()) : Ref();
    }
    case 2:
      position = function.params.size();  // no such parameter
      return random_text(in);
    case 3:
      position = function.params.size();
      return random_int(in);
    default:
      return Ref(PyUnicode_FromString(name));
  }
}

// `activate` must never start a worker here: its address would be looked up
// and connected to. Any str it could bind to `addr` is taken away first (a
// BadKey "addr" never binds: its __eq__ raises in the binder's lookup).
void disarm_activate(const Function& function, PyObject* args, PyObject* kwargs) {
  if (std::string_view(function.name) != "activate") return;
  if (PyTuple_GET_SIZE(args) > 1 && PyUnicode_Check(PyTuple_GET_ITEM(args, 1))) {
    PyObject* old = PyTuple_GET_ITEM(args, 1);
    PyTuple_SET_ITEM(args, 1, Py_NewRef(Py_None));
    Py_DECREF(old);
  }
  Ref items(PyDict_Items(kwargs));
  check(static_cast<bool>(items), "items");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "addr") == 0 &&
        PyUnicode_Check(PyTuple_GET_ITEM(item, 1))) {
      // The same key object: found by identity, its __eq__ is never asked.
      check(PyDict_SetItem(kwargs, key, Py_None) == 0, "disarm addr");
    }
  }
}

void call_once(FuzzedDataProvider& in) {
  const Function& function =
      g_functions[in.ConsumeIntegralInRange<std::size_t>(0, g_functions.size() - 1)];
  // Half the calls give every parameter by position, nearly all of the right
  // type, so that the long signatures get through to their bodies too.
  const bool well_formed = in.ConsumeBool();
  const float typed = well_formed ? 0.95f : 0.5f;
  const std::size_t positional =
      well_formed ? function.params.size() : in.ConsumeIntegralInRange<std::size_t>(0, 12);
  Ref args(PyTuple_New(static_cast<Py_ssize_t>(positional)));
  check(static_cast<bool>(args), "tuple");
  for (std::size_t i = 0; i < positional; ++i) {
    Ref value = random_argument(in, function, i, typed);
    if (!value) {  // a helper raised while the value was made: not the module's doing
      PyErr_Clear();
      value = Ref(Py_NewRef(Py_None));
    }
    PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), Py_NewRef(value.get()));
  }
  Ref kwargs(PyDict_New());
  check(static_cast<bool>(kwargs), "dict");
  const std::size_t keywords = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < keywords; ++i) {
    std::size_t position = 0;
    Ref key = random_key(in, function, position);
    Ref value = random_argument(in, function, position, typed);
    if (!key || !value || PyDict_SetItem(kwargs.get(), key.get(), value.get()) < 0) {
      PyErr_Clear();  // e.g. a BadKey meeting an equal hash
    }
  }
  disarm_activate(function, args.get(), kwargs.get());

  const bool with_keywords = PyDict_GET_SIZE(kwargs.get()) > 0 || in.ConsumeBool();
  Ref result(PyObject_Call(function.callable, args.get(), with_keywords ? kwargs.get() : nullptr));
  if (result) {
    check(!PyErr_Occurred(), "a result with an error set");
    return;
  }
  check(PyErr_Occurred() != nullptr, "NULL without an error set");
  check(PyErr_ExceptionMatches(g_allowed) != 0, "an exception of an unexpected type");
  PyErr_Clear();
}

// Ends the transactions the calls may have opened, so memory stays bounded.
void drop_all() {
  static PyObject* const drop = [] {
    for (const Function& function : g_functions) {
      if (std::string_view(function.name) == "drop_transaction") return function.callable;
    }
    check(false, "no drop_transaction");
    return static_cast<PyObject*>(nullptr);
  }();
  for (unsigned long id = 0; id <= 5; ++id) {
    Ref value(PyLong_FromUnsignedLong(id));
    Ref result(PyObject_CallOneArg(drop, value.get()));
    check(static_cast<bool>(result), "drop_transaction failed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every object through malloc, so AddressSanitizer sees them all.
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  check(!PyStatus_Exception(Py_PreInitialize(&preconfig)), "pre-initialize");
  check(PyImport_AppendInittab("zelkagent_core", PyInit_zelkagent_core) == 0, "inittab");

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  // The interpreter finds its standard library from its program's path.
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, ZELK_PYTHON_EXECUTABLE);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  check(!PyStatus_Exception(status), "initialize");

  Ref module(PyImport_ImportModule("zelkagent_core"));
  check(static_cast<bool>(module), "import zelkagent_core");
  for (Function& function : g_functions) {
    function.callable = PyObject_GetAttrString(module.get(), function.name);
    check(function.callable != nullptr, function.name);
  }
  g_helpers = PyDict_New();
  PyDict_SetItemString(g_helpers, "__builtins__", PyEval_GetBuiltins());
  Ref ran(PyRun_String(kHelpers, Py_file_input, g_helpers, g_helpers));
  check(static_cast<bool>(ran), "helpers");
  g_allowed = PyTuple_Pack(5, PyExc_TypeError, PyExc_OverflowError, PyExc_UnicodeEncodeError,
                           PyExc_ValueError, helper("Raised"));
  check(g_allowed != nullptr, "allowed");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  for (int calls = 0; calls < 16 && in.remaining_bytes() > 0; ++calls) call_once(in);
  drop_all();
  return 0;
}
