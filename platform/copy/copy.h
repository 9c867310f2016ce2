// Copy by field name between described records: API records (types), row
// records (model) and the action service's protocol messages.
//
// What "the same name" means: a field's copy name is its declared name with
// the first letter in upper case, compared exactly after that. API and row
// records are declared in upper camel case already (SubjectName), so for them
// the copy name is the declared name; protocol members are declared in lower
// camel case (subjectName, msgId), and their copy name is the name the
// contract exports for them (SubjectName, MsgId). So "subjectName" meets
// "SubjectName", while "Subjectname" or "subject_name" meet nothing.
//
// The rules, for each destination field that has a source field of the same
// copy name (a field on one side only is left alone):
//   1. Same type, or integers of different widths: assigned (converted as a
//      cast does: wider to narrower keeps the low bits).
//   2. Text into NullableText: valid with that text, also when it is empty.
//   3. NullableText into text: its text when valid; unchanged when not.
//   4. A list of texts into a list of texts, an optional list of texts or an
//      any-value field: the field holds the list. An empty source list is
//      taken as absent (the wire does not tell them apart) and changes nothing.
//   5. A record, or a present optional record, into a record or an optional
//      record: its members are copied by these rules; absent does nothing.
//   6. A list of records into a list of records: one new element per source
//      element, in order, appended to what the destination holds.
// The members of an embedded field count as members of the enclosing record
// (a member of the record itself wins over an embedded one of the same name).
// Nothing else is copied and nothing is reported: a pair of fields whose kinds
// fit none of the rules is skipped.
//
// Protocol messages have no record description of their own but a
// Fields(self, v) visitor; this header gives every such type one, built from
// the visitor, so messages take part like any described record. Members the
// visitor does not list (bookkeeping) take no part.
//
// Thread-safety: descriptions are built once and immutable; the pairings are
// built once under a lock and immutable after; Copy touches only its two
// arguments.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/binding/record.h"
#include "platform/sql/types.h"

namespace platform::copy {

namespace internal {
// A visitor that accepts every member, to detect the Fields(self, v) form.
struct ProbeVisitor {
  template <class M>
  void operator()(int, const char*, M&) {}
};

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<
    T, std::void_t<decltype(T::Fields(std::declval<T&>(), std::declval<ProbeVisitor&>()))>>
    : std::true_type {};

// The most members a message may have; a larger one stops at start-up.
inline constexpr size_t kMaxMessageFields = 48;

template <class M, size_t I>
void* MemberAt(void* record) {
  void* out = nullptr;
  size_t k = 0;
  auto v = [&](int, const char*, auto& member) {
    if (k++ == I) out = &member;
  };
  M::Fields(*static_cast<M*>(record), v);
  return out;
}

template <class M, size_t I>
const void* ConstMemberAt(const void* record) {
  const void* out = nullptr;
  size_t k = 0;
  auto v = [&](int, const char*, const auto& member) {
    if (k++ == I) out = &member;
  };
  M::Fields(*static_cast<const M*>(record), v);
  return out;
}

template <class M, size_t... I>
constexpr auto Getters(std::index_sequence<I...>) {
  return std::array<void* (*)(void*), sizeof...(I)>{&MemberAt<M, I>...};
}
template <class M, size_t... I>
constexpr auto ConstGetters(std::index_sequence<I...>) {
  return std::array<const void* (*)(const void*), sizeof...(I)>{&ConstMemberAt<M, I>...};
}

[[noreturn]] void TooManyMembers();

template <class M>
const binding::RecordInfo& MessageRecord() {
  static const binding::RecordInfo info = [] {
    constexpr auto getters = Getters<M>(std::make_index_sequence<kMaxMessageFields>());
    constexpr auto cgetters = ConstGetters<M>(std::make_index_sequence<kMaxMessageFields>());
    std::vector<binding::FieldInfo> fields;
    M probe{};
    auto v = [&](int, const char* name, auto& member) {
      using T = std::remove_cv_t<std::remove_reference_t<decltype(member)>>;
      const size_t i = fields.size();
      if (i >= kMaxMessageFields) TooManyMembers();
      binding::FieldInfo f;
      f.name = name;
      f.type = &binding::TypeOf<T>();
      f.get = getters[i];
      f.cget = cgetters[i];
      fields.push_back(std::move(f));
    };
    M::Fields(probe, v);
    return binding::RecordInfo("message", std::move(fields));
  }();
  return info;
}

const binding::RecordInfo& NullableTextRecord();
}  // namespace internal

// Copies src into dst by field name (rules above). The pairing of fields by
// name is worked out once per pair of descriptions and kept for the life of
// the process, keyed by the descriptions' addresses: descriptions are static
// (Describe(), TypeOf) and never freed, as everywhere else.
void Copy(const binding::RecordInfo& dst_info, void* dst, const binding::RecordInfo& src_info,
          const void* src);
// The same, moving texts, lists and values out of `src` instead of copying
// them; `src` is left valid with its moved members unspecified.
void Move(const binding::RecordInfo& dst_info, void* dst, const binding::RecordInfo& src_info,
          void* src);

namespace internal {
struct Plan;
// The cached pairing of two record descriptions.
const Plan& PlanFor(const binding::RecordInfo& dst, const binding::RecordInfo& src);
void Apply(const Plan& plan, void* dst, const void* src, bool move);
}  // namespace internal

// Copies src into dst by field name; a source given as an rvalue (a temporary
// or std::move) is moved from member by member.
template <class D, class S>
void Copy(D& dst, S&& src) {
  using Src = std::remove_cvref_t<S>;
  static_assert(std::is_class_v<D> && std::is_class_v<Src>, "Copy takes two records");
  static const internal::Plan& plan =
      internal::PlanFor(*binding::TypeOf<D>().record, *binding::TypeOf<Src>().record);
  constexpr bool kMove =
      !std::is_lvalue_reference_v<S> && !std::is_const_v<std::remove_reference_t<S>>;
  internal::Apply(plan, &dst, &src, kMove);
}

// The copy name of a declared field name (see the top of this header).
std::string CopyName(std::string_view declared);

}  // namespace platform::copy

namespace platform::binding {

// NullableText is described as a record of two fields (String, Valid); the
// copier knows this one description and applies rules 2 and 3 to it.
template <>
struct TypeOfImpl<platform::sql::NullableText> {
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      TypeInfo t{Kind::kRecord, "sql.NullString"};
      t.record = &copy::internal::NullableTextRecord();
      return t;
    }();
    return info;
  }
};

// Protocol messages: a record description built from their Fields visitor.
template <class T>
struct TypeOfImpl<T, std::enable_if_t<copy::internal::HasFields<T>::value>> {
  static const TypeInfo& Get() {
    static const TypeInfo info = [] {
      TypeInfo t{Kind::kRecord, "message"};
      t.record = &copy::internal::MessageRecord<T>();
      return t;
    }();
    return info;
  }
};

}  // namespace platform::binding
