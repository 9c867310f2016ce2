// The loader on its own: reading, the choice of reader, the JSON stage, key
// normalisation and the key conflict check, with small records of the test's
// own.
#include "platform/config/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/config/shape.h"
#include "tests/platform/config/temp_dir.h"

namespace platform::config {
namespace {

using binding::Embedded;
using binding::Field;
using binding::RecordInfo;
using testing::TempDir;

// The element record for both the Items list and the ByName map. Size is 0 in a fresh object and
// defaults to 1 in the tag, so a 1 after loading shows that the binder applied the default.
struct Item {
  std::string Name;
  int64_t Size = 0;
  static const RecordInfo& Describe() {
    // A function-local static is built once, on the first call, and lives until the program ends,
    // so references to it can be kept, as the conflict table does.
    static const RecordInfo info{"test.Item",
                                 {Field<&Item::Name>("Name", {{"json", "Name"}}),
                                  Field<&Item::Size>("Size", {{"json", "Size,default=1"}})}};
    return info;
  }
};

// Embedded in Doc and Clash, where its Host key is read at the level of the outer record. The
// default lets documents that set only Port load.
struct Base {
  std::string Host;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "test.Base", {Field<&Base::Host>("Host", {{"json", "Host,default=localhost"}})}};
    return info;
  }
};

// One record with the shapes the loader has to walk: an embedded record, a list of records, a map
// of records and a map of texts. Port alone has neither a default nor the optional mark, which is
// why the documents that must load all set it.
struct Doc {
  Base B;
  int64_t Port = 0;
  std::vector<Item> Items;
  std::map<std::string, Item> ByName;
  std::map<std::string, std::string> Headers;
  std::string Note;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "test.Doc",
        {Embedded<&Doc::B>("Base"), Field<&Doc::Port>("Port", {{"json", "Port"}}),
         Field<&Doc::Items>("Items", {{"json", "Items,optional"}}),
         Field<&Doc::ByName>("ByName", {{"json", "ByName,optional"}}),
         Field<&Doc::Headers>("Headers", {{"json", "Headers,optional"}}),
         Field<&Doc::Note>("Note", {{"json", "Note,optional"}})}};
    return info;
  }
};

TEST(LoadTest, ReadAndReaderErrors) {
  TempDir dir;
  const std::string& d = dir.path();
  // A directory with a known extension, so the error has to come from reading it and not from the
  // choice of reader.
  mkdir((d + "/folder.yaml").c_str(), 0755);
  dir.Write("plain.yaml", "Port: 1\n");
  // One byte over the limit, the smallest size that must be refused. Only the size matters, as the
  // blanks are never expected to reach the JSON reader.
  std::string big(kMaxFileBytes + 1, ' ');
  dir.Write("huge.json", big);

  struct Row {
    std::string name;
    std::string path;
    std::string want;
  };
  // Write returns the path of the file it made. The elements of a braced list are evaluated in
  // order, so noext already exists when the later row reaches it through folder.yaml/.. and that
  // path can be opened. The missing .ini file fails at the open, which shows that the extension is
  // judged only after a successful read.
  const std::vector<Row> rows = {
      {"missing file", d + "/none.yaml", "open " + d + "/none.yaml: no such file or directory"},
      {"missing file of an unknown type reports the read first", d + "/none.ini",
       "open " + d + "/none.ini: no such file or directory"},
      {"a directory", d + "/folder.yaml", "read " + d + "/folder.yaml: is a directory"},
      {"through a file", d + "/plain.yaml/x.yaml",
       "open " + d + "/plain.yaml/x.yaml: not a directory"},
      {"too large", d + "/huge.json",
       "read " + d + "/huge.json: file is larger than 16777216 bytes"},
      {"unknown extension", dir.Write("a.ini", "Port=1"),
       "unrecognized file type: " + d + "/a.ini"},
      {"no extension", dir.Write("noext", "Port: 1"), "unrecognized file type: " + d + "/noext"},
      {"dot only in a directory name", d + "/folder.yaml/../noext",
       "unrecognized file type: " + d + "/folder.yaml/../noext"},
      {"trailing dot", dir.Write("a.", "Port: 1"), "unrecognized file type: " + d + "/a."},
      {"extension before the real one", dir.Write("a.yaml.bak", "Port: 1"),
       "unrecognized file type: " + d + "/a.yaml.bak"},
  };
  for (const auto& row : rows) {
    Doc doc;
    // The whole message is compared, path included, as these texts are built from the path given
    // and a fixed reason.
    EXPECT_EQ(Load(row.path, doc).Text(), row.want) << row.name;
  }
}

TEST(LoadTest, UnreadableFile) {
  // The superuser can open a file whatever its mode, so the load would succeed and the test would
  // fail for no reason of the loader's.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  std::string p = dir.Write("secret.yaml", "Port: 1\n");
  chmod(p.c_str(), 0);
  Doc doc;
  EXPECT_EQ(Load(p, doc).Text(), "open " + p + ": permission denied");
}

// The JSON stage never echoes the file: its text is replaced by its length.
TEST(LoadTest, JsonStageWithholdsTheText) {
  TempDir dir;
  struct Row {
    std::string name;
    std::string file;
    std::string content;
    std::string want_prefix;  // up to and including "error: `"
    std::string want_reason;  // "" when only the prefix is fixed
  };
  // Cut off after a comma, so it is malformed, and 32 bytes long: 12 up to "Note", 8 for that key
  // with its colon and blank, and 12 for the value with its comma and blank.
  const std::string secret = "{\"Port\": 1, \"Note\": \"p4ssw0rd\", ";
  // The length is that of the JSON text handed to the last stage, not of the file. The YAML list
  // takes 15 bytes on disk but becomes ["p4ssw0rd","b"], which is 16, and the YAML scalar grows
  // from 9 bytes to 10 with its quotes. For a JSON file the two are the same.
  const std::vector<Row> rows = {
      {"malformed json", "a.json", secret, "string: `<32 bytes withheld>`, error: `", ""},
      {"empty json", "b.json", "", "string: `<0 bytes withheld>`, error: `", ""},
      {"only blanks", "c.json", "  \n", "string: `<3 bytes withheld>`, error: `", ""},
      {"json list root", "d.json", "[1, 2]", "string: `<6 bytes withheld>`, error: `",
       "cannot read array into an object at the top level"},
      {"json number root", "e.json", "5", "string: `<1 bytes withheld>`, error: `",
       "cannot read number into an object at the top level"},
      {"json text root", "f.json", "\"p4ssw0rd\"", "string: `<10 bytes withheld>`, error: `",
       "cannot read string into an object at the top level"},
      {"yaml list root", "g.yaml", "- p4ssw0rd\n- b\n", "string: `<16 bytes withheld>`, error: `",
       "cannot read array into an object at the top level"},
      {"yaml scalar root", "h.yaml", "p4ssw0rd\n", "string: `<10 bytes withheld>`, error: `",
       "cannot read string into an object at the top level"},
  };
  for (const auto& row : rows) {
    Doc doc;
    std::string got = Load(dir.Write(row.file, row.content), doc).Text();
    EXPECT_EQ(got.substr(0, row.want_prefix.size()), row.want_prefix) << row.name << ": " << got;
    // Guards the back() call below, which is undefined on an empty string.
    ASSERT_FALSE(got.empty()) << row.name;
    EXPECT_EQ(got.back(), '`') << row.name << ": " << got;
    if (!row.want_reason.empty()) {
      EXPECT_EQ(got, row.want_prefix + row.want_reason + "`") << row.name;
    } else {
      // The extra 1 is the closing backtick, so at least one character of reason must stand
      // between the prefix and it.
      EXPECT_GT(got.size(), row.want_prefix.size() + 1) << row.name << ": no reader message";
    }
    // Run for all rows, including those where only the prefix is fixed, because the reader's own
    // message could otherwise quote the input.
    EXPECT_EQ(got.find("p4ssw0rd"), std::string::npos) << row.name << ": " << got;
  }
}

TEST(LoadTest, DecodingErrorsAreClear) {
  TempDir dir;
  struct Row {
    std::string name;
    std::string file;
    std::string content;
    std::string want_part;
  };
  const std::vector<Row> rows = {
      {"nul byte in yaml", "a.yaml", std::string("Port: 1\0\n", 9),
       "yaml: control character 0x00 at line 1, column 8 is not allowed"},
      {"nul byte in toml", "a.toml", std::string("Port = 1\0\n", 10), "toml: "},
      {"broken yaml", "b.yaml", "Port: [1\n", "yaml-cpp: error at line"},
      {"broken toml", "b.toml", "Port = \n", "toml: "},
      {"ten megabytes of yaml broken at the end", "c.yaml",
       "a: 1\n#" + std::string(10 << 20, 'x') + "\nPort: [1\n", "yaml-cpp: error at line 4"},
  };
  for (const auto& row : rows) {
    Doc doc;
    std::string got = Load(dir.Write(row.file, row.content), doc).Text();
    EXPECT_NE(got.find(row.want_part), std::string::npos) << row.name << ": " << got;
  }
}

TEST(LoadTest, DocumentsLoad) {
  TempDir dir;
  struct Row {
    std::string name;
    std::string file;
    std::string content;
    std::function<void(const Doc&)> check;
  };
  // Each row brings its own check, run on the bound record. An ASSERT inside such a lambda leaves
  // only the lambda, so the later rows still run.
  const std::vector<Row> rows = {
      {"json with text after the closing brace", "a.json", "{\"Port\": 5} trailing {garbage",
       [](const Doc& d) { EXPECT_EQ(d.Port, 5); }},
      {"json with a nul byte after the value", "b.json", std::string("{\"Port\": 6}\0x", 13),
       [](const Doc& d) { EXPECT_EQ(d.Port, 6); }},
      {"keys in any case", "c.yaml", "pORT: 7\nhost: h\nitems: [{NAME: a}]\n",
       [](const Doc& d) {
         EXPECT_EQ(d.Port, 7);
         EXPECT_EQ(d.B.Host, "h");
         ASSERT_EQ(d.Items.size(), 1u);
         EXPECT_EQ(d.Items[0].Name, "a");
         // The document gives no size for this item, so the 1 comes from the default in the tag.
         EXPECT_EQ(d.Items[0].Size, 1);
       }},
      {"extension in upper case", "d.YAML", "Port: 8\n",
       [](const Doc& d) { EXPECT_EQ(d.Port, 8); }},
      {"yml", "e.Yml", "Port: 0x10\n", [](const Doc& d) { EXPECT_EQ(d.Port, 16); }},
      {"toml", "f.TOML", "Port = 9\n[[Items]]\nname = \"x\"\nsize = 3\n",
       [](const Doc& d) {
         EXPECT_EQ(d.Port, 9);
         ASSERT_EQ(d.Items.size(), 1u);
         EXPECT_EQ(d.Items[0].Size, 3);
       }},
      {"map values walked by their type, map keys kept", "g.yaml",
       "Port: 1\nbyname: {First: {name: nm, SIZE: 4}}\nheaders: {X-Key: v}\n",
       [](const Doc& d) {
         // Checked before at(), which throws on a missing key. "First" keeps its capital because
         // it is a map key, while name and SIZE inside it are matched to the fields of Item
         // whatever their case.
         ASSERT_EQ(d.ByName.count("First"), 1u);
         EXPECT_EQ(d.ByName.at("First").Name, "nm");
         EXPECT_EQ(d.ByName.at("First").Size, 4);
         // The same rule for a map of plain texts: headers is matched as a field, but X-Key is
         // data and must not be lowered.
         EXPECT_EQ(d.Headers.count("X-Key"), 1u);
       }},
      {"no environment expansion", "h.yaml", "Port: 1\nNote: ${HOME}$HOME\n",
       [](const Doc& d) { EXPECT_EQ(d.Note, "${HOME}$HOME"); }},
      {"ten megabytes of yaml load", "j.yaml",
       "Port: 12\nNote: '" + std::string(10 << 20, 'x') + "'\n",
       [](const Doc& d) {
         EXPECT_EQ(d.Port, 12);
         EXPECT_EQ(d.Note.size(), size_t{10 << 20});
       }},
      {"ten megabytes of json load", "i.json",
       "{\"Port\": 11, \"Padding\": \"" + std::string(10 << 20, 'x') + "\"}",
       [](const Doc& d) { EXPECT_EQ(d.Port, 11); }},
  };
  for (const auto& row : rows) {
    // A new record for each row, so a value bound by one document cannot satisfy the check of the
    // next.
    Doc doc;
    Error e = Load(dir.Write(row.file, row.content), doc);
    // An Error converts to true when it holds a failure, so false is the success case here.
    ASSERT_FALSE(e) << row.name << ": " << e.Text();
    row.check(doc);
  }
}

TEST(NormaliseKeysTest, RewritesOnlyKeysOfTheRecord) {
  struct Row {
    std::string name;
    json::Value in;
    json::Value want;
  };
  using V = json::Value;
  auto obj = [](V::Object o) { return V::MakeObject(std::move(o)); };
  // A key that matches a field regardless of case is rewritten in lower case, even though the tags
  // are written as Port or Items; a key without a match keeps its spelling, and so does what lies
  // under it. When a value does not have the shape its field calls for, the key is still rewritten
  // and the value is left as it is.
  const std::vector<Row> rows = {
      {"top level and embedded keys",
       obj({{"PORT", V::Number("1")}, {"HOST", V::String("h")}, {"Other", V::Null()}}),
       obj({{"port", V::Number("1")}, {"host", V::String("h")}, {"Other", V::Null()}})},
      {"list elements by the element record",
       obj({{"ITEMS", V::MakeArray({obj({{"NaMe", V::String("a")}, {"X", V::Null()}})})}}),
       obj({{"items", V::MakeArray({obj({{"name", V::String("a")}, {"X", V::Null()}})})}})},
      {"unmatched keys are not walked", obj({{"Unknown", obj({{"PORT", V::Number("1")}})}}),
       obj({{"Unknown", obj({{"PORT", V::Number("1")}})}})},
      {"map keys keep their case, values are walked",
       obj({{"BYNAME", obj({{"Key", obj({{"SIZE", V::Number("2")}})}})},
            {"Headers", obj({{"X-Key", V::String("v")}})}}),
       obj({{"byname", obj({{"Key", obj({{"size", V::Number("2")}})}})},
            {"headers", obj({{"X-Key", V::String("v")}})}})},
      {"a value of the wrong shape is left alone",
       obj({{"Items", V::String("[]")}, {"ByName", V::Number("3")}}),
       obj({{"items", V::String("[]")}, {"byname", V::Number("3")}})},
  };
  for (const auto& row : rows) {
    // NormaliseKeys changes the tree in place and the row is const, so it works on a copy.
    json::Value v = row.in;
    NormaliseKeys(v, Doc::Describe());
    EXPECT_TRUE(v == row.want) << row.name;
  }
}

// Host from the embedded Base and the own HOST both become host in lower case. That is a clash
// although the tags differ and sit in different records.
struct Clash {
  Base B;
  std::string Host;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "test.Clash",
        {Embedded<&Clash::B>("Base"), Field<&Clash::Host>("Host", {{"json", "HOST,optional"}})}};
    return info;
  }
};

// Has no clash among its own keys, so a conflict can be found only by going into the element type
// of the list.
struct DeepClash {
  std::vector<Clash> Inner;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"test.DeepClash",
                                 {Field<&DeepClash::Inner>("Inner", {{"json", "Inner"}})}};
    return info;
  }
};

// A and C clash as Name and name without any embedding, yet the message about anonymous fields is
// the same.
struct SameLevel {
  int64_t A = 0;
  int64_t B = 0;
  int64_t C = 0;
  static const RecordInfo& Describe() {
    static const RecordInfo info{
        "test.SameLevel",
        {Field<&SameLevel::A>("A", {{"json", "Name"}}), Field<&SameLevel::B>("B", {{"json", "-"}}),
         Field<&SameLevel::C>("C", {{"json", "name,optional"}})}};
    return info;
  }
};

// Both tags name the key a, but B carries it for form and not for json, so only one of them
// counts.
struct Skipped {
  int64_t A = 0;
  int64_t B = 0;
  static const RecordInfo& Describe() {
    static const RecordInfo info{"test.Skipped",
                                 {
                                     Field<&Skipped::A>("A", {{"json", "a"}}),
                                     Field<&Skipped::B>("B", {{"form", "a"}}),  // not a json key
                                 }};
    return info;
  }
};

TEST(CheckKeyConflictsTest, Shapes) {
  struct Row {
    std::string name;
    // A reference member, valid for the whole loop because Describe returns a static object.
    const RecordInfo& info;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"embedded member against a field", Clash::Describe(),
       "conflict key host, pay attention to anonymous fields"},
      {"inside list elements", DeepClash::Describe(),
       "conflict key host, pay attention to anonymous fields"},
      {"same level, differing case", SameLevel::Describe(),
       "conflict key name, pay attention to anonymous fields"},
      {"fields of other binders do not count", Skipped::Describe(), ""},
      {"no clash", Doc::Describe(), ""},
  };
  for (const auto& row : rows) {
    // Text() is empty when there is no error, so one comparison covers both the clashes and the
    // clean records.
    EXPECT_EQ(CheckKeyConflicts(row.info).Text(), row.want) << row.name;
  }
}

TEST(CheckKeyConflictsTest, LoadRefusesBeforeBinding) {
  TempDir dir;
  Clash c;
  EXPECT_EQ(Load(dir.Write("a.yaml", "Host: h\n"), c).Text(),
            "conflict key host, pay attention to anonymous fields");
  // The document itself is valid and supplies a value for host, so two empty members show that
  // nothing was bound. B.Host would be "h" or its default localhost if binding had started.
  EXPECT_EQ(c.Host, "");
  EXPECT_EQ(c.B.Host, "");
}

}  // namespace
}  // namespace platform::config
