// The module's functions as rows of one table. A row names the function, its
// docstring and its parameters, and gives the native operation it calls; the
// operation's parameter types say how each argument is converted (below), and
// its result type how the answer goes back to Python. One template entry,
// `entry<Row>`, binds, converts and calls for every row, so that a function
// is one row and its operation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "init/binding.h"
#include "init/conversions.h"
#include "init/guarded.h"
#include "init/py_ref.h"

namespace zelk::init {

// The native types a parameter may declare, and so its conversion:
using Id = std::uint64_t;       // to_id: an int from 0 to 2**64-1
using Time = double;            // to_time: a float, or what converts to one
using Text = std::string_view;  // to_text: a str, seen through its UTF-8 form
using Port = std::uint16_t;     // to_port: an int from 0 to 65535
template <class T>
using Optional = std::optional<T>;  // omitted or None stays absent

ZELK_INLINE bool to_native(PyObject* value, Id& out) {
  return to_id(value, out);
}
ZELK_INLINE bool to_native(PyObject* value, Time& out) {
  return to_time(value, out);
}
ZELK_INLINE bool to_native(PyObject* value, Text& out) {
  return to_text(value, out);
}
inline bool to_native(PyObject* value, Port& out) {
  return to_port(value, out);
}
ZELK_INLINE bool to_native(PyObject* value, Optional<Text>& out) {
  return to_optional_text(value, out);
}
inline bool to_native(PyObject* value, Optional<Port>& out) {
  return to_optional_port(value, out);
}
inline bool to_native(PyObject* value, Optional<Time>& out) {
  return to_optional_time(value, out);
}

// The operation's result as the function returns it.
inline PyObject* to_python(bool value) noexcept {
  return from_bool(value);
}
inline PyObject* to_python(std::optional<Id> value) noexcept {
  return from_optional_id(value);
}
inline PyObject* to_python(Time value) noexcept {
  return from_time(value);
}
inline PyObject* to_python(PyObject* made) noexcept {
  return made;  // a new reference already, or null with the error set
}

namespace detail {

// The parameter types of an operation's call operator.
template <class Call>
struct OperationArguments;
template <class Closure, class Result, class... Natives>
struct OperationArguments<Result (Closure::*)(Natives...) const> {
  using type = std::tuple<Natives...>;
};

}  // namespace detail

// The operation is kept as the lambda itself, not as a function pointer, so
// that the entry calls it as inline code.
template <class Operation>
struct FunctionRow {
  using Arguments = typename detail::OperationArguments<decltype(&Operation::operator())>::type;
  static constexpr std::size_t kCount = std::tuple_size_v<Arguments>;

  const char* name;
  const char* doc;
  std::array<const char*, kCount> params;  // in the operation's order
  Operation operation;
};

template <class Operation, std::size_t N>
FunctionRow(const char*, const char*, const char* const (&)[N], Operation)
    -> FunctionRow<Operation>;

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The binding's constant view of a row: its parameter table, the
// interned-name slots and the name its TypeErrors give ("name_py()").
template <const auto& Row>
struct RowSignature {
  using R = std::remove_cvref_t<decltype(Row)>;
  static constexpr int kCount = static_cast<int>(R::kCount);
  static_assert(R::kCount >= 1 && kCount <= kMaxParams);

  static constexpr std::array<Param, R::kCount> kParams =
      []<std::size_t... I>(std::index_sequence<I...>) {
    static_assert(((Row.params[I] != nullptr) && ...), "a parameter has no name");
    return std::array<Param, R::kCount>{
        Param{Row.params[I], kIsOptional<std::tuple_element_t<I, typename R::Arguments>>}...};
  }
  (std::make_index_sequence<R::kCount>{});

  static constexpr std::string_view kName = Row.name;
  static constexpr std::string_view kSuffix = "_py()";
  static constexpr auto kDiagnostic = [] {
    std::array<char, kName.size() + kSuffix.size() + 1> text{};
    std::size_t at = 0;
    for (const char c : kName) text[at++] = c;
    for (const char c : kSuffix) text[at++] = c;
    return text;
  }();

  static inline PyObject* names[R::kCount] = {};
  static constexpr Signature kSignature{kDiagnostic.data(), kParams.data(), kCount, names};

  // The docstring handed to the interpreter: "name(id, path=None)\n--\n\n",
  // then the function's text. CPython keeps the first part as
  // __text_signature__, which inspect.signature reads, and shows the rest as
  // __doc__, so the text reads as it always has. An optional parameter shows
  // "=None" only when every one after it is optional too, as the stubs give
  // it: push_current_database's host and port have required ones after them.
  // PyPy's C API reads the signature the same way.
  template <class Put>
  static constexpr void write_doc(Put put) {
    std::size_t defaults_from = R::kCount;
    while (defaults_from > 0 && kParams[defaults_from - 1].optional) --defaults_from;
    const auto put_text = [&](std::string_view text) {
      for (const char c : text) put(c);
    };
    put_text(kName);
    put('(');
    for (std::size_t i = 0; i < R::kCount; ++i) {
      if (i > 0) put_text(", ");
      put_text(kParams[i].name);
      if (i >= defaults_from) put_text("=None");
    }
    put_text(")\n--\n\n");
    for (const char c : std::string_view(Row.doc)) put(c);
  }
  static constexpr std::size_t kDocSize = [] {
    std::size_t size = 0;
    write_doc([&](char) { ++size; });
    return size;
  }();
  static constexpr auto kDoc = [] {
    std::array<char, kDocSize + 1> text{};
    std::size_t at = 0;
    write_doc([&](char c) { text[at++] = c; });
    return text;
  }();
};

// The converted arguments of one call, each default-initialized rather than
// zeroed: its conversion writes it before the operation reads it, and an
// Optional starts absent. A std::tuple would value-initialize them all, and
// the compiler zeroes push_current_database's 136 bytes with a `rep stos`
// that costs more than the ten conversions.
template <std::size_t I, class Native>
struct NativeSlot {
  Native value;
};
template <class Indices, class... Native>
struct NativeValues;
template <std::size_t... I, class... Native>
struct NativeValues<std::index_sequence<I...>, Native...> : NativeSlot<I, Native>... {};

template <std::size_t I, class Native>
ZELK_INLINE Native& native(NativeSlot<I, Native>& slot) {
  return slot.value;
}

// Converts each bound argument by its native type, then calls the operation.
template <const auto& Row, std::size_t... I>
ZELK_INLINE PyObject* convert_and_call(std::index_sequence<I...>, PyObject* const* slots) {
  using Arguments = typename std::remove_cvref_t<decltype(Row)>::Arguments;
  NativeValues<std::index_sequence<I...>, std::tuple_element_t<I, Arguments>...> natives;
  // In parameter order: the first argument that fails sets the error.
  if (!(to_native(slots[I], native<I>(natives)) && ...)) return nullptr;
  return to_python(Row.operation(native<I>(natives)...));
}

}  // namespace detail

// The entry routine of a row's function: a vectorcall, so that a call by
// position hands over the caller's own array of arguments, with no tuple
// made and freed around it. Not noexcept: a thread CPython ends unwinds
// through it (guarded.h).
template <const auto& Row>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  using Bound = detail::RowSignature<Row>;
  using R = typename Bound::R;
  return guarded([&]() -> PyObject* {
    PyObject* slots[R::kCount];
    OwnedRef packed_args;  // what the slots borrow from when the call was not all by position
    OwnedRef packed_kwargs;
    if (!bind_arguments(Bound::kSignature, args, PyVectorcall_NARGS(static_cast<size_t>(nargsf)),
                        kwnames, slots, packed_args, packed_kwargs)) {
      return nullptr;
    }
    return detail::convert_and_call<Row>(std::make_index_sequence<R::kCount>{}, slots);
  });
}

// The module's function table, built from its rows.
template <const auto&... Rows>
struct FunctionTable {
  // Lives for the whole process: the function objects point into it.
  static inline PyMethodDef methods[] = {
      {Rows.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<Rows>)),
       METH_FASTCALL | METH_KEYWORDS, detail::RowSignature<Rows>::kDoc.data()}...};

  // Interns every row's parameter names. False with the interpreter's error set.
  static bool intern_all_names() {
    return (intern_names(detail::RowSignature<Rows>::kSignature) && ...);
  }
};

}  // namespace zelk::init
