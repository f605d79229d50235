#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using namespace tp;

namespace {
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tp-files-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};
}  // namespace

TEST(WriteFileAtomic, ReplacesWholeWithMode) {
  TempDir d;
  std::string p = d.path + "/state.json";
  ASSERT_TRUE(writeFileAtomic(p, "old", 0600));
  ASSERT_TRUE(writeFileAtomic(p, "new content", 0644));
  EXPECT_EQ(*readFile(p), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(::access((p + ".tmp").c_str(), F_OK), 0);
}

TEST(WriteFileAtomic, FailedRenameLeavesTmpAndOldFile) {
  TempDir d;
  // The target is a non-empty folder, so the rename fails.
  std::string p = d.path + "/target";
  ASSERT_TRUE(makeDirs(p + "/inner", 0700));
  Status st = writeFileAtomic(p, "fresh", 0600);
  EXPECT_FALSE(st);
  EXPECT_EQ(*readFile(p + ".tmp"), "fresh");
}

TEST(ReadFile, MissingFileIsNotFound) {
  auto r = readFile("/nonexistent/tp/file");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  EXPECT_EQ(r.error().message(), "open /nonexistent/tp/file: no such file or directory");
}

TEST(Paths, DirAndJoin) {
  EXPECT_EQ(dirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(dirName("c.json"), ".");
  EXPECT_EQ(dirName("/c.json"), "/");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
}

TEST(ErrorWrap, KindSurvivesContext) {
  auto r = readFile("/nonexistent/x");
  Error e = r.error().wrap("config /nonexistent/x: ");
  EXPECT_EQ(e.message(), "config /nonexistent/x: open /nonexistent/x: no such file or directory");
  EXPECT_TRUE(e.is(ErrorKind::NotFound));
  EXPECT_FALSE(e.is(ErrorKind::Quota));
}
