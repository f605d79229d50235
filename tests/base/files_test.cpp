/*
 * Tests atomic file replacement, scratch files, reading, path helpers and error context against a
 * real folder under /tmp. The write tests look at the folder as well as the file, since a scratch
 * file left behind or a link written through would not show in the returned status. Modes are
 * checked under a changed umask, so a mode that merely came out right by the usual umask would
 * fail.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace tp;

namespace {
// A fresh folder for one test, removed with its contents by the destructor, also when an ASSERT
// leaves the test early.
struct TempDir {
  std::string path;
  TempDir() {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/tp-files-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};
// The names the folder holds, for checking that nothing was left behind.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // Folder order is unspecified, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(WriteFileAtomic, ReplacesWholeWithMode) {
  TempDir d;
  std::string p = d.path + "/state.json";
  ASSERT_TRUE(writeFileAtomic(p, "old", 0600));
  // The second write asks for another mode, which shows that the old file's 0600 is not carried
  // over.
  ASSERT_TRUE(writeFileAtomic(p, "new content", 0644));
  EXPECT_EQ(*readFile(p), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(::access((p + ".tmp").c_str(), F_OK), 0);
}

TEST(WriteFileAtomic, FailedRenameLeavesOldFileAndNoScratch) {
  TempDir d;
  // The target is a non-empty folder, so the rename fails.
  std::string p = d.path + "/target";
  ASSERT_TRUE(makeDirs(p + "/inner", 0700));
  Status st = writeFileAtomic(p, "fresh", 0600);
  EXPECT_FALSE(st);
  EXPECT_EQ(names(d.path), std::vector<std::string>{"target"});
}

// A writer running as root in a folder others can write must never follow
// a link planted where a scratch file might go, and never leave the secret
// readable by others, whatever the umask.
TEST(WriteFileAtomic, PlantedLinksAreNeverFollowed) {
  TempDir d;
  std::string victim = d.path + "/victim";
  ASSERT_TRUE(writeFileAtomic(victim, "root's own", 0644));
  std::string p = d.path + "/portal.json";
  // The empty suffix plants a link at the target path itself.
  for (const char* suffix : {".tmp", ".new", ".tmp-", ""}) {
    ASSERT_EQ(::symlink(victim.c_str(), (p + suffix).c_str()), 0) << suffix;
  }
  // With umask 0 nothing is masked off, so 0600 must come from the writer. The umask belongs to
  // the whole process and is put back before an ASSERT can return.
  mode_t old = ::umask(0);
  Status st = writeFileAtomic(p, "token", 0600);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*readFile(victim), "root's own");
  struct stat sb {};
  // lstat looks at the path itself; stat would follow a link and report the victim.
  ASSERT_EQ(::lstat(p.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));  // the link at the path itself is replaced, not written through
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(*readFile(p), "token");
  EXPECT_EQ(names(d.path),
            (std::vector<std::string>{"portal.json", "portal.json.new", "portal.json.tmp", "portal.json.tmp-", "victim"}));
}

TEST(CreateTempBeside, FreshNameModeFromTheStart) {
  TempDir d;
  std::string p = d.path + "/site.key";
  // This umask would cut 0644 to 0600, so the mode expected below has to be set regardless of it.
  mode_t old = ::umask(077);
  auto a = createTempBeside(p, 0644);
  auto b = createTempBeside(p, 0644);
  ::umask(old);
  ASSERT_TRUE(a && b);
  // Both scratch files exist at once, so the same target must give two names.
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path.rfind(p + ".tmp-", 0), 0u);
  struct stat sb {};
  ASSERT_EQ(::fstat(a->fd.get(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_EQ(sb.st_size, 0);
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
  // wrap puts its text in front and keeps the kind, so callers can still test for NotFound.
  Error e = r.error().wrap("config /nonexistent/x: ");
  EXPECT_EQ(e.message(), "config /nonexistent/x: open /nonexistent/x: no such file or directory");
  EXPECT_TRUE(e.is(ErrorKind::NotFound));
  EXPECT_FALSE(e.is(ErrorKind::Quota));
}
