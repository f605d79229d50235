// Card links: the file, the link rules and the portal hook.
#include "auth/card_links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "auth/errors.h"
#include "base/files.h"
#include "base/log.h"
#include "temp_dir.h"

namespace tp {
namespace {

using testing::TempDir;

// Runs the card table against real files: each test opens cards.json in a temporary folder of its
// own, changes links, and compares the table in memory with the bytes on disk. Links are added
// through linkLocal, which stays local, through link, which asks the remote hook first when one is
// set, or through forceSet, which overrides existing links. The constants A to D are four distinct
// 64-character keys used where card hashes are expected. Because CardLinks::encode also gives the
// expected file text, one test spells out the literal bytes.
const std::string A(64, 'a'), B(64, 'b'), C(64, 'c'), D(64, 'd');

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// open the caller gets nullptr and the failure is already recorded.
std::unique_ptr<CardLinks> openIn(const TempDir& dir) {
  auto c = openCardLinks(dir.path());
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(CardLinks, FileBytesModeAndReopen) {
  TempDir dir;
  auto links = openIn(dir);
  EXPECT_TRUE(links->all().empty());
  EXPECT_FALSE(exists(dir.file("cards.json")));  // a missing file is an empty table, not written

  // B goes in before A, so the bytes expected below show that the file is ordered by key and not
  // by insertion.
  ASSERT_TRUE(links->linkLocal(B, "CORP\\Bob", false, {}));
  ASSERT_TRUE(links->linkLocal(A, "anna<&>", false, {}));
  EXPECT_EQ(*readFile(dir.file("cards.json")),
            "{\n \"" + A + "\": \"anna\\u003c\\u0026\\u003e\",\n \"" + B + "\": \"CORP\\\\Bob\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("cards.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(dir.file("cards.json.tmp")));

  // A second object on the same folder can know the links only from the file, so equality shows
  // that the escapes are undone on reading.
  auto again = openIn(dir);
  EXPECT_EQ(again->all(), links->all());
  EXPECT_EQ(again->lookup(A), "anna<&>");
  EXPECT_EQ(again->lookup(C), std::nullopt);

  links->unlink(A, "anna<&>");
  // The stored name is "CORP\Bob"; plain "bob" still removes it, since the domain prefix and
  // letter case do not count when people are compared.
  links->unlink(B, "bob");
  // Removing the last link leaves an empty table in the file; the file itself is not deleted.
  EXPECT_EQ(*readFile(dir.file("cards.json")), "{}");
}

TEST(CardLinks, OpenRefusesWhatIsNotATableOfNames) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"{\"aa\": \"x\", \"bb\": \"y\"}\n", true},
      {"", false},
      {"{", false},
      {"[]", false},
      {"null", false},
      {"{\"aa\": 1}", false},
      {"{\"aa\": null}", false},
      {"{\"aa\": \"x\"} trailing", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The temporary stream is destroyed at the end of this statement, so the text is flushed
    // before the table is opened.
    std::ofstream(dir.file("cards.json"), std::ios::binary) << c.text;
    auto links = openCardLinks(dir.path());
    EXPECT_EQ(links.ok(), c.ok) << c.text;
    if (!c.ok) {
      // rfind with position 0 tests for a prefix: the message has to start with the file name.
      EXPECT_EQ(links.error().message().rfind("cards.json: ", 0), 0u) << links.error().message();
    }
  }
  // A folder in place of the file is an error, unlike a missing file, which counts as an empty
  // table.
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("cards.json").c_str(), 0700), 0);
  auto links = openCardLinks(dir.path());
  ASSERT_FALSE(links);
  EXPECT_NE(links.error().message().find("is a directory"), std::string::npos) << links.error().message();
}

TEST(CardLinks, LinkRules) {
  using M = std::map<std::string, std::string>;
  // One row is a table before the call, the cards the configuration knows, the arguments of link,
  // and what must hold afterwards. An empty err means success; written tells whether the call
  // saved the file.
  struct Case {
    const char* what;
    M table;         // before
    KnownCards known;
    std::string hash;
    const char* user;
    bool replace;
    std::optional<SignInError> err;
    M after;
    bool written;
  } cases[] = {
      {"a first card", {}, {}, A, "anna", false, {}, {{A, "anna"}}, true},
      {"the same card again, another spelling", {{A, "anna"}}, {}, A, "CORP\\Anna", false, {}, {{A, "anna"}}, false},
      {"a card linked to someone else", {{A, "bob"}}, {}, A, "anna", true, SignInError::CardTaken, {{A, "bob"}}, false},
      {"a second card without replace", {{A, "anna"}}, {}, B, "anna", false, SignInError::HasCard, {{A, "anna"}}, false},
      {"a second card with replace", {{A, "anna"}, {C, "bob"}}, {}, B, " ANNA", true, {}, {{B, " ANNA"}, {C, "bob"}}, true},
      {"a card the configuration gives to another", {}, {{A, "bob"}}, A, "anna", false, SignInError::CardTaken, {}, false},
      {"a card the configuration gives to the same person", {}, {{A, "DOM\\Anna"}}, A, "anna", false, {}, {{A, "anna"}}, true},
      {"the configuration wins over the table", {{A, "anna"}}, {{A, "bob"}}, A, "anna", false, SignInError::CardTaken, {{A, "anna"}}, false},
  };
  // In the row "a second card with replace", " ANNA" is the same person as "anna", so A is
  // dropped, B is stored with the spelling just given, and bob's C stays.
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.table.empty()) {
      ASSERT_TRUE(writeFileAtomic(dir.file("cards.json"), CardLinks::encode(c.table), 0600));
    }
    // The table is in memory from here on. The file is removed next, so if it exists after link,
    // that call wrote it; refusals and repeated links must leave it absent.
    auto links = openIn(dir);
    ::unlink(dir.file("cards.json").c_str());
    Status st = links->link(c.hash, c.user, c.replace, c.known);
    if (c.err) {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(signInErrorOf(st.error()), c.err) << c.what;
    } else {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
    }
    EXPECT_EQ(links->all(), c.after) << c.what;
    EXPECT_EQ(exists(dir.file("cards.json")), c.written) << c.what;
    if (c.written) {
      EXPECT_EQ(*readFile(dir.file("cards.json")), CardLinks::encode(c.after)) << c.what;
    }
  }
}

TEST(CardLinks, ForceSetAndUnlink) {
  TempDir dir;
  auto links = openIn(dir);
  ASSERT_TRUE(links->linkLocal(A, "anna", false, {}));
  ASSERT_TRUE(links->linkLocal(B, "bob", false, {}));
  // Taking bob's card for anna drops anna's own.
  links->forceSet(B, "Anna");
  // Both earlier links are gone: B changed hands, and A was dropped because "Anna" and "anna" are
  // one person.
  EXPECT_EQ(links->all(), (std::map<std::string, std::string>{{B, "Anna"}}));
  // Unlink only for the person it is linked to.
  links->unlink(B, "bob");
  EXPECT_EQ(links->lookup(B), "Anna");
  // A hash that is not in the table is ignored.
  links->unlink(C, "anna");
  links->unlink(B, "CORP\\anna");
  EXPECT_EQ(links->lookup(B), std::nullopt);
  EXPECT_EQ(*readFile(dir.file("cards.json")), "{}");
}

TEST(CardLinks, WriteFailureKeepsTheLinkInMemory) {
  TempDir dir;
  // Opening has to come before the folder is made, because opening fails on a folder of that name.
  auto links = openIn(dir);
  // A non-empty folder where the file must go makes every save fail.
  ASSERT_EQ(::mkdir(dir.file("cards.json").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("cards.json/inner").c_str(), 0700), 0);
  Status st = links->linkLocal(A, "anna", false, {});
  ASSERT_FALSE(st);
  // The error reports the failed save only; the link is not rolled back and works until the
  // process ends.
  EXPECT_EQ(links->lookup(A), "anna");

  std::vector<std::string> lines;
  // The sink holds a reference to lines, so it must be reset before the test returns.
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  // forceSet and unlink have no result checked here; each reports its failed save as one log line,
  // hence two lines in all.
  links->forceSet(B, "bob");
  links->unlink(B, "bob");
  log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"could not save cards.json\" err="), std::string::npos) << lines[0];
}

TEST(CardLinks, PortalHookDecidesFirstAndRunsOutsideTheLock) {
  TempDir dir;
  auto links = openIn(dir);
  // Two levels of answer: an empty optional means the hook did not handle the request, while a
  // Status inside it is the final result, good or bad.
  std::optional<Status> answer;
  int calls = 0;
  links->setRemote([&](const std::string& hash, const std::string& user, bool replace, const KnownCards& known) {
    calls++;
    EXPECT_EQ(hash, A);
    EXPECT_EQ(user, "anna");
    EXPECT_TRUE(replace);
    EXPECT_EQ(known.size(), 1u);
    (void)links->lookup(hash);  // would never return if the lock were held
    return answer;
  });
  // The known card D belongs to someone else and differs from A, so it does not stand in the way
  // when the link is finally made locally.
  const KnownCards known{{D, "dave"}};

  answer = Status(signInError(SignInError::NotSetUpForCards));
  Status st = links->link(A, "anna", true, known);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "you are not set up for card sign-in here; ask the office");
  EXPECT_TRUE(links->all().empty());

  answer = Status();  // handled: the portal's pull finishes the link later
  EXPECT_TRUE(links->link(A, "anna", true, known));
  EXPECT_TRUE(links->all().empty());

  answer.reset();  // not handled: linked here
  EXPECT_TRUE(links->link(A, "anna", true, known));
  EXPECT_EQ(links->lookup(A), "anna");
  EXPECT_EQ(calls, 3);
}

TEST(CardLinks, ConcurrentChangesLeaveAFileThatMatchesTheTable) {
  TempDir dir;
  auto links = openIn(dir);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        // Gives 64 characters that differ by thread and round: thread 2 in round 3 ends in "cd".
        // No two calls therefore compete for the same card.
        std::string hash = std::string(62, 'a') + static_cast<char>('a' + t) + static_cast<char>('a' + i % 20);
        std::string user = "user" + std::to_string(t);
        // Rounds 0, 3, 6 and 9 force the link and the others replace it, so both ways of changing
        // the table overlap.
        if (i % 3 == 0) links->forceSet(hash, user);
        else (void)links->linkLocal(hash, user, true, {});
        (void)links->lookup(hash);
      }
    });
  for (auto& th : threads) th.join();
  auto table = links->all();
  EXPECT_EQ(table.size(), 4u);  // one card per person
  // Were an older copy of the table saved after a newer one, the file would differ from memory
  // here.
  EXPECT_EQ(*readFile(dir.file("cards.json")), CardLinks::encode(table));
}

}  // namespace
}  // namespace tp
