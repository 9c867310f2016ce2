#include "platform/copy/copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/action/api/internal/types/types.h"
#include "cmd/action/rpc/action/messages.h"

namespace {

using platform::binding::Embedded;
using platform::binding::Field;
using platform::binding::RecordInfo;
using platform::copy::Copy;
using platform::sql::NullableText;

struct Inner {
  std::string Name;
  int32_t Count = 0;
  bool operator==(const Inner&) const = default;
  static const RecordInfo& Describe() {
    static const RecordInfo info("Inner",
                                 {Field<&Inner::Name>("Name"), Field<&Inner::Count>("Count")});
    return info;
  }
};

struct Src {
  std::string Text;
  int32_t Small = 0;
  uint64_t Wide = 0;
  bool Flag = false;
  NullableText Nullable;
  NullableText NullText;
  std::string ToNullable;
  std::vector<std::string> Texts;
  std::vector<std::string> TextsToAny;
  std::vector<std::string> TextsToOptional;
  std::optional<Inner> Ref;
  Inner Plain;
  std::vector<Inner> Items;
  double Number = 0;
  std::string OnlyHere;
  std::string Mismatch;
  std::string lowerName;
  bool operator==(const Src&) const = default;
  static const RecordInfo& Describe() {
    static const RecordInfo info(
        "Src", {Field<&Src::Text>("Text"), Field<&Src::Small>("Small"), Field<&Src::Wide>("Wide"),
                Field<&Src::Flag>("Flag"), Field<&Src::Nullable>("Nullable"),
                Field<&Src::NullText>("NullText"), Field<&Src::ToNullable>("ToNullable"),
                Field<&Src::Texts>("Texts"), Field<&Src::TextsToAny>("TextsToAny"),
                Field<&Src::TextsToOptional>("TextsToOptional"), Field<&Src::Ref>("Ref"),
                Field<&Src::Plain>("Plain"), Field<&Src::Items>("Items"),
                Field<&Src::Number>("Number"), Field<&Src::OnlyHere>("OnlyHere"),
                Field<&Src::Mismatch>("Mismatch"), Field<&Src::lowerName>("lowerName")});
    return info;
  }
};

struct Dst {
  std::string Text;
  int64_t Small = 0;
  int8_t Wide = 0;
  bool Flag = false;
  std::string Nullable = "before";
  std::string NullText = "kept";
  NullableText ToNullable;
  std::vector<std::string> Texts;
  platform::json::Value TextsToAny;
  std::optional<std::vector<std::string>> TextsToOptional;
  Inner Ref;
  std::optional<Inner> Plain;
  std::vector<Inner> Items;
  float Number = 0;      // float64 into float32: not one of the rules
  int32_t Mismatch = 7;  // text into an integer: not one of the rules
  std::string OnlyThere = "untouched";
  std::string LowerName;
  bool operator==(const Dst&) const = default;
  static const RecordInfo& Describe() {
    static const RecordInfo info(
        "Dst", {Field<&Dst::Text>("Text"), Field<&Dst::Small>("Small"), Field<&Dst::Wide>("Wide"),
                Field<&Dst::Flag>("Flag"), Field<&Dst::Nullable>("Nullable"),
                Field<&Dst::NullText>("NullText"), Field<&Dst::ToNullable>("ToNullable"),
                Field<&Dst::Texts>("Texts"), Field<&Dst::TextsToAny>("TextsToAny"),
                Field<&Dst::TextsToOptional>("TextsToOptional"), Field<&Dst::Ref>("Ref"),
                Field<&Dst::Plain>("Plain"), Field<&Dst::Items>("Items"),
                Field<&Dst::Number>("Number"), Field<&Dst::Mismatch>("Mismatch"),
                Field<&Dst::OnlyThere>("OnlyThere"), Field<&Dst::LowerName>("LowerName")});
    return info;
  }
};

Src Filled() {
  Src s;
  s.Text = "t";
  s.Small = -5;
  s.Wide = 0x1ff;
  s.Flag = true;
  s.Nullable = {"n", true};
  s.NullText = {"", false};
  s.ToNullable = "";
  s.Texts = {"a", "b"};
  s.TextsToAny = {"x"};
  s.TextsToOptional = {"y", "z"};
  s.Ref = Inner{"ref", 3};
  s.Plain = Inner{"plain", 4};
  s.Items = {Inner{"i1", 1}, Inner{"i2", 2}};
  s.Number = 1.5;
  s.OnlyHere = "gone";
  s.Mismatch = "12";
  s.lowerName = "lower";
  return s;
}

TEST(CopyRules, EachRuleOnOneField) {
  Dst d;
  d.Items = {Inner{"old", 9}};
  Copy(d, Filled());
  // Rule 1: same type assigned; integers of other widths converted as a cast.
  EXPECT_EQ(d.Text, "t");
  EXPECT_EQ(d.Flag, true);
  EXPECT_EQ(d.Small, -5);
  EXPECT_EQ(d.Wide, static_cast<int8_t>(0x1ff));
  // Rule 2: text into NullableText is valid, also when empty.
  EXPECT_EQ(d.ToNullable, (NullableText{"", true}));
  // Rule 3: valid NullableText gives its text; not valid leaves the field.
  EXPECT_EQ(d.Nullable, "n");
  EXPECT_EQ(d.NullText, "kept");
  // Rule 4: a list of texts into list, optional list and any value.
  EXPECT_EQ(d.Texts, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(d.TextsToOptional.has_value());
  EXPECT_EQ(*d.TextsToOptional, (std::vector<std::string>{"y", "z"}));
  ASSERT_TRUE(d.TextsToAny.is_array());
  ASSERT_EQ(d.TextsToAny.array().size(), 1u);
  EXPECT_EQ(d.TextsToAny.array()[0], platform::json::Value::String("x"));
  // Rule 5: present reference into a record; record into optional record.
  EXPECT_EQ(d.Ref.Name, "ref");
  EXPECT_EQ(d.Ref.Count, 3);
  ASSERT_TRUE(d.Plain.has_value());
  EXPECT_EQ(d.Plain->Name, "plain");
  // Rule 6: elements appended after what the destination held, in order.
  ASSERT_EQ(d.Items.size(), 3u);
  EXPECT_EQ(d.Items[0].Name, "old");
  EXPECT_EQ(d.Items[1].Name, "i1");
  EXPECT_EQ(d.Items[2].Count, 2);
  // Nothing else: no rule for these pairs; one-sided fields left alone.
  EXPECT_EQ(d.Number, 0.0f);
  EXPECT_EQ(d.Mismatch, 7);
  EXPECT_EQ(d.OnlyThere, "untouched");
  // A lower camel name meets its upper camel twin.
  EXPECT_EQ(d.LowerName, "lower");
}

TEST(CopyRules, AbsentAndEmptySourcesChangeNothing) {
  Src s;  // Ref absent, lists empty
  Dst d;
  d.Ref = Inner{"keep", 1};
  d.Texts = {"keep"};
  d.Items = {Inner{"keep", 1}};
  Copy(d, s);
  EXPECT_EQ(d.Ref.Name, "keep");
  EXPECT_EQ(d.Texts, std::vector<std::string>{"keep"});
  EXPECT_FALSE(d.TextsToOptional.has_value());
  EXPECT_TRUE(d.TextsToAny.is_null());
  ASSERT_EQ(d.Items.size(), 1u);
  EXPECT_EQ(d.Items[0].Name, "keep");
}

// A source given as an rvalue is moved from; the destination must come out
// as a copy would leave it, and a source given as an lvalue must be left
// as it was.
TEST(CopyRules, MovingGivesWhatCopyingGives) {
  // Long texts, so a moved text is a different buffer from a copied one.
  Src s = Filled();
  s.Text = std::string(100, 't');
  s.Nullable = {std::string(100, 'n'), true};
  s.ToNullable = std::string(100, 'v');
  s.Items.push_back(Inner{std::string(100, 'i'), 3});
  const Src before = s;

  Dst copied;
  copied.Items = {Inner{"old", 9}};
  Dst moved = copied;
  Copy(copied, s);
  EXPECT_EQ(s, before);
  Copy(moved, std::move(s));
  EXPECT_EQ(moved, copied);
  EXPECT_EQ(moved.Text, std::string(100, 't'));
  EXPECT_EQ(moved.Items.back().Name, std::string(100, 'i'));

  // Through the description-level entry points too.
  Src again = before;
  Dst by_info;
  platform::copy::Move(Dst::Describe(), &by_info, Src::Describe(), &again);
  Dst expect;
  Copy(expect, before);
  EXPECT_EQ(by_info, expect);
}

// The pairing of fields is kept per pair of types: many pairs used in turn
// from several threads (more than a thread keeps at hand) must each copy by
// their own pairing.
TEST(CopyRules, PairingsKeptPerPairOfTypes) {
  struct P {
    std::string A, B;
    bool operator==(const P&) const = default;
    static const RecordInfo& Describe() {
      static const RecordInfo info("P", {Field<&P::A>("A"), Field<&P::B>("B")});
      return info;
    }
  };
  struct Q {
    std::string B;
    NullableText A;
    std::string C;
    bool operator==(const Q&) const = default;
    static const RecordInfo& Describe() {
      static const RecordInfo info("Q", {Field<&Q::B>("B"), Field<&Q::A>("A"), Field<&Q::C>("C")});
      return info;
    }
  };
  const P p{"pa", "pb"};
  const Q q{"qb", NullableText{"qa", true}, "qc"};
  const Src src = Filled();
  std::atomic<int> wrong{0};
  auto round = [&] {
    P pp;
    Copy(pp, p);
    P pq;
    Copy(pq, q);
    Q qp;
    Copy(qp, p);
    Q qq;
    Copy(qq, q);
    Dst d;
    Copy(d, src);
    Inner in;
    Copy(in, src.Plain);
    if (!(pp == p) || !(pq == P{"qa", "qb"}) || !(qp == Q{"pb", NullableText{"pa", true}, ""}) ||
        !(qq == q) || d.Text != "t" || d.LowerName != "lower" || !(in == src.Plain)) {
      ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) round();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CopyNames, CaseMattersAfterTheFirstLetter) {
  struct A {
    std::string subjectname;
    static const RecordInfo& Describe() {
      static const RecordInfo info("A", {Field<&A::subjectname>("subjectname")});
      return info;
    }
  };
  struct B {
    std::string SubjectName = "unchanged";
    static const RecordInfo& Describe() {
      static const RecordInfo info("B", {Field<&B::SubjectName>("SubjectName")});
      return info;
    }
  };
  B b;
  Copy(b, A{"x"});
  EXPECT_EQ(b.SubjectName, "unchanged");
  EXPECT_EQ(platform::copy::CopyName("msgId"), "MsgId");
  EXPECT_EQ(platform::copy::CopyName("Id"), "Id");
  EXPECT_EQ(platform::copy::CopyName("_x"), "_x");
}

types::Action ApiAction() {
  return {"id1",   "sid",   "sname",    "sdesc", "stype",      "sact",   "oid",
          "oname", "odesc", "10.0.0.1", "/u",    "2024-01-01", "payload"};
}

TEST(CopyBetweenLayers, ApiRequestWithEmbeddedActionIntoMessage) {
  types::AddActionRequest req;
  req.action = ApiAction();
  actionclient::AddActionLogRequest msg;
  Copy(msg, req);
  EXPECT_EQ(msg.id, "id1");
  EXPECT_EQ(msg.subjectId, "sid");
  EXPECT_EQ(msg.subjectName, "sname");
  EXPECT_EQ(msg.subjectDescription, "sdesc");
  EXPECT_EQ(msg.subjectType, "stype");
  EXPECT_EQ(msg.subjectAction, "sact");
  EXPECT_EQ(msg.objectId, "oid");
  EXPECT_EQ(msg.objectName, "oname");
  EXPECT_EQ(msg.objectDescription, "odesc");
  EXPECT_EQ(msg.ip, "10.0.0.1");
  EXPECT_EQ(msg.requestUrl, "/u");
  EXPECT_EQ(msg.executeDate, "2024-01-01");
  EXPECT_EQ(msg.data, "payload");
}

TEST(CopyBetweenLayers, ByIpAnswerWidensTotalAndAppendsRows) {
  actionclient::GetActionLogByIpResponse resp;
  resp.total = 7;  // kept even when it differs from the rows
  actionclient::ActionModel m;
  m.id = "a";
  m.ip = "1.2.3.4";
  m.data = "d";
  resp.data = {m, m};
  types::GetActionsResponse out;
  Copy(out, resp);
  EXPECT_EQ(out.Total, 7);
  ASSERT_EQ(out.Data.size(), 2u);
  EXPECT_EQ(out.Data[1].Id, "a");
  EXPECT_EQ(out.Data[1].Ip, "1.2.3.4");
  EXPECT_EQ(out.Data[1].Data, "d");
}

TEST(CopyBetweenLayers, ConditionsAnswerPresentAbsentAndEmptyLists) {
  actionclient::GetActionsByConditionsResponse resp;
  resp.msg = "m";
  resp.code = 3;
  resp.msgId = "id";
  types::GetActionsByConditionsResponse absent;
  Copy(absent, resp);
  EXPECT_EQ(absent.Msg, "m");
  EXPECT_EQ(absent.Code, 3);
  EXPECT_EQ(absent.MsgId, "id");
  EXPECT_EQ(absent.Data.Total, 0);
  EXPECT_TRUE(absent.Data.Rows.is_null());
  EXPECT_FALSE(absent.Data.Columns.has_value());

  resp.data = actionclient::ActionInfo{2, {"r1", "r2"}, {}};
  types::GetActionsByConditionsResponse filled;
  Copy(filled, resp);
  EXPECT_EQ(filled.Data.Total, 2);
  ASSERT_TRUE(filled.Data.Rows.is_array());
  EXPECT_EQ(filled.Data.Rows.array().size(), 2u);
  EXPECT_FALSE(filled.Data.Columns.has_value());  // an empty list stays absent
}

}  // namespace
