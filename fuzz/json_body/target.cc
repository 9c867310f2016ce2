// The JSON reader and the body binder. Beyond not crashing:
//  - a tree read, written and read again is the same tree (bytes that are not
//    UTF-8 aside, which come back as U+FFFD), and from there writing is a
//    fixed point;
//  - the reader stops at the first value: text followed by a NUL and any
//    bytes reads as the text alone, and a value followed by a blank and any
//    bytes reads as the value;
//  - binding the pruned tree of DecodeJsonBody gives the same record and the
//    same error as binding the whole tree, for the service's own requests and
//    for a record with every kind of field.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/action/api/internal/types/types.h"
#include "fuzz/check.h"
#include "platform/binding/bind.h"
#include "platform/json/escape.h"
#include "platform/json/reader.h"
#include "tests/platform/binding/dump.h"

namespace {

using platform::Error;
using platform::Result;
using platform::binding::Binder;
using platform::binding::Embedded;
using platform::binding::Field;
using platform::binding::RecordInfo;
using platform::json::Value;

struct Inner {
  std::string A;
  int64_t N = 0;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"Inner",
                                 {Field<&Inner::A>("A", {{"json", "a,optional"}}),
                                  Field<&Inner::N>("N", {{"json", "n,default=3"}})}};
    return info;
  }
};

struct Base {
  std::string Id;
  bool Flag = false;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"Base",
                                 {Field<&Base::Id>("Id", {{"json", "id"}}),
                                  Field<&Base::Flag>("Flag", {{"json", "flag,optional"}})}};
    return info;
  }
};

struct Everything {
  Base B;
  int32_t I = 0;
  double F = 0;
  uint8_t U = 0;
  std::string S;
  std::string Opt;
  std::string Dotted;
  std::vector<std::string> L;
  std::vector<Inner> Records;
  std::map<std::string, int64_t> M;
  std::optional<Inner> R;
  Value Any;
  std::string FromText;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "Everything",
        {Embedded<&Everything::B>("B"),
         Field<&Everything::I>("I", {{"json", "i,optional,range=[0:100]"}}),
         Field<&Everything::F>("F", {{"json", "f,optional"}}),
         Field<&Everything::U>("U", {{"json", "u,optional,string"}}),
         Field<&Everything::S>("S", {{"json", "s,optional,options=x|y"}}),
         Field<&Everything::Opt>("Opt", {{"json", "opt,optional=s"}}),
         Field<&Everything::Dotted>("Dotted", {{"json", "d.e,optional"}}),
         Field<&Everything::L>("L", {{"json", "l,optional"}}),
         Field<&Everything::Records>("Records", {{"json", "recs,optional"}}),
         Field<&Everything::M>("M", {{"json", "m,optional"}}),
         Field<&Everything::R>("R", {{"json", "r,optional"}}),
         Field<&Everything::Any>("Any", {{"json", "any,optional"}}),
         Field<&Everything::FromText>("FromText", {{"json", "t,optional"}})}};
    return info;
  }
};

bool AllUtf8(const Value& root) {
  std::vector<const Value*> pending{&root};
  auto valid = [](std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      size_t n = platform::json::ValidUtf8Length(s, i);
      if (n == 0) return false;
      i += n;
    }
    return true;
  };
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->is_string() && !valid(v->text())) return false;
    if (v->is_array()) {
      for (const Value& c : v->array()) pending.push_back(&c);
    }
    if (v->is_object()) {
      for (const auto& [k, c] : v->object()) {
        if (!valid(k)) return false;
        pending.push_back(&c);
      }
    }
  }
  return true;
}

std::string Outcome(const Result<Value>& r) {
  return r.ok() ? "value " + platform::json::Write(*r) : "error " + r.error().Text();
}

template <class T>
void SameBinding(std::string_view text, const Result<Value>& whole) {
  Result<Value> pruned = platform::binding::DecodeJsonBody(text, T::Describe());
  Result<Value> wrapped = platform::binding::DecodeJsonText(text);
  FUZZ_CHECK(pruned.ok() == whole.ok(), "pruned read disagrees on validity");
  if (!whole.ok()) {
    FUZZ_CHECK(pruned.error().Text() == wrapped.error().Text(), "pruned read gives another error");
    return;
  }
  T a;
  T b;
  Error ea = platform::binding::Bind(Binder::kJsonBody, *whole, a);
  Error eb = platform::binding::Bind(Binder::kJsonBody, *pruned, b);
  FUZZ_CHECK(ea.Text() == eb.Text(), "pruned bind gives another error");
  FUZZ_CHECK(platform::binding::testing::Dump(a) == platform::binding::testing::Dump(b),
             "pruned bind gives another record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Value> whole = platform::json::Parse(text);

  if (whole.ok()) {
    std::string written = platform::json::Write(*whole);
    Result<Value> again = platform::json::Parse(written);
    FUZZ_CHECK(again.ok(), "written tree does not read back");
    // Bytes that are not UTF-8 are written as U+FFFD; from then on the tree
    // and its text stay the same.
    std::string rewritten = platform::json::Write(*again);
    Result<Value> third = platform::json::Parse(rewritten);
    FUZZ_CHECK(third.ok() && *third == *again, "a written tree does not read back the same");
    FUZZ_CHECK(platform::json::Write(*third) == rewritten, "writing is not a fixed point");
    if (AllUtf8(*whole)) FUZZ_CHECK(*again == *whole, "written tree reads back different");

    for (std::string_view tail : {" ]", " {\"a\":", " x", " \"", " 1"}) {
      std::string longer = std::string(text) + std::string(tail) + std::string(text);
      FUZZ_CHECK(Outcome(platform::json::Parse(longer)) == Outcome(whole),
                 "bytes after the first value change it");
    }
  }
  std::string cut = std::string(text) + '\0' + std::string(text);
  FUZZ_CHECK(Outcome(platform::json::Parse(cut)) == Outcome(whole), "a NUL does not end the text");

  SameBinding<types::AddActionRequest>(text, whole);
  SameBinding<types::GetActionsRequest>(text, whole);
  SameBinding<Everything>(text, whole);
  return 0;
}
