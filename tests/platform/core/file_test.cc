/*
 * Checks ReadFile against real files and the wording of operating system errors. The fixture gives
 * each test its own temporary directory and remembers the files made there so that it can remove
 * them afterwards. The error tests need no files and compare the two text styles, one as the
 * system words it and one starting in lower case.
 */
#include "platform/core/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/core_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only empty directories, so the files go first, then sub, then the directory
    // itself. Where a test made no sub, that rmdir fails and the result is ignored.
    for (const std::string& p : made_) ::unlink(p.c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Make(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    made_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(ReadFileTest, ContentAndErrors) {
  std::string big(200 * 1024, 'x');  // more than one read
  // A NUL at byte 102400 of 204800 would cut the content short if it were handled as a C string on
  // the way.
  big[100 * 1024] = '\0';
  const std::string small = Make("small", "a\nb");
  const std::string whole = Make("big", big);
  const std::string empty = Make("empty", "");
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);

  struct Row {
    std::string name;
    std::string path;
    size_t max;
    std::string want;  // content, or the error text
    bool ok;
  };
  // The limit is inclusive: the 3 bytes of "a\nb" pass with max 3 and fail with max 2, and an
  // empty file passes with max 0. The prefix tells which step failed: a directory opens and then
  // fails in the read, a missing path fails in the open.
  const std::vector<Row> rows = {
      {"small", small, 3, "a\nb", true},
      {"empty", empty, 0, "", true},
      {"several reads, NUL kept", whole, big.size(), big, true},
      {"one byte over", small, 2, "read " + small + ": file is larger than 2 bytes", false},
      {"over after several reads", whole, big.size() - 1,
       "read " + whole + ": file is larger than " + std::to_string(big.size() - 1) + " bytes",
       false},
      {"missing", dir_ + "/none", 10, "open " + dir_ + "/none: no such file or directory", false},
      {"a directory", dir_ + "/sub", 10, "read " + dir_ + "/sub: is a directory", false},
      {"under a file", small + "/x", 10, "open " + small + "/x: not a directory", false},
  };
  for (const Row& r : rows) {
    Result<std::string> got = ReadFile(r.path, r.max);
    // Must stop the test on a mismatch, since the next line takes the value or the error according
    // to r.ok.
    ASSERT_EQ(got.ok(), r.ok) << r.name;
    EXPECT_EQ(r.ok ? *got : got.error().Text(), r.want) << r.name;
  }
}

// /proc files report no size; they are read to their end all the same.
TEST_F(ReadFileTest, ProcFile) {
  Result<std::string> got = ReadFile("/proc/self/cmdline", 1 << 20);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_FALSE(got->empty());
}

TEST(OsErrorTest, Texts) {
  struct Row {
    int err;
    std::string system, os;
  };
  const std::vector<Row> rows = {
      {ENOENT, "No such file or directory", "no such file or directory"},
      {EISDIR, "Is a directory", "is a directory"},
      {EACCES, "Permission denied", "permission denied"},
      {0, "Success", "success"},
      {123456, "Unknown error 123456", "unknown error 123456"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(SystemErrorText(r.err), r.system);
    EXPECT_EQ(OsErrorText(r.err), r.os);
  }
  EXPECT_EQ(OsError("open /x", ENOENT).Text(), "open /x: no such file or directory");
  // SystemError keeps the capital of the system's text, where OsError above lowers it.
  EXPECT_EQ(SystemError("write /x", ENOSPC).Text(), "write /x: No space left on device");
}

}  // namespace
}  // namespace platform
