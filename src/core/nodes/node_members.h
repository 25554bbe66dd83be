// Describes a node record's own members once, for everything that walks them:
// the document writer, the size estimate and the pool.
//
// A record lists its members as `Member<"name", &Record::field>` entries in
// document order. The member's C++ type says how it is written: a NodeText is
// a JSON string, a std::uint16_t a decimal number. Each consumer handles
// every type, so a member of a new type fails to compile until each does.
#pragma once

#include <cstddef>

namespace zelk::core {

// A member's key as the document writes it before the value: `,"name":`.
template <std::size_t N>
struct MemberKey {
  // NOLINTNEXTLINE(google-explicit-constructor): built from the literal in a Member entry
  consteval MemberKey(const char (&name)[N]) noexcept {
    text[0] = ',';
    text[1] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) text[2 + i] = name[i];
    text[N + 1] = '"';
    text[N + 2] = ':';
  }
  char text[N + 4]{};  // with a terminating NUL, as a literal has
};

// One member of a record: its key and where its value lives.
template <MemberKey Key, auto Field>
struct Member {
  static constexpr const auto& key = Key.text;
  template <class Record>
  static const auto& of(const Record& record) noexcept {
    return record.*Field;
  }
};

template <class... Members>
struct MemberList {};

// The members of `First`, then those of `Second`.
template <class First, class Second>
struct JoinedMembers;
template <class... A, class... B>
struct JoinedMembers<MemberList<A...>, MemberList<B...>> {
  using type = MemberList<A..., B...>;
};

// Calls visit(key, value) for each member of `record`, in document order;
// `key` is the `,"name":` literal, its length part of its type.
template <class Record, class Visit>
inline void for_each_member(const Record& record, Visit&& visit) {
  [&]<class... Members>(MemberList<Members...>) {
    (visit(Members::key, Members::of(record)), ...);
  }(typename Record::Members{});
}

}  // namespace zelk::core
