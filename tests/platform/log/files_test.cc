/*
 * Drives the file side of the logger against real temporary directories, from the rules for backup
 * names and retention through RotatingFile and FileWriter up to a complete LogCore. Time comes
 * from a ManualClock, so a test reaches midnight or the next second by advancing it between two
 * records. Records are queued and written out later, so tests close the core or flush the writer
 * before reading the files, or poll where they must look earlier. Zone XST-8 is eight hours ahead
 * of UTC in POSIX notation, which is why 01:15 in a call to Utc shows up as 09:15 in file names.
 */
#include "platform/log/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <set>
#include <thread>

#include "platform/log/core.h"
#include "tests/platform/log/test_util.h"

namespace platform::log {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CaptureFile;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using testing::ListNames;
using testing::ReadFile;
using testing::SetZone;
using testing::SplitLines;
using testing::TempDir;
using testing::Utc;

// Returns the unpacked text of a gzip file. A file that cannot be opened gives a marker text
// instead of an empty string, so a missing backup is easy to tell from an empty one in a failed
// check.
std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[65536];
  // Receives the result of gzread, which is 0 at the end and negative on an error; both end the
  // loop.
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// A text member of a JSON record line ("" when missing).
std::string Member(const std::string& line, const char* key) {
  rapidjson::Document doc;
  doc.Parse(line.c_str(), line.size());
  // The order of these checks matters: rapidjson allows HasMember on objects only, and indexing or
  // GetString needs a member that exists and is a string.
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember(key) || !doc[key].IsString()) {
    return "";
  }
  // The text is copied into the returned string before doc, which owns it, is destroyed.
  return doc[key].GetString();
}

// The line number of a "caller" value of the logger's own records, or -1.
int CoreLine(const std::string& caller) {
  const std::string prefix = "log/core.cc:";
  // The size check turns away a prefix with no digits after it, which std::stoi could not convert.
  // With the digit check below, "log/core.cc:120" gives 120 and "log/core.cc:12x" gives -1.
  if (caller.rfind(prefix, 0) != 0 || caller.size() == prefix.size()) return -1;
  for (size_t i = prefix.size(); i < caller.size(); ++i) {
    if (caller[i] < '0' || caller[i] > '9') return -1;
  }
  return std::stoi(caller.substr(prefix.size()));
}

// The common starting point of the tests: JSON records in files under path, rotated daily. Tests
// override single members before they call Configure, so a change here reaches nearly all tests
// that run a core.
LogConf FileConf(const std::string& path) {
  LogConf c;
  c.Mode = "file";
  c.Encoding = "json";
  c.Path = path;
  c.Level = "info";
  c.Stat = true;
  c.StackCooldownMillis = 100;
  c.Rotation = "daily";
  return c;
}

// A backup is named after the time its file was opened, in local time. Daily rotation appends the
// date: 16:00 UTC on March 4 is midnight in the zone set here and so gives 2024-03-05. Size
// rotation puts date, time and offset before the extension, or at the end if there is none; the
// dot in the directory a.b plays no part.
TEST(BackupNames, DailyAndSize) {
  SetZone("XST-8");
  struct Row {
    bool by_size;
    std::string path;
    TimePoint opened;
    std::string want;
  };
  const std::vector<Row> rows = {
      {false, "logs/access.log", Utc(2024, 3, 4, 1, 15, 0), "logs/access.log-2024-03-04"},
      {false, "logs/access.log", Utc(2024, 3, 4, 16, 0, 0), "logs/access.log-2024-03-05"},
      {true, "logs/access.log", Utc(2024, 3, 4, 1, 15, 0),
       "logs/access-2024-03-04T09:15:00+08:00.log"},
      {true, "/var/log/a.b/stat.log", Utc(2024, 3, 4, 1, 15, 7),
       "/var/log/a.b/stat-2024-03-04T09:15:07+08:00.log"},
      {true, "logs/noext", Utc(2024, 3, 4, 1, 15, 0), "logs/noext-2024-03-04T09:15:00+08:00"},
  };
  for (const auto& row : rows) {
    RotationConf c;
    c.by_size = row.by_size;
    EXPECT_EQ(BackupName(c, row.path, row.opened), row.want);
  }
  // A zero offset is written as Z, not as +00:00.
  SetZone("UTC0");
  RotationConf size;
  size.by_size = true;
  EXPECT_EQ(BackupName(size, "l/access.log", Utc(2024, 3, 4, 1, 15, 0)),
            "l/access-2024-03-04T01:15:00Z.log");
}

// Checks which backups the rules give up, using a list of names and no files on disk.
TEST(Retention, OutdatedBackupsByRule) {
  SetZone("XST-8");
  const TimePoint now = Utc(2024, 3, 10, 4, 0, 0);  // 2024-03-10 12:00 local
  struct Row {
    const char* name;
    RotationConf conf;
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  auto daily = [](int64_t keep, bool gz) {
    RotationConf c;
    c.keep_days = keep;
    c.compress = gz;
    return c;
  };
  auto size = [](int64_t backups, int64_t keep, bool gz) {
    RotationConf c;
    c.by_size = true;
    c.max_backups = backups;
    c.keep_days = keep;
    c.compress = gz;
    return c;
  };
  // Daily with 7 days from March 10 puts the border at March 3: that day stays and March 2 goes.
  // In size mode the count comes first and age second: of four names the oldest goes by count,
  // then March 3 11:00 goes because it is over seven days before March 10 12:00, while 13:00
  // stays. With compression on, names without .gz are neither counted nor listed. The current file
  // and the backups of error.log are passed over as well.
  const std::vector<Row> rows = {
      {"daily keep 7",
       daily(7, false),
       {"d/access.log", "d/access.log-2024-03-01", "d/access.log-2024-03-02",
        "d/access.log-2024-03-03", "d/access.log-2024-03-09", "d/error.log-2024-03-01"},
       {"d/access.log-2024-03-01", "d/access.log-2024-03-02"}},
      {"daily keep 7 compressed",
       daily(7, true),
       {"d/access.log-2024-03-01", "d/access.log-2024-03-02.gz", "d/access.log-2024-03-03.gz",
        "d/access.log-2024-03-09.gz"},
       {"d/access.log-2024-03-02.gz"}},
      {"daily keep 0 keeps all", daily(0, false), {"d/access.log-2000-01-01"}, {}},
      {"size keeps the three newest",
       size(3, 0, false),
       {"d/access-2024-03-01T00:00:00+08:00.log", "d/access-2024-03-05T00:00:00+08:00.log",
        "d/access-2024-03-02T00:00:00+08:00.log", "d/access-2024-03-04T00:00:00+08:00.log",
        "d/access-2024-03-03T00:00:00+08:00.log", "d/access.log",
        "d/error-2024-03-01T00:00:00+08:00.log"},
       {"d/access-2024-03-01T00:00:00+08:00.log", "d/access-2024-03-02T00:00:00+08:00.log"}},
      {"size within the count",
       size(3, 0, false),
       {"d/access-2024-03-01T00:00:00+08:00.log", "d/access-2024-03-02T00:00:00+08:00.log"},
       {}},
      {"size by age after count",
       size(3, 7, false),
       {"d/access-2024-03-01T00:00:00+08:00.log", "d/access-2024-03-03T11:00:00+08:00.log",
        "d/access-2024-03-03T13:00:00+08:00.log", "d/access-2024-03-09T00:00:00+08:00.log"},
       {"d/access-2024-03-01T00:00:00+08:00.log", "d/access-2024-03-03T11:00:00+08:00.log"}},
      {"size compressed only counts gz",
       size(1, 0, true),
       {"d/access-2024-03-01T00:00:00+08:00.log", "d/access-2024-03-02T00:00:00+08:00.log.gz",
        "d/access-2024-03-03T00:00:00+08:00.log.gz"},
       {"d/access-2024-03-02T00:00:00+08:00.log.gz"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(OutdatedBackups(row.conf, "d/access.log", now, row.names), row.want) << row.name;
  }
}

// Gives a test a temporary directory, captured output streams and a core that runs on a manual
// clock. Tests hold the core as a local variable, so it is destroyed before the clock and the
// descriptors it was given.
class FileModeTest : public ::testing::Test {
 protected:
  // Expected file names and timestamps are local, so the zone is fixed before a core exists.
  void SetUp() override { SetZone("XST-8"); }

  std::unique_ptr<LogCore> MakeCore(TimePoint start) {
    // The core gets a bare pointer to this clock. Another call replaces the clock, so the core
    // from an earlier call must be gone by then; tests that loop declare theirs inside the loop
    // body.
    clock_ = std::make_unique<ManualClock>(start);
    CoreOptions o;
    o.clock = clock_.get();
    o.out_fd = out_.fd();
    o.err_fd = err_.fd();
    o.colour = false;
    // A fixed host name makes the directory used in volume mode predictable.
    o.host_name = "testhost";
    o.cluster_name = "";
    return std::make_unique<LogCore>(o);
  }

  // Writes an info record with no fields and no caller, for tests that care about where a record
  // lands and not about its members.
  void Info(LogCore& core, const std::string& content) {
    core.Write(Kind::kInfo, content, nullptr, nullptr, nullptr);
  }

  // Must stay ahead of out_ and err_: members are initialised in the order of declaration, and
  // both build their paths from dir_.
  TempDir dir_;
  CaptureFile out_{dir_ / "stdout"};
  CaptureFile err_{dir_ / "stderr"};
  std::unique_ptr<ManualClock> clock_;
};

TEST_F(FileModeTest, EachKindGoesToItsFile) {
  auto core = MakeCore(Utc(2024, 3, 5, 6, 0, 0));
  LogConf conf = FileConf(dir_ / "logs");
  // The table contains a debug record, so the level is lowered from the info that FileConf sets.
  conf.Level = "debug";
  ASSERT_FALSE(core->Configure(conf));
  struct Row {
    Kind kind;
    const char* file;
  };
  const Row rows[] = {
      {Kind::kDebug, "access.log"}, {Kind::kInfo, "access.log"},   {Kind::kStat, "stat.log"},
      {Kind::kSlow, "slow.log"},    {Kind::kError, "error.log"},   {Kind::kStack, "error.log"},
      {Kind::kAlert, "error.log"},  {Kind::kSevere, "severe.log"},
  };
  for (const auto& row : rows) {
    std::string content = "kind" + std::to_string(static_cast<int>(row.kind));
    // Stack and alert records have their own entry points, so those two are used here in place of
    // Write.
    if (row.kind == Kind::kStack) {
      core->WriteStackText(content, "#0");
    } else if (row.kind == Kind::kAlert) {
      core->Alert(content);
    } else {
      core->Write(row.kind, content, nullptr, nullptr, nullptr);
    }
  }
  // Closing drains the queues; reading before that could miss records that are still waiting.
  core->Close();
  for (const auto& row : rows) {
    std::string content = "kind" + std::to_string(static_cast<int>(row.kind));
    // Looks for the content in all five files, so a record that is in the right file but also in a
    // wrong one fails too.
    for (const char* f : {"access.log", "error.log", "severe.log", "slow.log", "stat.log"}) {
      bool has = ReadFile(dir_ / "logs/" + f).find(content) != std::string::npos;
      EXPECT_EQ(has, std::string(f) == row.file) << content << " in " << f;
    }
  }
  EXPECT_EQ(out_.Read() + err_.Read(), "");
}

TEST_F(FileModeTest, VolumePathAndPermissions) {
  auto core = MakeCore(Utc(2024, 3, 5, 6, 0, 0));
  LogConf conf = FileConf(dir_ / "vol/deep");
  conf.Mode = "volume";
  conf.ServiceName = "action-api";
  // The umask would clear permission bits from what the logger asks for, so it is set to zero
  // while the files are made. It belongs to the whole process and is put back before the first
  // assertion can leave the test.
  mode_t old = umask(0);
  Error e = core->Configure(conf);
  umask(old);
  ASSERT_FALSE(e) << e.Text();
  // In volume mode the service name and the host name become two more directories under Path.
  const std::string dir = dir_ / "vol/deep/action-api/testhost";
  EXPECT_EQ(core->FilePath(FileId::kAccess), dir + "/access.log");
  EXPECT_THAT(ListNames(dir),
              ElementsAre("access.log", "error.log", "severe.log", "slow.log", "stat.log"));
  struct stat st;
  // Covers the first, a middle and the last of the directories that had to be created. The mask
  // 0777 strips the file type from st_mode.
  for (const std::string& d : {dir_ / "vol", dir_ / "vol/deep/action-api", dir}) {
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }
  ASSERT_EQ(stat((dir + "/access.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(FileModeTest, AppendsToAnExistingFileAndCountsItsSize) {
  const std::string logs = dir_ / "logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  // Six bytes short of 1 MiB (1048576), so the next record cannot fit and must cause a rotation,
  // but only if the size found at opening is counted.
  const std::string old(1048570, 'o');
  {
    CaptureFile pre(logs + "/access.log");
    ASSERT_EQ(write(pre.fd(), old.data(), old.size()), static_cast<ssize_t>(old.size()));
  }
  auto core = MakeCore(Utc(2024, 3, 4, 1, 15, 0));  // 09:15 local
  LogConf conf = FileConf(logs);
  conf.Rotation = "size";
  conf.MaxSize = 1;
  ASSERT_FALSE(core->Configure(conf));
  Info(*core, "pushes it over");
  core->Close();
  // The backup equals the old bytes exactly, so the rotation came before the new record was
  // written. Its name carries 09:15, the time the core opened the file.
  EXPECT_EQ(ReadFile(logs + "/access-2024-03-04T09:15:00+08:00.log"), old);
  EXPECT_THAT(ReadFile(logs + "/access.log"), HasSubstr("pushes it over"));
}

TEST_F(FileModeTest, DailyRotationJustAfterMidnight) {
  struct Row {
    const char* name;
    bool compress;
  };
  // Runs the same midnight with and without compression, with a fresh directory and a fresh core
  // for each.
  for (const Row& row : {Row{"plain backup", false}, Row{"compressed backup", true}}) {
    TempDir d;
    auto core = MakeCore(Utc(2024, 3, 4, 15, 59, 59, 900));  // 23:59:59.900 local
    LogConf conf = FileConf(d / "logs");
    conf.Compress = row.compress;
    ASSERT_FALSE(core->Configure(conf));
    Info(*core, "before midnight");
    // Moves the clock from 23:59:59.900 to 00:00:00.100 local time, so the two records fall on
    // different days though they are 200 ms apart.
    clock_->Advance(milliseconds(200));
    Info(*core, "after midnight");
    core->Close();  // waits for compression, then drains the files
    const std::string access = d / "logs/access.log";
    const std::string backup = access + "-2024-03-04";
    std::string backed_up;
    if (row.compress) {
      // With compression the plain backup must be gone once its .gz exists; without it, no .gz may
      // appear.
      EXPECT_FALSE(Exists(backup)) << row.name;
      backed_up = Gunzip(backup + ".gz");
    } else {
      EXPECT_FALSE(Exists(backup + ".gz")) << row.name;
      backed_up = ReadFile(backup);
    }
    ASSERT_EQ(SplitLines(backed_up).size(), 1u) << row.name;
    EXPECT_THAT(backed_up, HasSubstr("\"content\":\"before midnight\"")) << row.name;
    auto lines = SplitLines(ReadFile(access));
    // The two extra lines are the logger's own notes about compressing. They also go to
    // access.log, after the record that caused the rotation.
    ASSERT_EQ(lines.size(), row.compress ? 3u : 1u) << row.name;
    EXPECT_THAT(lines[0], HasSubstr("\"@timestamp\":\"2024-03-05T00:00:00.100+08:00\""));
    EXPECT_THAT(lines[0], HasSubstr("\"content\":\"after midnight\""));
    if (row.compress) {
      EXPECT_THAT(lines[1], HasSubstr("\"content\":\"compressing log file: " + backup + "\""));
      // The text stops at "took" because the time that follows is not fixed.
      EXPECT_THAT(lines[2], HasSubstr("\"content\":\"compressed log file: " + backup + ", took "));
      // Each record names the line that wrote it, not the first one of the task.
      int compressing = CoreLine(Member(lines[1], "caller"));
      int compressed = CoreLine(Member(lines[2], "caller"));
      EXPECT_GT(compressing, 0) << lines[1];
      EXPECT_GT(compressed, compressing) << lines[2];
    }
    // Other files had no record after midnight: no rotation without a record.
    EXPECT_THAT(ListNames(d / "logs"),
                ElementsAre("access.log",
                            row.compress ? "access.log-2024-03-04.gz" : "access.log-2024-03-04",
                            "error.log", "severe.log", "slow.log", "stat.log"));
  }
}

TEST_F(FileModeTest, SizeRotationLimits) {
  struct Row {
    const char* name;
    int64_t max_size;
    size_t want_backups;
  };
  // The records add up to about 2.7 MiB, so a limit of 1 MiB gives two full backups and a current
  // file with the rest, while a limit of 0 leaves one large file.
  const Row rows[] = {{"MaxSize 0 never rotates", 0, 0}, {"MaxSize 1 rotates", 1, 2}};
  for (const auto& row : rows) {
    TempDir d;
    auto core = MakeCore(Utc(2024, 3, 4, 1, 15, 0));
    LogConf conf = FileConf(d / "logs");
    conf.Rotation = "size";
    conf.MaxSize = row.max_size;
    ASSERT_FALSE(core->Configure(conf));
    const std::string pad(4000, 'p');
    size_t written = 0;
    for (int i = 0; i < 700; ++i) {  // about 2.7 MiB
      Info(*core, "r" + std::to_string(i) + pad);
      clock_->Advance(seconds(1));  // distinct backup names
    }
    core->Close();
    size_t backups = 0;
    for (const auto& name : ListNames(d / "logs")) {
      std::string text = ReadFile(d / "logs/" + name);
      // Counts the lines of all files in the directory, so the 700 at the end shows that no record
      // was lost or doubled by a rotation.
      written += SplitLines(text).size();
      // The dash keeps the current access.log out of the count.
      if (name.rfind("access-", 0) == 0) {
        ++backups;
        EXPECT_LE(text.size(), 1048576u) << row.name << " " << name;
        // A file is rotated when the next record no longer fits, so it falls short of the limit by
        // less than one record. Records here are a little over 4000 bytes, which 5000 covers.
        EXPECT_GT(text.size(), 1048576u - 5000u) << row.name << " " << name;
      }
    }
    EXPECT_EQ(backups, row.want_backups) << row.name;
    EXPECT_EQ(written, 700u) << row.name;
  }
}

// Size rotation at the byte level: a file is rotated before a record that
// would bring it above the limit, but a file with nothing in it takes any
// record whole (rotating it would only make an empty backup and never make
// the record fit). Records are given by size; each is its own letter.
TEST(SizeRotation, RotatesBeforeEveryRecordThatWouldPassTheLimit) {
  SetZone("XST-8");
  // The same limit in bytes as the max_size_mb of 1 set below.
  constexpr size_t kLimit = 1048576;
  struct Row {
    const char* name;
    size_t existing;                // bytes already in the file when opened
    std::vector<size_t> records;    // sizes, line feed included
    std::vector<std::string> want;  // letters per file: backups in name order, then current
  };
  // Two halves of 524288 bytes reach the limit exactly and stay together as "ab"; one byte more
  // moves b to a new file. In the last row 1048571 bytes are there already, and 6 more make
  // 1048577, one above the limit.
  const std::vector<Row> rows = {
      {"fills to the limit exactly", 0, {kLimit / 2, kLimit / 2}, {"ab"}},
      {"one byte over rotates", 0, {kLimit / 2, kLimit / 2 + 1}, {"a", "b"}},
      {"larger than the limit into an empty file", 0, {2 * kLimit}, {"", "a"}},
      {"larger than the limit, then a small one", 0, {2 * kLimit, 10}, {"", "a", "b"}},
      {"small, larger than the limit, small", 0, {10, 2 * kLimit, 10}, {"a", "b", "c"}},
      {"two larger than the limit", 0, {2 * kLimit, 2 * kLimit}, {"", "a", "b"}},
      {"exactly the limit into an empty file", 0, {kLimit, 2}, {"a", "b"}},
      {"existing bytes count", kLimit - 5, {6}, {"", "a"}},
  };
  // The records go in one at a time or as one buffer with marks, and both ways must give the same
  // files.
  for (bool batched : {false, true}) {
    for (const Row& row : rows) {
      std::string where = std::string(row.name) + (batched ? " (one batch)" : " (one by one)");
      TempDir d;
      const std::string path = d / "access.log";
      if (row.existing > 0) {
        CaptureFile pre(path);
        std::string old(row.existing, '.');
        ASSERT_EQ(write(pre.fd(), old.data(), old.size()), static_cast<ssize_t>(old.size()));
      }
      ManualClock clock(Utc(2024, 3, 4, 1, 15, 0));
      RotationConf conf;
      conf.by_size = true;
      conf.max_size_mb = 1;
      // Collects what the file reports through its print callback; it must still be empty at the
      // end, since no step here should fail.
      std::string printed;
      int rotations = 0;
      RotatingFile file(
          path, conf, clock, [&](std::string_view t) { printed.append(t); },
          [&](const std::string&) { ++rotations; });
      ASSERT_FALSE(file.Open()) << where;
      std::string all;
      std::vector<RotatingFile::Mark> marks;
      for (size_t i = 0; i < row.records.size(); ++i) {
        clock.Advance(seconds(1));  // distinct backup names
        // One byte less than the size, because the line feed makes up the rest.
        std::string record(row.records[i] - 1, static_cast<char>('a' + i));
        record.push_back('\n');
        if (batched) {
          all += record;
          // A mark holds the offset just past a record and that record's time, so a batch can be
          // cut between records. Sizes 10, 2097152 and 10 give the offsets 10, 2097162 and
          // 2097172.
          marks.push_back({all.size(), clock.Now()});
        } else {
          file.Write(record, clock.Now());
        }
      }
      if (batched) file.Write(all, marks);
      file.Close();
      std::vector<std::string> got;
      // A dash sorts before a dot, so names like access-2024... come ahead of access.log, which
      // matches the order of want.
      for (const std::string& name : ListNames(d.path())) {
        std::string text = ReadFile(d / name);
        std::string letters;
        for (size_t i = 0; i < text.size(); ++i) {
          // Dots are the bytes that were there before and line feeds end records, so neither
          // counts. Runs of a letter shrink to one, and a file with record a followed by b yields
          // "ab".
          if (text[i] == '.' || text[i] == '\n') continue;
          if (letters.empty() || letters.back() != text[i]) letters.push_back(text[i]);
        }
        // Every record is whole: its letter appears exactly its size minus one times.
        for (char c : letters) {
          // The letter leads back to its record: c is the third, index 2. One is taken off because
          // the line feed is not a letter.
          EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), c)),
                    row.records[static_cast<size_t>(c - 'a')] - 1)
              << where << " " << name;
        }
        got.push_back(letters);
      }
      EXPECT_EQ(got, row.want) << where;
      // Each rotation adds one file to the first, so three expected files mean two calls of the
      // callback.
      EXPECT_EQ(rotations, static_cast<int>(row.want.size()) - 1) << where;
      EXPECT_EQ(printed, "") << where;
    }
  }
}

// Rotations closer together than a second: the backup name of a file is
// the second it was opened, so a second rotation within that second must not
// rename onto the first backup (or onto its compressed form). Each record is
// 600,000 bytes of its own letter, so every second record passes the limit.
TEST(SizeRotation, RotationsWithinOneSecondOverwriteNoBackup) {
  SetZone("XST-8");
  struct Row {
    const char* name;
    std::vector<std::string> existing;  // names present before the first record
    std::vector<int> advance;           // seconds before each record
    std::vector<std::string> want;      // file name: letters in it
  };
  // In the first row b moves a to the name of 09:15:00. That name is then taken, so c, d and e
  // join b in a file that grows past the limit, and f, one second later, moves it to 09:15:01. In
  // the last row an existing .gz blocks the name of 09:15:00 in the same way, so a and b stay
  // together.
  const std::vector<Row> rows = {
      {"all within one second",
       {},
       {0, 0, 0, 0, 0, 1},
       {"access-2024-03-04T09:15:00+08:00.log:a", "access-2024-03-04T09:15:01+08:00.log:bcde",
        "access.log:f"}},
      {"spaced by a second",
       {},
       {0, 1, 1},
       {"access-2024-03-04T09:15:00+08:00.log:a", "access-2024-03-04T09:15:01+08:00.log:b",
        "access.log:c"}},
      {"compressed backup of the same second",
       {"access-2024-03-04T09:15:00+08:00.log.gz"},
       {0, 0, 1},
       {"access-2024-03-04T09:15:00+08:00.log.gz:", "access-2024-03-04T09:15:01+08:00.log:ab",
        "access.log:c"}},
  };
  for (const Row& row : rows) {
    TempDir d;
    // These files are created empty, so a name with nothing after the colon in want shows that the
    // file was left alone.
    for (const std::string& name : row.existing) {
      CaptureFile f(d / name);
    }
    ManualClock clock(Utc(2024, 3, 4, 1, 15, 0));
    RotationConf conf;
    conf.by_size = true;
    conf.max_size_mb = 1;
    std::string printed;
    RotatingFile file(
        d / "access.log", conf, clock, [&](std::string_view t) { printed.append(t); }, nullptr);
    ASSERT_FALSE(file.Open()) << row.name;
    for (size_t i = 0; i < row.advance.size(); ++i) {
      clock.Advance(seconds(row.advance[i]));
      // With its line feed a record has 600,000 bytes, and two make 1,200,000, above the limit of
      // 1048576.
      std::string record(599999, static_cast<char>('a' + i));
      record.push_back('\n');
      file.Write(record, clock.Now());
    }
    file.Close();
    std::vector<std::string> got;
    for (const std::string& name : ListNames(d.path())) {
      std::string letters;
      for (const std::string& line : SplitLines(ReadFile(d / name))) {
        // A line of full length means that no record was split between two files.
        ASSERT_EQ(line.size(), 599999u) << row.name << " " << name;
        letters.push_back(line[0]);
      }
      got.push_back(name + ":" + letters);
    }
    EXPECT_EQ(got, row.want) << row.name;
    EXPECT_EQ(printed, "") << row.name;
  }
}

TEST_F(FileModeTest, MaxBackupsKeepsTheNewest) {
  auto core = MakeCore(Utc(2024, 3, 4, 1, 15, 0));
  LogConf conf = FileConf(dir_ / "logs");
  conf.Rotation = "size";
  conf.MaxSize = 1;
  conf.MaxBackups = 3;
  ASSERT_FALSE(core->Configure(conf));
  // Three records stay below 1048576 bytes and a fourth would pass it. Twenty records therefore
  // fill six files and leave two records for the current one.
  const std::string pad(300000, 'p');  // three records fill a file
  for (int i = 0; i < 20; ++i) {
    Info(*core, "seq" + std::to_string(i) + "-" + pad);
    // Backup names are exact to the second, so a step between records keeps them distinct.
    clock_->Advance(seconds(1));
  }
  core->Close();
  std::set<int> seqs;
  size_t backups = 0;
  for (const auto& name : ListNames(dir_ / "logs")) {
    if (name.rfind("access", 0) != 0) continue;
    if (name != "access.log") ++backups;
    for (const auto& line : SplitLines(ReadFile(dir_ / "logs/" + name))) {
      // Skips past "seq" and reads up to the next dash; starting the search there avoids the
      // dashes in the timestamp.
      size_t b = line.find("seq") + 3;
      seqs.insert(std::stoi(line.substr(b, line.find('-', b) - b)));
    }
  }
  EXPECT_EQ(backups, 3u);
  // The current file and the three newest backups: the last records, no gap.
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(*seqs.rbegin(), 19);
  // The set has as many numbers as the range from the lowest to 19 holds, which is possible only
  // without a gap. Here the lowest is 9: backups with 9 to 17, then 18 and 19 in the current file.
  EXPECT_EQ(static_cast<int>(seqs.size()), 19 - *seqs.begin() + 1);
  EXPECT_EQ(seqs.size(), 11u);  // 3 backups of 3 records, 2 records in the current file
}

TEST_F(FileModeTest, KeepDaysRemovesOldBackupsAfterRotation) {
  const std::string logs = dir_ / "logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  // The old backups can be empty, since the cleanup goes by the date in the name.
  for (const char* n : {"access.log-2024-03-01", "access.log-2024-03-02", "access.log-2024-03-03",
                        "error.log-2024-03-01"}) {
    CaptureFile f(logs + "/" + n);
  }
  auto core = MakeCore(Utc(2024, 3, 9, 15, 59, 59));  // 2024-03-09 23:59:59 local
  LogConf conf = FileConf(logs);
  conf.KeepDays = 7;
  ASSERT_FALSE(core->Configure(conf));
  Info(*core, "a");
  clock_->Advance(seconds(2));  // 2024-03-10
  Info(*core, "b");
  core->Close();
  // Counting from March 10, seven days reach back to March 3, so the first two access backups are
  // gone. The equally old error.log backup stays because error.log received no record and so had
  // no rotation to start a cleanup.
  EXPECT_THAT(
      ListNames(logs),
      ElementsAre("access.log", "access.log-2024-03-03", "access.log-2024-03-09", "error.log",
                  "error.log-2024-03-01", "severe.log", "slow.log", "stat.log"));
}

TEST_F(FileModeTest, BackgroundFailuresAreRecordedAndLeaveFilesInPlace) {
  const std::string logs = dir_ / "logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  // A directory where the compressed backup must go, and an outdated "backup"
  // that cannot be removed.
  ASSERT_EQ(mkdir((logs + "/access.log-2024-03-04.gz").c_str(), 0755), 0);
  // With Compress on, the cleanup looks at .gz names, hence the ending. February 1 is well outside
  // the seven days, and the file inside keeps the directory from being removed.
  ASSERT_EQ(mkdir((logs + "/access.log-2024-02-01.gz").c_str(), 0755), 0);
  { CaptureFile f(logs + "/access.log-2024-02-01.gz/keep"); }
  auto core = MakeCore(Utc(2024, 3, 4, 15, 59, 59));
  LogConf conf = FileConf(logs);
  conf.Compress = true;
  conf.KeepDays = 7;
  ASSERT_FALSE(core->Configure(conf));
  Info(*core, "a");
  clock_->Advance(seconds(2));
  Info(*core, "b");
  core->Close();
  // The plain backup must survive a failed compression, because it is then the sole copy of record
  // a.
  EXPECT_TRUE(Exists(logs + "/access.log-2024-03-04"));
  std::string errors = ReadFile(logs + "/error.log");
  EXPECT_THAT(errors, HasSubstr("\"content\":\"compress error: open " + logs +
                                "/access.log-2024-03-04.gz: Is a directory\""));
  EXPECT_THAT(errors, HasSubstr("\"content\":\"failed to remove outdated file: " + logs +
                                "/access.log-2024-02-01.gz\""));
}

TEST_F(FileModeTest, FailedRotationIsReportedAndRetriedByTheNextRecord) {
  const std::string logs = dir_ / "logs";
  auto core = MakeCore(Utc(2024, 3, 4, 15, 59, 59));
  ASSERT_FALSE(core->Configure(FileConf(logs)));
  Info(*core, "first");
  // The backup name is taken by a non-empty directory: the rename fails.
  const std::string backup = logs + "/access.log-2024-03-04";
  // A regular file cannot be renamed onto a directory, so this makes the rotation fail without
  // special permissions.
  ASSERT_EQ(mkdir(backup.c_str(), 0755), 0);
  { CaptureFile f(backup + "/x"); }
  clock_->Advance(seconds(2));
  Info(*core, "lost");
  // Poll: the writer thread reports asynchronously.
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (err_.Read().find("rename") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // The system may describe the blocked name in different ways, so three error texts are accepted.
  // The time is local and comes from the manual clock.
  EXPECT_THAT(err_.Read(), ::testing::MatchesRegex(
                               "2024/03/05 00:00:01 rename .*/access.log .*/access.log-2024-03-04"
                               ": (Is a directory|Directory not empty|File exists)\n"));
  // May be done only after the error was seen; removed earlier, the directory might be gone before
  // the rename was tried, and the rotation would succeed.
  testing::RemoveTree(backup);
  Info(*core, "retried");
  core->Close();
  // The retried rotation still uses March 4, the day the file was opened, and the backup holds the
  // record from before midnight.
  EXPECT_THAT(ReadFile(backup), HasSubstr("first"));
  std::string current = ReadFile(logs + "/access.log");
  EXPECT_THAT(current, HasSubstr("retried"));
  EXPECT_THAT(current, ::testing::Not(HasSubstr("lost")));
}

TEST_F(FileModeTest, WriteFailureIsReportedOnStandardError) {
  const std::string logs = dir_ / "logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  // On Linux /dev/full can be opened for writing but fails writes with "No space left on device",
  // so Configure succeeds and the error appears with the first record.
  ASSERT_EQ(symlink("/dev/full", (logs + "/access.log").c_str()), 0);
  auto core = MakeCore(Utc(2024, 3, 5, 6, 0, 0));
  ASSERT_FALSE(core->Configure(FileConf(logs)));
  Info(*core, "nowhere to go");
  core->Close();
  EXPECT_THAT(err_.Read(), HasSubstr("2024/03/05 14:00:00 write " + logs +
                                     "/access.log: No space left on device\n"));
}

TEST_F(FileModeTest, AfterCloseRecordsGoToTheConsoleAndClosedWritersSaySo) {
  auto core = MakeCore(Utc(2024, 3, 5, 6, 0, 0));
  ASSERT_FALSE(core->Configure(FileConf(dir_ / "logs")));
  Info(*core, "into the file");
  core->Close();
  // The core can still be used after Close; its records now go to the console descriptors instead
  // of the files.
  Info(*core, "onto the console");
  EXPECT_THAT(ReadFile(dir_ / "logs/access.log"), HasSubstr("into the file"));
  EXPECT_THAT(out_.Read(), HasSubstr("onto the console"));
  // Writing straight to a closed file returns an error, and the text also goes to standard error
  // with a time in front, so it is not lost without a trace.
  Error e = core->WriteToFile(FileId::kError, "{\"late\":1}\n");
  EXPECT_EQ(e.Text(), "error: log file closed");
  EXPECT_EQ(err_.Read(), "2024/03/05 14:00:00 {\"late\":1}\n");
  EXPECT_EQ(ReadFile(dir_ / "logs/error.log"), "");
}

TEST_F(FileModeTest, ConcurrentWritersLoseNothing) {
  auto core = MakeCore(Utc(2024, 3, 5, 6, 0, 0));
  ASSERT_FALSE(core->Configure(FileConf(dir_ / "logs")));
  constexpr int kThreads = 8, kPerThread = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // running.
    threads.emplace_back([&, t] {
      std::vector<LogField> fields = {{"thread", int64_t{t}}};
      Caller caller{"x/y.cc", t};
      for (int i = 0; i < kPerThread; ++i) {
        core->Write(Kind::kInfo, "n" + std::to_string(i), &fields, &caller, nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  core->Close();
  auto lines = SplitLines(ReadFile(dir_ / "logs/access.log"));
  // Eight threads with 10,000 records each make 80,000 lines. With this count and no number seen
  // twice below, no record can be missing.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread));
  for (const auto& line : lines) {
    rapidjson::Document doc;
    doc.Parse(line.c_str(), line.size());
    // Two records mixed into one line would fail to parse, so this also checks that lines stay
    // whole.
    ASSERT_FALSE(doc.HasParseError()) << line;
    ASSERT_TRUE(doc.IsObject()) << line;
    int t = static_cast<int>(doc["thread"].GetInt64());
    // Drops the leading n, so "n123" gives 123.
    int i = std::stoi(std::string(doc["content"].GetString()).substr(1));
    ASSERT_FALSE(seen[t][i]) << line;
    seen[t][i] = true;
  }
}

// Callers that find the queue full write the queued batch themselves when
// the writer thread is not writing; batches must still reach the file in
// queue order and whole. A queue of one record makes nearly every record take
// that path; a larger one mixes both.
TEST(FileWriterTest, FullQueueKeepsOrderAndLosesNothing) {
  for (size_t capacity : {size_t{1}, size_t{3}, size_t{100}}) {
    SCOPED_TRACE(capacity);
    TempDir dir;
    ManualClock clock(Utc(2024, 3, 5, 6, 0, 0));
    std::string printed;
    // The clock is not moved in this test, so rotation stays out of the picture and one file
    // receives the records of all threads.
    FileWriter writer(
        dir / "access.log", RotationConf{}, clock, [&](std::string_view t) { printed += t; },
        nullptr, capacity);
    ASSERT_FALSE(writer.Open());
    constexpr int kThreads = 4, kPerThread = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          ASSERT_FALSE(writer.Write(std::to_string(t) + " " + std::to_string(i) + "\n"));
          // Flushes after every 1000 records of a thread, five times in all, while the other
          // threads go on writing.
          if (i % 1000 == 999) writer.Flush();
        }
      });
    }
    for (auto& th : threads) th.join();
    writer.Flush();
    // Everything queued is in the file once Flush returns, before Close.
    auto lines = SplitLines(ReadFile(dir / "access.log"));
    writer.Close();
    // Checked after Close, when the writer has finished and can no longer add to the text.
    EXPECT_EQ(printed, "");
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    // Holds the number expected next from each thread. Threads may interleave freely, but the
    // records of one thread must appear as 0, 1, 2 and so on, so a lost, doubled or swapped record
    // fails at its line.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
      size_t blank = line.find(' ');
      ASSERT_NE(blank, std::string::npos) << line;
      int t = std::stoi(line.substr(0, blank));
      ASSERT_EQ(std::stoi(line.substr(blank + 1)), next[t]) << line;
      ++next[t];
    }
  }
}

}  // namespace
}  // namespace platform::log
