// What compiling a record's binding once must keep: binding after the first
// allocates only for the values it stores, the first binding of a record may
// happen on many threads at once, errors the plan holds still wait for the
// binding that reaches their field, and each environment variable is read
// once per process, whichever record asks first.
//
// Its own binary: it replaces the global allocation functions to count them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/binding/bind.h"
#include "platform/json/reader.h"
#include "tests/platform/binding/dump.h"

namespace {

// Counts the allocations of the calling thread while `counting` is set.
thread_local bool counting = false;
thread_local long allocations = 0;

}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace platform::binding {
namespace {

using testing::Dump;

// ---- allocation ------------------------------------------------------------------

struct PlanBase {
  std::string Region;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "PlanBase", {Field<&PlanBase::Region>("Region", {{"json", "region,optional"}})}};
    return info;
  }
};

struct PlanNet {
  std::string Host;
  int64_t Port = 0;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"PlanNet",
                                 {Field<&PlanNet::Host>("Host", {{"json", "host"}}),
                                  Field<&PlanNet::Port>("Port", {{"json", "port,default=80"}})}};
    return info;
  }
};

// Every way a field finds its value that a request record uses: embedded
// members, plain and dotted keys, a nested record, defaults, a reference,
// options and ranges, and an absent optional record.
struct PlanWide {
  PlanBase Base;
  std::string Id;
  std::string Name;
  int32_t Count = 0;
  bool Flag = false;
  double Ratio = 0;
  Duration Wait{0};
  std::string Mode;
  std::string Deep;
  PlanNet Net;
  std::optional<int64_t> Ref;
  std::string Kind;
  std::optional<PlanNet> Spare;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "PlanWide",
        {Embedded<&PlanWide::Base>("Base"), Field<&PlanWide::Id>("Id", {{"json", "id"}}),
         Field<&PlanWide::Name>("Name", {{"json", "displayNameOfTheSubject,optional"}}),
         Field<&PlanWide::Count>("Count", {{"json", "count,range=[0:100]"}}),
         Field<&PlanWide::Flag>("Flag", {{"json", "flag,optional"}}),
         Field<&PlanWide::Ratio>("Ratio", {{"json", "ratioOfTheObjectToTheWhole,optional"}}),
         Field<&PlanWide::Wait>("Wait", {{"json", "wait,default=1.5s"}}),
         Field<&PlanWide::Mode>("Mode", {{"json", "mode,default=dev,options=dev|pro"}}),
         Field<&PlanWide::Deep>("Deep", {{"json", "networkSettingsOfTheNode.host,optional"}}),
         Field<&PlanWide::Net>("Net", {{"json", "networkSettingsOfTheNode"}}),
         Field<&PlanWide::Ref>("Ref", {{"json", "ref,optional"}}),
         Field<&PlanWide::Kind>("Kind", {{"json", "kind,optional=id"}}),
         Field<&PlanWide::Spare>("Spare", {{"json", "spare,optional"}})}};
    return info;
  }
};

// The text binders: canonical header keys, path and form values as text.
struct PlanText {
  std::string User;
  int64_t Page = 0;
  bool Verbose = false;
  std::string Id;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "PlanText",
        {Field<&PlanText::User>("User", {{"header", "x-authenticated-user-id"}}),
         Field<&PlanText::Page>("Page", {{"form", "page,default=1"}}),
         Field<&PlanText::Verbose>("Verbose", {{"form", "verboseAnswerWithDetails,optional"}}),
         Field<&PlanText::Id>("Id", {{"path", "id"}})}};
    return info;
  }
};

template <class T>
long AllocationsOfBind(Binder binder, const json::Value& root, std::string& dump) {
  T record;
  counting = true;
  allocations = 0;
  Error e = Bind(binder, root, record);
  counting = false;
  dump = e ? e.Text() : Dump(record);
  return allocations;
}

TEST(PlanTest, BindingAfterTheFirstAllocatesOnlyForValues) {
  // Every value here fits a string's own storage, so storing it allocates
  // nothing; the keys and full names are longer than that.
  struct Row {
    std::string name;
    Binder binder;
    std::string input;
    std::string want;
    long (*bind)(Binder, const json::Value&, std::string&);
  };
  const std::vector<Row> rows = {
      {"typed", Binder::kJsonBody,
       R"({"region":"eu","id":"a1","displayNameOfTheSubject":"n","count":7,"flag":true,)"
       R"("ratioOfTheObjectToTheWhole":0.5,"networkSettingsOfTheNode":{"host":"h","port":8080},"ref":3,"kind":"k","extra":[1,2]})",
       R"({Base:{Region:"eu"} Id:"a1" Name:"n" Count:7 Flag:true Ratio:0.5 Wait:1500000000ns )"
       R"(Mode:"dev" Deep:"h" Net:{Host:"h" Port:8080} Ref:&3 Kind:"k" Spare:nil})",
       &AllocationsOfBind<PlanWide>},
      {"configuration keys", Binder::kConfig,
       R"({"id":"a1","count":1,"networksettingsofthenode":{"host":"h"},"kind":"k"})",
       R"({Base:{Region:""} Id:"a1" Name:"" Count:1 Flag:false Ratio:0 Wait:1500000000ns )"
       R"(Mode:"dev" Deep:"h" Net:{Host:"h" Port:80} Ref:nil Kind:"k" Spare:nil})",
       &AllocationsOfBind<PlanWide>},
      {"header", Binder::kHeader, R"({"X-Authenticated-User-Id":"u7","Accept":"x"})",
       R"({User:"u7" Page:0 Verbose:false Id:""})", &AllocationsOfBind<PlanText>},
      {"form", Binder::kForm, R"({"verboseAnswerWithDetails":"TRUE","q":"x"})",
       R"({User:"" Page:1 Verbose:true Id:""})", &AllocationsOfBind<PlanText>},
      {"path", Binder::kPath, R"({"id":"42"})", R"({User:"" Page:0 Verbose:false Id:"42"})",
       &AllocationsOfBind<PlanText>},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<json::Value> root = json::Parse(r.input);
    ASSERT_TRUE(root.ok()) << root.error().Text();
    std::string first;
    r.bind(r.binder, *root, first);  // compiles the plans
    EXPECT_EQ(first, r.want);
    std::string again;
    EXPECT_EQ(r.bind(r.binder, *root, again), 0);
    EXPECT_EQ(again, r.want);
  }
}

// ---- the first binding on many threads ------------------------------------------

struct ColdInner {
  std::string A;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"ColdInner",
                                 {Field<&ColdInner::A>("A", {{"json", "a,default=x"}})}};
    return info;
  }
};

struct ColdBase {
  int64_t B = 0;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"ColdBase", {Field<&ColdBase::B>("B", {{"json", "b"}})}};
    return info;
  }
};

struct Cold {
  ColdBase Base;
  std::vector<ColdInner> Items;
  ColdInner One;
  std::string C;
  std::string Bad;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "Cold",
        {Embedded<&Cold::Base>("Base"), Field<&Cold::Items>("Items", {{"json", "items"}}),
         Field<&Cold::One>("One", {{"json", "one,optional"}}),
         Field<&Cold::C>("C", {{"json", "c,optional"}}),
         Field<&Cold::Bad>("Bad", {{"json", "bad,options"}})}};
    return info;
  }
};

TEST(PlanTest, FirstBindingOnManyThreadsAtOnce) {
  // None of these records was bound before: the threads race to compile
  // their plans, and every binding must see a whole one.
  Result<json::Value> root = json::Parse(R"({"b":5,"items":[{},{"a":"y"}],"one":{},"c":"z"})");
  ASSERT_TRUE(root.ok());
  const std::string want_error = R"(field "Bad" has wrong tag value "options")";
  const std::string want = R"({Base:{B:5} Items:[{A:"x"} {A:"y"}] One:{A:"x"} C:"z" Bad:""})";
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        Cold c;
        Error e = Bind(Binder::kJsonBody, *root, c);
        if (e.Text() != want_error || Dump(c) != want) failures[t].push_back(e.Text() + Dump(c));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(failures[t].empty()) << failures[t].front();
  }
}

// ---- errors that wait for their field ------------------------------------------

struct LateInner {
  std::string X;
  std::string Y;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"LateInner",
                                 {Field<&LateInner::X>("X", {{"json", "x,optional"}}),
                                  Field<&LateInner::Y>("Y", {{"json", "y,optional=a=b"}})}};
    return info;
  }
};

struct LateOuter {
  std::string First;
  std::optional<LateInner> Maybe;
  std::string Last;
  LateInner Must;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"LateOuter",
                                 {Field<&LateOuter::First>("First", {{"json", "first"}}),
                                  Field<&LateOuter::Maybe>("Maybe", {{"json", "maybe,optional"}}),
                                  Field<&LateOuter::Last>("Last", {{"json", "last"}}),
                                  Field<&LateOuter::Must>("Must", {{"json", "must"}})}};
    return info;
  }
};

TEST(PlanTest, PlannedErrorsWaitForTheirField) {
  // LateInner's second tag is malformed. Compiling the plans sees it at once;
  // binding must still report it only where the rules reach that field.
  struct Row {
    std::string name;
    std::string input;
    std::string want_error;
  };
  const std::vector<Row> rows = {
      {"an earlier error comes first", R"({"must":{"x":"1"}})", R"(field "first" is not set)"},
      {"an absent optional record does not reach it", R"({"first":"f","must":{"x":"1"}})",
       R"(field "last" is not set)"},
      {"a present one does", R"({"first":"f","maybe":{"x":"1"},"last":"l"})",
       R"(field "Y" has wrong optional)"},
      {"deciding whether an absent record is required reaches it", R"({"first":"f","last":"l"})",
       R"(field "Y" has wrong optional)"},
      {"so does binding a present one", R"({"first":"f","last":"l","must":{}})",
       R"(field "Y" has wrong optional)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<json::Value> root = json::Parse(r.input);
    ASSERT_TRUE(root.ok());
    LateOuter o;
    EXPECT_EQ(Bind(Binder::kJsonBody, *root, o).Text(), r.want_error);
  }
  // The path binder reads none of these tags and never fails on them.
  Result<json::Value> empty = json::Parse(R"({})");
  ASSERT_TRUE(empty.ok());
  LateOuter o;
  EXPECT_EQ(Bind(Binder::kPath, *empty, o).Text(), "");
}

// ---- environment -------------------------------------------------------------------

struct EnvFirst {
  std::string V;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "EnvFirst",
        {Field<&EnvFirst::V>("V", {{"json", "v,optional,env=ACTION_BINDING_P_SHARED"}})}};
    return info;
  }
};

struct EnvSecond {
  std::string W;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "EnvSecond",
        {Field<&EnvSecond::W>("W", {{"json", "w,optional,env=ACTION_BINDING_P_SHARED"}})}};
    return info;
  }
};

TEST(PlanTest, EachVariableIsReadOncePerProcess) {
  ::setenv("ACTION_BINDING_P_SHARED", "one", 1);
  Result<json::Value> root = json::Parse(R"({"v":"tree","w":"tree"})");
  ASSERT_TRUE(root.ok());
  EnvFirst first;
  ASSERT_FALSE(Bind(Binder::kJsonBody, *root, first));
  EXPECT_EQ(first.V, "one");
  // A record compiled later reads the value the process read first.
  ::setenv("ACTION_BINDING_P_SHARED", "two", 1);
  EnvSecond second;
  ASSERT_FALSE(Bind(Binder::kJsonBody, *root, second));
  EXPECT_EQ(second.W, "one");
}

}  // namespace
}  // namespace platform::binding
