/*
 * Checks the log core by the bytes that come out of it: which records a level lets through, to
 * which stream, in what form, and what rate limits, a failed set-up and slow readers do to them.
 * The CoreTest cases build a LogCore on options that point at capture files or a pipe and at a
 * hand-set clock, so whole lines can be compared. The pipe tests end in one order: let the writers
 * finish, close or destroy the core, close the write end, join the reader, and only then look at
 * what it received. The ProcessLogger tests go through the process-wide functions instead, with
 * standard output swapped for a file or the exit caught by a death test.
 */
#include "platform/log/core.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "tests/platform/log/test_util.h"

namespace platform::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::CaptureFile;
using testing::Pending;
using testing::ReadToEnd;
using ::testing::HasSubstr;
using testing::SetZone;
using testing::SplitLines;
using testing::TempDir;
using testing::Utc;

// 2024-03-05T14:07:09.123+08:00
const TimePoint kStart = Utc(2024, 3, 5, 6, 7, 9, 123);
// kStart as the records show it once SetUp has set the zone: 06:07:09.123 UTC plus eight hours is
// 14:07:09.123. The two constants must change together.
constexpr const char* kStartText = "2024-03-05T14:07:09.123+08:00";

// Settings that Configure accepts as they stand; a test changes only the members it is about. Path
// has no effect while Mode is "console", and MaxContentLength keeps the default of LogConf.
LogConf Defaults() {
  LogConf c;
  c.Mode = "console";
  c.Encoding = "json";
  c.Path = "logs";
  c.Level = "info";
  c.Stat = true;
  c.StackCooldownMillis = 100;
  c.Rotation = "daily";
  return c;
}

// Members are built in the order declared, and out_ and err_ take their paths from dir_, so dir_
// must stay first. It is then also destroyed last, after the files inside it are closed.
class CoreTest : public ::testing::Test {
 protected:
  // In a POSIX zone string the offset counts westward, so "XST-8" lies eight hours east of UTC and
  // gives the +08:00 of kStartText.
  void SetUp() override { SetZone("XST-8"); }

  // The options hold the address of clock_ and the descriptors of out_ and err_, so a core built
  // from them must not outlive the fixture. The fixed host name keeps the alert text the same on
  // every machine, and the empty cluster name leaves the cluster line out of it.
  CoreOptions Options() {
    CoreOptions o;
    o.clock = &clock_;
    o.out_fd = out_.fd();
    o.err_fd = err_.fd();
    o.colour = false;
    o.host_name = "testhost";
    o.cluster_name = "";
    return o;
  }

  TempDir dir_;
  ManualClock clock_{kStart};
  CaptureFile out_{dir_ / "stdout"};
  CaptureFile err_{dir_ / "stderr"};
};

// Stack and alert records have entry points of their own; the other kinds share Write. The null
// caller and span leave those members out of the line, so a test that uses this looks only at the
// level and the stream.
void WriteKind(LogCore& core, Kind kind, std::string_view content) {
  switch (kind) {
    case Kind::kStack:
      core.WriteStackText(content, "#0 frame");
      break;
    case Kind::kAlert:
      core.Alert(content);
      break;
    default:
      core.Write(kind, content, nullptr, nullptr, nullptr);
  }
}

// The table holds two separate rules. The level sets a threshold: "severe" still lets alerts
// through but drops slow, error and stack records. The stat switch then removes only stat records:
// at "info" with stat off, kStat is dropped while kInfo still reaches standard output.
TEST_F(CoreTest, LevelAndStatSettingsChooseRecordsAndStreams) {
  // kNone stands for a record that must appear in neither stream, which is why both files are
  // checked for every row.
  enum Dest { kNone, kOut, kErr };
  struct Row {
    const char* level;
    bool stat;
    Kind kind;
    Dest want;
  };
  const std::vector<Row> rows = {
      {"debug", true, Kind::kDebug, kOut},   {"debug", true, Kind::kInfo, kOut},
      {"debug", true, Kind::kStat, kOut},    {"debug", true, Kind::kSlow, kErr},
      {"debug", true, Kind::kError, kErr},   {"debug", true, Kind::kStack, kErr},
      {"debug", true, Kind::kAlert, kErr},   {"debug", true, Kind::kSevere, kErr},
      {"info", true, Kind::kDebug, kNone},   {"info", true, Kind::kInfo, kOut},
      {"info", true, Kind::kStat, kOut},     {"info", true, Kind::kSlow, kErr},
      {"info", true, Kind::kError, kErr},    {"info", true, Kind::kStack, kErr},
      {"info", true, Kind::kAlert, kErr},    {"info", true, Kind::kSevere, kErr},
      {"info", false, Kind::kStat, kNone},   {"info", false, Kind::kInfo, kOut},
      {"error", true, Kind::kDebug, kNone},  {"error", true, Kind::kInfo, kNone},
      {"error", true, Kind::kStat, kNone},   {"error", true, Kind::kSlow, kErr},
      {"error", true, Kind::kError, kErr},   {"error", true, Kind::kStack, kErr},
      {"error", true, Kind::kAlert, kErr},   {"error", true, Kind::kSevere, kErr},
      {"severe", true, Kind::kDebug, kNone}, {"severe", true, Kind::kInfo, kNone},
      {"severe", true, Kind::kStat, kNone},  {"severe", true, Kind::kSlow, kNone},
      {"severe", true, Kind::kError, kNone}, {"severe", true, Kind::kStack, kNone},
      {"severe", true, Kind::kAlert, kErr},  {"severe", true, Kind::kSevere, kErr},
  };
  for (const auto& row : rows) {
    TempDir d;
    CaptureFile out(d / "out"), err(d / "err");
    CoreOptions o = Options();
    o.out_fd = out.fd();
    o.err_fd = err.fd();
    // A new core is needed for every row, since a core keeps the settings of its first Configure
    // and ignores later ones.
    LogCore core(o);
    LogConf conf = Defaults();
    conf.Level = row.level;
    conf.Stat = row.stat;
    // Configure returns an Error that tests true on failure, so ASSERT_FALSE means the set-up
    // worked.
    ASSERT_FALSE(core.Configure(conf));
    WriteKind(core, row.kind, "msg");
    // Only the level member is searched for, because the content differs by kind: a stack record
    // adds its frames and an alert adds time and host.
    std::string want_level = "\"level\":\"" + std::string(LevelName(row.kind)) + "\"";
    std::string o_text = out.Read(), e_text = err.Read();
    std::string where = std::string(row.level) + " stat=" + (row.stat ? "on" : "off") +
                        " kind=" + std::to_string(static_cast<int>(row.kind));
    EXPECT_EQ(o_text.find(want_level) != std::string::npos, row.want == kOut) << where << o_text;
    EXPECT_EQ(e_text.find(want_level) != std::string::npos, row.want == kErr) << where << e_text;
    // Enabled must agree with what was really written, as callers may ask it before they build a
    // record.
    EXPECT_EQ(core.Enabled(row.kind), row.want != kNone) << where;
  }
}

TEST_F(CoreTest, RequestRecordBytes) {
  LogCore core(Options());
  SpanContext span;
  // Distinct rising bytes show up a swapped or skipped byte in the hex text: the trace reads a0a1
  // up to af, the span 0102 up to 08.
  for (int i = 0; i < 16; ++i) span.trace_id[i] = static_cast<uint8_t>(0xa0 + i);
  for (int i = 0; i < 8; ++i) span.span_id[i] = static_cast<uint8_t>(i + 1);
  span.flags = 1;
  std::vector<LogField> fields = {{"duration", std::string("1.2ms")}};
  Caller caller{"/src/platform/http/handler.cc", 31};
  core.Write(Kind::kInfo, "<b>done</b>", &fields, &caller, &span);
  EXPECT_EQ(out_.Read(), std::string("{\"@timestamp\":\"") + kStartText +
                             "\",\"caller\":\"http/handler.cc:31\",\"content\":"
                             "\"\\u003cb\\u003edone\\u003c/b\\u003e\",\"duration\":\"1.2ms\","
                             "\"level\":\"info\",\"span\":\"0102030405060708\","
                             "\"trace\":\"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\"}\n");
  // A span context that was never filled in must add neither "span" nor "trace", even though its
  // pointer is not null.
  SpanContext none;
  core.Write(Kind::kError, "no trace", nullptr, &caller, &none);
  EXPECT_EQ(err_.Read(), std::string("{\"@timestamp\":\"") + kStartText +
                             "\",\"caller\":\"http/handler.cc:31\",\"content\":\"no trace\","
                             "\"level\":\"error\"}\n");
}

TEST_F(CoreTest, SettingsShapeTheLine) {
  struct Row {
    const char* name;
    std::string encoding;
    std::string time_format;
    uint32_t max;
    Kind kind;
    std::string content;
    std::string want;
  };
  const std::string ts = kStartText;
  const std::vector<Row> rows = {
      {"cut to ten bytes", "json", "", 10, Kind::kInfo, "abcdefghijkl",
       "{\"@timestamp\":\"" + ts +
           "\",\"caller\":\"a/b.cc:1\",\"content\":\"abcdefghij\",\"level\":\"info\","
           "\"truncated\":true}\n"},
      {"exactly the limit stays", "json", "", 10, Kind::kInfo, "abcdefghij",
       "{\"@timestamp\":\"" + ts +
           "\",\"caller\":\"a/b.cc:1\",\"content\":\"abcdefghij\",\"level\":\"info\"}\n"},
      {"cut may split a character", "json", "", 10, Kind::kInfo,
       "a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "{\"@timestamp\":\"" + ts +
           "\",\"caller\":\"a/b.cc:1\",\"content\":\"a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\\ufffd\","
           "\"level\":\"info\",\"truncated\":true}\n"},
      {"no limit", "json", "", 0, Kind::kInfo, "abcdefghijkl",
       "{\"@timestamp\":\"" + ts +
           "\",\"caller\":\"a/b.cc:1\",\"content\":\"abcdefghijkl\",\"level\":\"info\"}\n"},
      {"plain", "plain", "", 0, Kind::kInfo, "two\nlines",
       ts + "\tinfo\ttwo\nlines\tcaller=a/b.cc:1\n"},
      {"plain cut", "plain", "", 3, Kind::kInfo, "abcdef",
       ts + "\tinfo\tabc\tcaller=a/b.cc:1\ttruncated=true\n"},
      {"own time layout", "json", "%H:%M:%S", 0, Kind::kInfo, "x",
       "{\"@timestamp\":\"14:07:09\",\"caller\":\"a/b.cc:1\",\"content\":\"x\","
       "\"level\":\"info\"}\n"},
  };
  for (const auto& row : rows) {
    TempDir d;
    CaptureFile out(d / "out");
    CoreOptions o = Options();
    o.out_fd = out.fd();
    LogCore core(o);
    LogConf conf = Defaults();
    conf.Encoding = row.encoding;
    conf.TimeFormat = row.time_format;
    // Set for every row, also to 0, so no row depends on the default limit.
    conf.MaxContentLength = row.max;
    ASSERT_FALSE(core.Configure(conf));
    Caller caller{"a/b.cc", 1};
    core.Write(row.kind, row.content, nullptr, &caller, nullptr);
    // The file is read with no Flush in between, so the record has to be out by the time Write
    // returns.
    EXPECT_EQ(out.Read(), row.want) << row.name;
  }
}

// With a limit of 3 an ordinary record would be cut to "mes" and marked as truncated. Here message
// and frames stay whole, joined by a newline, and neither a caller nor a "truncated" member
// follows.
TEST_F(CoreTest, StackRecordsCarryNoFieldsAndAreNeverCut) {
  LogCore core(Options());
  LogConf conf = Defaults();
  conf.MaxContentLength = 3;
  ASSERT_FALSE(core.Configure(conf));
  core.WriteStackText("message", "#0 a\n#1 b");
  EXPECT_EQ(err_.Read(), std::string("{\"@timestamp\":\"") + kStartText +
                             "\",\"content\":\"message\\n#0 a\\n#1 b\",\"level\":\"error\"}\n");
}

// The cooldown runs from the last stack record written, not from the last one dropped: in the
// second row the record at 100 is dropped, yet the one at 101 goes out only 1 ms later. The bound
// is strict, as 100 ms after the first is still too early. The count of dropped records comes out
// just before the next stack record that passes, and not at all when nothing was dropped. A
// cooldown of 0 turns the limit off, even for records at the same instant.
TEST_F(CoreTest, StackCooldownDropsAndCounts) {
  struct Row {
    const char* name;
    int64_t cooldown_ms;
    std::vector<int> at_ms;         // when each stack record comes, from the start
    std::vector<std::string> want;  // contents written, in order
  };
  const std::vector<Row> rows = {
      {"ten within the cooldown, then one after",
       100,
       {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 191},
       {"s0\n#0", "Discarded 9 error messages", "s191\n#0"}},
      {"exactly the cooldown is still within",
       100,
       {0, 100, 101},
       {"s0\n#0", "Discarded 1 error messages", "s101\n#0"}},
      {"spaced out", 100, {0, 101, 202}, {"s0\n#0", "s101\n#0", "s202\n#0"}},
      {"no cooldown", 0, {0, 0, 0}, {"s0\n#0", "s0\n#0", "s0\n#0"}},
  };
  for (const auto& row : rows) {
    TempDir d;
    CaptureFile err(d / "err");
    ManualClock clock(kStart);
    CoreOptions o = Options();
    o.err_fd = err.fd();
    o.clock = &clock;
    LogCore core(o);
    LogConf conf = Defaults();
    conf.StackCooldownMillis = row.cooldown_ms;
    // In plain encoding the newline between message and frame stays a real one, which the parsing
    // below relies on.
    conf.Encoding = "plain";
    ASSERT_FALSE(core.Configure(conf));
    for (int at : row.at_ms) {
      // Times are set from the start, not added to the previous one, so at_ms reads as a timeline.
      clock.Set(kStart + milliseconds(at));
      core.WriteStackText("s" + std::to_string(at), "#0");
    }
    std::vector<std::string> got;
    // Plain lines: time, level, content[, caller]; a stack content spans two lines.
    std::string text = err.Read();
    size_t pos = 0;
    while (pos < text.size()) {
      // The inner find gives the tab after the time, the outer one the tab after the level; the
      // content begins right behind it.
      size_t level_end = text.find('\t', text.find('\t', pos) + 1);
      size_t end = text.find('\n', level_end);
      std::string content = text.substr(level_end + 1, end - level_end - 1);
      // Test messages begin with a small "s" and the discard notice with a capital "D", so the
      // first letter tells the two apart. For "s0" the first newline ends only the message, and
      // the record runs on to the newline after "#0".
      if (content.rfind("s", 0) == 0) {  // stack: the frame line follows
        size_t end2 = text.find('\n', end + 1);
        content = text.substr(level_end + 1, end2 - level_end - 1);
        end = end2;
      } else {
        // The notice may carry a caller after another tab. If there is no tab, find gives npos and
        // substr keeps the whole content.
        content = content.substr(0, content.find('\t'));  // drop the caller
      }
      got.push_back(content);
      pos = end + 1;
    }
    EXPECT_EQ(got, row.want) << row.name;
  }
}

// Unlike the stack cooldown, the bound here is inclusive: after the alert at 0, those at 60 and
// 299 are dropped and the one at 300 goes out with "dropped: 2". The count then starts again, so
// 600 reports only the one at 400. The text also shows that the message is trimmed at both ends,
// and that the cluster and dropped lines appear only when there is something to say.
TEST_F(CoreTest, AlertReportsAtMostEveryFiveMinutes) {
  struct Call {
    int at_seconds;
    std::string message;
  };
  struct Row {
    const char* name;
    std::string level;
    std::string cluster;
    bool disable;
    std::vector<Call> calls;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"limit and dropped count",
       "info",
       "",
       false,
       {{0, "  breaker open \n"}, {60, "b"}, {299, "c"}, {300, "d"}, {400, "e"}, {600, "f"}},
       {"2024-03-05 14:07:09\nhost: testhost\nbreaker open",
        "2024-03-05 14:12:09\nhost: testhost\ndropped: 2\nd",
        "2024-03-05 14:17:09\nhost: testhost\ndropped: 1\nf"}},
      {"cluster name",
       "info",
       "prod-1",
       false,
       {{0, "x"}},
       {"2024-03-05 14:07:09\ncluster: prod-1\nhost: testhost\nx"}},
      {"written at level severe",
       "severe",
       "",
       false,
       {{0, "x"}},
       {"2024-03-05 14:07:09\nhost: testhost\nx"}},
      {"switched off", "info", "", true, {{0, "x"}, {301, "y"}}, {}},
  };
  for (const auto& row : rows) {
    TempDir d;
    CaptureFile err(d / "err");
    ManualClock clock(kStart);
    CoreOptions o = Options();
    o.err_fd = err.fd();
    o.clock = &clock;
    o.cluster_name = row.cluster;
    LogCore core(o);
    LogConf conf = Defaults();
    conf.Level = row.level;
    ASSERT_FALSE(core.Configure(conf));
    // Once alerts are off, even the call at 301 s, past the five minutes, must write nothing.
    if (row.disable) core.DisableAlerts();
    for (const auto& c : row.calls) {
      clock.Set(kStart + seconds(c.at_seconds));
      core.Alert(c.message);
    }
    // Compare contents: decode each line's content member.
    std::vector<std::string> got;
    // A JSON record escapes the newlines of its content, so an alert of several lines is still one
    // line of the file.
    for (const auto& line : SplitLines(err.Read())) {
      EXPECT_THAT(line, HasSubstr("\"level\":\"alert\"")) << row.name;
      EXPECT_THAT(line, ::testing::Not(HasSubstr("caller"))) << row.name;
      // 11 is the length of the searched text "content":" with its quotes and colon, so b lands on
      // the first byte of the value.
      size_t b = line.find("\"content\":\"") + 11;
      size_t e = line.find("\",\"level\"");
      std::string c = line.substr(b, e - b);
      std::string decoded;
      // Undoes only the \n escape, which is enough because no message in the table holds another
      // character that JSON escapes.
      for (size_t i = 0; i < c.size(); ++i) {
        if (c[i] == '\\' && i + 1 < c.size() && c[i + 1] == 'n') {
          decoded += '\n';
          ++i;
        } else {
          decoded += c[i];
        }
      }
      got.push_back(decoded);
    }
    EXPECT_EQ(got, row.want) << row.name;
  }
}

// The report appears twice on standard error: first as plain text for whoever started the process,
// with a blank line before the frames, then as one record with level "fatal" whose content is the
// same text without the time and the last newline.
TEST_F(CoreTest, FatalReportGoesToStandardErrorThenAsSevereRecord) {
  LogCore core(Options());
  core.ReportFatal("error: log path must be set", "#0 main\n#1 start");
  EXPECT_EQ(err_.Read(),
            std::string("2024/03/05 14:07:09 error: log path must be set\n\n#0 main\n#1 start\n") +
                "{\"@timestamp\":\"" + kStartText +
                "\",\"content\":\"error: log path must be set\\n\\n#0 main\\n#1 start\","
                "\"level\":\"fatal\"}\n");
}

// A failed Configure must leave no log file behind it and must not silence the core, so that the
// reason for the failure can still be logged.
TEST_F(CoreTest, SetUpErrorsLeaveTheConsoleInPlace) {
  TempDir d;
  ASSERT_TRUE(testing::Exists(dir_.path()));
  {
    // Making a directory below a regular file fails for any user, root included, so the last row
    // does not depend on the rights the tests run with.
    CaptureFile blocker(d / "plainfile");  // a file where a directory must go
  }
  struct Row {
    const char* name;
    std::string mode, path, service;
    std::string want;  // "" only checks that it failed
  };
  // Each of the first three rows leaves out one needed setting, so the message can be compared
  // exactly. The reason in the last row comes from the system, and only the failure itself is
  // checked.
  const std::vector<Row> rows = {
      {"file mode without path", "file", "", "svc", "log path must be set"},
      {"volume mode without path", "volume", "", "svc", "log path must be set"},
      {"volume mode without service", "volume", d.path(), "", "log service name must be set"},
      {"directory cannot be made", "file", d / "plainfile/sub", "svc", ""},
  };
  for (const auto& row : rows) {
    TempDir dd;
    CaptureFile out(dd / "out");
    CoreOptions o = Options();
    o.out_fd = out.fd();
    LogCore core(o);
    LogConf conf = Defaults();
    conf.Mode = row.mode;
    conf.Path = row.path;
    conf.ServiceName = row.service;
    Error e = core.Configure(conf);
    ASSERT_TRUE(e) << row.name;
    if (!row.want.empty()) {
      EXPECT_EQ(e.Text(), row.want) << row.name;
    }
    // An empty path shows that no access file was set up before the error was noticed.
    EXPECT_EQ(core.FilePath(FileId::kAccess), "") << row.name;
    core.Write(Kind::kInfo, "still here", nullptr, nullptr, nullptr);
    EXPECT_THAT(out.Read(), HasSubstr("still here")) << row.name;
  }
}

// The second Configure reports no error, yet changes nothing: the level stays "error", so info is
// still off, and the file mode it asks for does not even make its directory.
TEST_F(CoreTest, OnlyTheFirstSetUpTakesEffect) {
  LogCore core(Options());
  LogConf first = Defaults();
  first.Level = "error";
  ASSERT_FALSE(core.Configure(first));
  LogConf second = Defaults();
  second.Level = "debug";
  second.Mode = "file";
  second.Path = dir_ / "logs";
  EXPECT_FALSE(core.Configure(second));
  EXPECT_FALSE(core.Enabled(Kind::kInfo));
  EXPECT_FALSE(testing::Exists(dir_ / "logs"));
}

// 8 * 300 records of 20000 bytes are about 48 MB, far more than a pipe holds, so the reader must
// already be running while the writers work. Its thread fills `received`, which may be read only
// after the join.
TEST_F(CoreTest, ConcurrentConsoleRecordsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader = ReadToEnd(fds[0], received);
  {
    CoreOptions o = Options();
    o.out_fd = fds[1];
    LogCore core(o);
    constexpr int kThreads = 8, kPerThread = 300;
    // Records far above PIPE_BUF, so the kernel may take them in parts.
    const std::string pad(20000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while earlier threads run; the rest
      // may go by reference, as the threads are joined before it goes out of scope.
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          core.Write(Kind::kInfo, "t" + std::to_string(t) + "-" + std::to_string(i) + "-" + pad,
                     nullptr, nullptr, nullptr);
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  // The core is gone by now, and its end must have written whatever was queued. Closing the last
  // write end then gives the reader its end of file; without that the join below would never
  // return.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::set<std::string> seen;
  auto lines = SplitLines(received);
  ASSERT_EQ(lines.size(), 8u * 300u);
  const std::string prefix = std::string("{\"@timestamp\":\"") + kStartText + "\",\"content\":\"";
  const std::string suffix = "\",\"level\":\"info\"}";
  for (const auto& line : lines) {
    ASSERT_EQ(line.rfind(prefix, 0), 0u);
    ASSERT_EQ(line.substr(line.size() - suffix.size()), suffix);
    std::string content = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    // Finds the second dash: "t3-17-xxx" splits into the id "t3-17" and the padding.
    size_t dash = content.find('-', content.find('-') + 1);
    ASSERT_EQ(content.substr(dash + 1), std::string(20000, 'x'));
    seen.insert(content.substr(0, dash));
  }
  // With the line count already checked, as many distinct ids as lines means that no record was
  // lost and none came twice.
  EXPECT_EQ(seen.size(), 8u * 300u);
}

// Plain prints are the text as given, nothing added, and share the console
// stream with the records: a print and a record never cut into each other,
// even through a pipe and above PIPE_BUF.
TEST_F(CoreTest, PlainPrintsAreExactAndNeverInterleaveWithRecords) {
  {
    // "%d" must come out as it is, not as a format; the empty print adds nothing; and no newline
    // is added, so the first and third prints join into "%da".
    LogCore core(Options());
    core.Print("%d");
    core.Print("");
    core.Print("a\n");
    core.Flush();
    EXPECT_EQ(out_.Read(), "%da\n");
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader = ReadToEnd(fds[0], received);
  constexpr int kThreads = 4, kPerThread = 200;
  const std::string pad(20000, 'p');
  {
    CoreOptions o = Options();
    o.out_fd = fds[1];
    LogCore core(o);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string id = std::to_string(t) + "-" + std::to_string(i);
          // The print brings its own newline, since Print adds none; otherwise the next record
          // would land on the same line.
          core.Print("print " + id + " " + pad + "\n");
          core.Write(Kind::kInfo, "record " + id, nullptr, nullptr, nullptr);
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  auto lines = SplitLines(received);
  ASSERT_EQ(lines.size(), 2u * kThreads * kPerThread);
  std::set<std::string> prints, records;
  const std::string prefix = std::string("{\"@timestamp\":\"") + kStartText + "\",\"content\":\"";
  for (const auto& line : lines) {
    if (line.rfind("print ", 0) == 0) {
      // "print " is six characters long, so the search starts at the id and finds the blank
      // between id and padding.
      size_t blank = line.find(' ', 6);
      ASSERT_NE(blank, std::string::npos);
      ASSERT_EQ(line.substr(blank + 1), pad);
      prints.insert(line.substr(6, blank - 6));
    } else {
      ASSERT_EQ(line.rfind(prefix + "record ", 0), 0u) << line.substr(0, 80);
      // The whole line can serve as the key because the clock stands still: two records differ
      // only in their id.
      records.insert(line);
    }
  }
  EXPECT_EQ(prints.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(records.size(), size_t{kThreads * kPerThread});
}

// A reader that has stopped reading must stall at most the thread that is
// writing to it: another thread's record is taken without waiting for that
// write to end.
TEST_F(CoreTest, SlowReaderDoesNotStallOtherLoggingThreads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  CoreOptions o = Options();
  o.out_fd = fds[1];
  auto core = std::make_unique<LogCore>(o);
  // Far more than the pipe holds: its write cannot end until the reader reads.
  const std::string big(4 * static_cast<size_t>(capacity), 'b');
  std::thread first([&] { core->Write(Kind::kInfo, big, nullptr, nullptr, nullptr); });
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  // A full pipe is the sign that the first write is under way and stuck. The deadline turns a core
  // that never fills it into a failure rather than a hang.
  while (Pending(fds[0]) < capacity && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(Pending(fds[0]), capacity) << "the first record never filled the pipe";
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    core->Write(Kind::kInfo, "second", nullptr, nullptr, nullptr);
    second_done = true;
  });
  deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!second_done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Nothing has been read yet: the first write is still under way.
  EXPECT_TRUE(second_done) << "the second thread waited for the first one's write";
  // Still exactly full: nothing was read meanwhile, so the second call returned while its record
  // was waiting behind the first.
  EXPECT_EQ(Pending(fds[0]), capacity);
  // Let everything through, then check both records came out whole.
  std::string received;
  std::thread reader = ReadToEnd(fds[0], received);
  first.join();
  second.join();
  // The core must end before the descriptor is closed, because the end of the core is the last
  // point at which a queued record can still be written to it.
  core.reset();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  auto lines = SplitLines(received);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\"content\":\"" + big + "\""));
  EXPECT_THAT(lines[1], HasSubstr("\"content\":\"second\""));
}

// Several threads, records below and above PIPE_BUF, records of both levels
// and process lines into one pipe read a little at a time: every line comes
// out whole, none is lost, and each thread's records keep their order.
TEST_F(CoreTest, ConsoleRecordsThroughASlowPipeAreWholeOrderedAndComplete) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader = ReadToEnd(fds[0], received, /*slow_chunk=*/512);
  constexpr int kThreads = 4, kPerThread = 400;
  {
    CoreOptions o = Options();
    o.out_fd = fds[1];
    // Both streams share one descriptor, so a thread's info and error records must keep their
    // order even across the two levels.
    o.err_fd = fds[1];
    LogCore core(o);
    ASSERT_FALSE(core.Configure(Defaults()));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&core, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Sizes from a few bytes to well above PIPE_BUF.
          std::string content = "t" + std::to_string(t) + "-" + std::to_string(i) + "-" +
                                std::string(static_cast<size_t>((i * 977) % 9000), 'x');
          // Picks 7, 57 and so on up to 357, eight process lines per thread, to mix lines that are
          // not JSON into the same order check.
          if (i % 50 == 7) {
            core.PrintError(content);
          } else {
            core.Write(i % 3 == 0 ? Kind::kError : Kind::kInfo, content, nullptr, nullptr, nullptr);
          }
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  auto lines = SplitLines(received);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  // The number expected next from each thread. Comparing it with every line catches loss,
  // repetition and reordering at once.
  std::vector<int> next(kThreads, 0);
  const std::string json_prefix =
      std::string("{\"@timestamp\":\"") + kStartText + "\",\"content\":\"";
  const std::string error_prefix = "2024/03/05 14:07:09 ";
  for (const auto& line : lines) {
    std::string content;
    if (line.rfind(json_prefix, 0) == 0) {
      // The content holds no quote or backslash, so the first quote after the prefix is the one
      // that closes it.
      size_t end = line.find('"', json_prefix.size());
      ASSERT_NE(end, std::string::npos) << line.substr(0, 200);
      content = line.substr(json_prefix.size(), end - json_prefix.size());
      std::string rest = line.substr(end);
      ASSERT_TRUE(rest == "\",\"level\":\"info\"}" || rest == "\",\"level\":\"error\"}")
          << line.substr(0, 200);
    } else {
      ASSERT_EQ(line.rfind(error_prefix, 0), 0u) << line.substr(0, 200);
      content = line.substr(error_prefix.size());
    }
    int t = 0, i = 0;
    ASSERT_EQ(sscanf(content.c_str(), "t%d-%d-", &t, &i), 2) << content.substr(0, 200);
    ASSERT_TRUE(t >= 0 && t < kThreads) << content.substr(0, 200);
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order or lost";
    // The padding length is worked out again from the number, so a shortened or mixed record
    // cannot pass: for i = 10 it is 9770 % 9000 = 770.
    std::string head = "t" + std::to_string(t) + "-" + std::to_string(i) + "-";
    ASSERT_EQ(content, head + std::string(static_cast<size_t>((i * 977) % 9000), 'x'));
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

// Records handed to the writer thread are written by Flush and by Close, and
// once closed, the console is written before each call returns.
TEST_F(CoreTest, FlushAndCloseWriteWhatIsQueued) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  CoreOptions o = Options();
  o.out_fd = fds[1];
  LogCore core(o);
  // Fill the pipe so that later records must be queued.
  const std::string big(2 * static_cast<size_t>(capacity), 'b');
  // No reader runs yet and the pipe can take at most half of this, so Write has to hand the rest
  // over and return; if it waited, the test would never reach the line that starts the reader.
  core.Write(Kind::kInfo, big, nullptr, nullptr, nullptr);
  for (int i = 0; i < 10; ++i)
    core.Write(Kind::kInfo, "q" + std::to_string(i), nullptr, nullptr, nullptr);
  std::string received;
  // The reader must start before Flush, which cannot finish while the pipe stays full.
  std::thread reader = ReadToEnd(fds[0], received);
  core.Flush();
  core.Close();
  // The descriptor is closed right after this call, so the record arrives only if Write puts it
  // out itself before it returns.
  core.Write(Kind::kInfo, "after close", nullptr, nullptr, nullptr);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  auto lines = SplitLines(received);
  // One big record, ten queued ones and the one after Close: 1 + 10 + 1.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_THAT(lines[0], HasSubstr(big));
  for (int i = 0; i < 10; ++i) {
    EXPECT_THAT(lines[static_cast<size_t>(i + 1)],
                HasSubstr("\"content\":\"q" + std::to_string(i) + "\""));
  }
  EXPECT_THAT(lines[11], HasSubstr("\"content\":\"after close\""));
}

// Colour needs a terminal first of all. An empty NO_COLOR counts as not set and a missing TERM
// does no harm, while a NO_COLOR with a value or a TERM of "dumb" turns colour off.
TEST(ColourDecision, TerminalNoColorAndTerm) {
  struct Row {
    const char* name;
    bool terminal;
    const char* no_color;  // nullptr: unset
    const char* term;      // nullptr: unset
    bool want;
  };
  const Row rows[] = {
      {"terminal", true, nullptr, "xterm", true},
      {"terminal, TERM unset", true, nullptr, nullptr, true},
      {"terminal, NO_COLOR empty", true, "", "xterm", true},
      {"terminal, NO_COLOR set", true, "1", "xterm", false},
      {"terminal, dumb", true, nullptr, "dumb", false},
      {"not a terminal", false, nullptr, "xterm", false},
  };
  // The values are copied into strings because a later setenv may invalidate what getenv returned.
  // The flags beside them keep "unset" apart from "set but empty", so that the end of the test can
  // restore either.
  std::string saved_term = getenv("TERM") ? getenv("TERM") : "";
  bool had_term = getenv("TERM") != nullptr;
  std::string saved_nc = getenv("NO_COLOR") ? getenv("NO_COLOR") : "";
  bool had_nc = getenv("NO_COLOR") != nullptr;
  int saved_stdout = dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);
  TempDir d;
  for (const auto& row : rows) {
    int fd = -1;
    if (row.terminal) {
      // A pseudo-terminal makes standard output a terminal even where the tests run without one.
      // O_NOCTTY keeps it from becoming the controlling terminal of the test process.
      int master = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(master, 0);
      ASSERT_EQ(grantpt(master), 0);
      ASSERT_EQ(unlockpt(master), 0);
      fd = open(ptsname(master), O_RDWR | O_NOCTTY);
      ASSERT_GE(fd, 0);
      // Text still buffered by stdio must go to the real output before the descriptor is swapped,
      // or it would end up in the pseudo-terminal.
      fflush(stdout);
      dup2(fd, STDOUT_FILENO);
      close(fd);
      row.no_color ? setenv("NO_COLOR", row.no_color, 1) : unsetenv("NO_COLOR");
      row.term ? setenv("TERM", row.term, 1) : unsetenv("TERM");
      bool got = ColourFromEnvironment();
      // Standard output is put back before the check, so that a failure message reaches the real
      // output. The master side stays open until the decision is made, as closing it would hang up
      // the terminal.
      dup2(saved_stdout, STDOUT_FILENO);
      close(master);
      EXPECT_EQ(got, row.want) << row.name;
    } else {
      fd = open((d / "plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      fflush(stdout);
      dup2(fd, STDOUT_FILENO);
      close(fd);
      row.no_color ? setenv("NO_COLOR", row.no_color, 1) : unsetenv("NO_COLOR");
      row.term ? setenv("TERM", row.term, 1) : unsetenv("TERM");
      bool got = ColourFromEnvironment();
      dup2(saved_stdout, STDOUT_FILENO);
      EXPECT_EQ(got, row.want) << row.name;
    }
  }
  close(saved_stdout);
  // The environment belongs to the whole process, so later tests would otherwise see the values of
  // the last row.
  had_term ? setenv("TERM", saved_term.c_str(), 1) : unsetenv("TERM");
  had_nc ? setenv("NO_COLOR", saved_nc.c_str(), 1) : unsetenv("NO_COLOR");
}

// The process-wide functions, through the real standard streams.
TEST(ProcessLogger, RecordsCarryCallerDurationAndSpan) {
  TempDir d;
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int fd = open((d / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, STDOUT_FILENO);
  close(fd);
  SpanContext span;
  span.trace_id[15] = 1;
  span.span_id[7] = 2;
  Context ctx = Context::Background().WithSpan(span);
  // The call must stay on the very next line, and the same goes for line2 below: a blank line or a
  // comment in between would shift the caller's number and fail the test.
  int line1 = __LINE__ + 1;
  Infof("count {} of {}", 3, "x");
  int line2 = __LINE__ + 1;
  Logger(ctx).WithFields({{"k", int64_t{7}}}).WithDuration(milliseconds(5)).Infof("req {}", 1);
  // Restored before anything is checked. The file is then read with no flush, so both records must
  // have been written by the time their calls returned.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  auto lines = SplitLines(testing::ReadFile(d / "out"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\"caller\":\"log/core_test.cc:" + std::to_string(line1) +
                                  "\",\"content\":\"count 3 of x\",\"level\":\"info\"}"));
  EXPECT_THAT(lines[1], HasSubstr("\"caller\":\"log/core_test.cc:" + std::to_string(line2) +
                                  "\",\"content\":\"req 1\",\"duration\":\"5.0ms\",\"k\":7,"
                                  "\"level\":\"info\",\"span\":\"0000000000000002\","
                                  "\"trace\":\"00000000000000000000000000000001\"}"));
}

// Fields a request's context carries reach every logger bound to it; a
// logger's own fields derive its context, a repeated key taking the newer
// value in its old place, and "duration" stays apart from both.
TEST(ProcessLogger, ContextFieldsReachBoundRecords) {
  TempDir d;
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int fd = open((d / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, STDOUT_FILENO);
  close(fd);
  // The fields are given as user, then n, but come out as "n", "user", since the members of a
  // record are sorted by name.
  Context ctx = Context::Background().WithFields({{"user", std::string("u1")}, {"n", int64_t{1}}});
  Logger(ctx).Info("plain");
  // The derived logger replaces n = 1 with 2, adds "extra" and keeps "user"; ctx itself stays as
  // it was, as the "n":1 of the next record shows.
  Logger(ctx).WithFields({{"n", int64_t{2}}, {"extra", true}}).Info("derived");
  // A second duration replaces the first rather than adding a second member, so only 4.0ms is
  // written.
  Logger(ctx).WithDuration(milliseconds(3)).WithDuration(milliseconds(4)).Info("timed");
  // A logger on the background context must show no trace of the fields used just before.
  Logger(Context::Background()).Info("bare");
  dup2(saved, STDOUT_FILENO);
  close(saved);
  auto lines = SplitLines(testing::ReadFile(d / "out"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0],
              HasSubstr("\"content\":\"plain\",\"level\":\"info\",\"n\":1,\"user\":\"u1\"}"));
  EXPECT_THAT(lines[1], HasSubstr("\"content\":\"derived\",\"extra\":true,\"level\":\"info\","
                                  "\"n\":2,\"user\":\"u1\"}"));
  EXPECT_THAT(lines[2], HasSubstr("\"content\":\"timed\",\"duration\":\"4.0ms\",\"level\":\"info\","
                                  "\"n\":1,\"user\":\"u1\"}"));
  EXPECT_THAT(lines[3], HasSubstr("\"content\":\"bare\",\"level\":\"info\"}"));
}

// The statement runs in a child process, and the pattern is matched against its standard error.
// Only the shape of the time can be checked, as the clock is real; "#0 " after the blank line
// shows that a stack follows the message.
TEST(ProcessLoggerDeathTest, FatalWritesAndExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("cannot start"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot start\n\n#0 ");
}

}  // namespace
}  // namespace platform::log
