// The engine's records as the panel gets them, and whose job is whose.
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "server/owners.h"
#include "server/records.h"
#include "status/status.h"

namespace tp {
namespace {

// Checks three things: the JSON text of the record types, the typed errors that carry some of them
// as payloads, and the rule that decides whether a job's owner name belongs to a given person. The
// JSON rows each go through this helper, which picks the writeJson overload by type and takes the
// finished text from a fresh writer. The error test builds errors and reads kind, text and payload
// back, also through a wrapper. The owner test builds one small configuration and runs a table of
// person and owner pairs against it.
template <class T>
std::string json(const T& v) {
  JsonWriter w;
  writeJson(w, v);
  return w.take();
}

TEST(Records, JsonFieldsInOrderWithOmissionsAndNullLists) {
  const Time t = *parseTime("2024-03-05T13:07:09.5Z");
  // Used inside the larger records below. Their expected text calls statusJson for this part, so
  // those rows check where the status is placed and not how it is written.
  const PrinterStatus jam{"fault", {"jammed", "no-paper"}, t};
  struct Case {
    const char* what;
    std::string got, want;
  };
  // The braces fill members by position, so reordering a struct's members changes what these rows
  // mean. An empty error and a pages_done of 0 are left out, but an allowance of 0 is written as 0
  // and only a missing one becomes null. An empty list is written as null, not as []. In the rows
  // with a status, the raw string ends right after "status":, so the closing brace is added
  // separately.
  const Case cases[] = {
      {"result", json(ReleaseResult{7, "sent", ""}), R"({"id":7,"state":"sent"})"},
      {"result with error", json(ReleaseResult{7, "held", "a <b> & c"}),
       R"({"id":7,"state":"held","error":"a \u003cb\u003e \u0026 c"})"},
      {"redirect, no pages", json(RedirectResult{3, "sent", "", 0}), R"({"id":3,"state":"sent"})"},
      {"redirect with pages", json(RedirectResult{3, "sent", "x", 4}),
       R"({"id":3,"state":"sent","error":"x","pages_done":4})"},
      {"policy without allowance", json(Policy{std::nullopt, true, false}),
       R"({"remaining_pages":null,"colour_allowed":true,"force_duplex":false})"},
      {"policy with allowance", json(Policy{0, false, true}),
       R"({"remaining_pages":0,"colour_allowed":false,"force_duplex":true})"},
      {"quota", json(QuotaError{9, 10}), R"({"remaining":9,"needed":10})"},
      {"alternate", json(Alternate{"b", "Lobby", "Floor 1", jam}),
       R"({"id":"b","name":"Lobby","location":"Floor 1","status":)" + statusJson(jam) + "}"},
      {"fault without alternates", json(PrinterFault{"a", jam, {}}),
       R"({"printer":"a","status":)" + statusJson(jam) + R"(,"alternates":null})"},
      {"fault with alternates", json(PrinterFault{"a", unknownStatus(), {Alternate{"b", "B", "", unknownStatus()}}}),
       R"({"printer":"a","status":)" + statusJson(unknownStatus()) + R"(,"alternates":[{"id":"b","name":"B","location":"","status":)" +
           statusJson(unknownStatus()) + "}]}"},
      {"empty result list", json(std::vector<ReleaseResult>{}), "null"},
      {"result list", json(std::vector<ReleaseResult>{{1, "sent", ""}, {2, "held", "e"}}),
       R"([{"id":1,"state":"sent"},{"id":2,"state":"held","error":"e"}])"},
      {"empty alternates", json(std::vector<Alternate>{}), "null"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each row that differs, by its
  // label.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Records, ErrorsCarryKindTextAndPayload) {
  // 2 pages remaining, 5 needed. The message is a fixed text without these numbers; a caller that
  // wants them has to read the payload.
  Error q = quotaError({2, 5});
  EXPECT_EQ(q.kind(), ErrorKind::Quota);
  EXPECT_EQ(q.message(), "Not enough pages left — ask for more in your Tarnwey portal");
  EXPECT_EQ(*q.payload<QuotaError>(), (QuotaError{2, 5}));
  // Still recognisable when wrapped.
  Error wrapped = q.wrap("release: ");
  // A wrapped error is searched with find, which reaches the quota error inside it together with
  // its payload. ASSERT stops here on null, because the next line dereferences the result.
  ASSERT_NE(wrapped.find(ErrorKind::Quota), nullptr);
  EXPECT_EQ(*wrapped.find(ErrorKind::Quota)->payload<QuotaError>(), (QuotaError{2, 5}));

  Error f = printerFault({"a", unknownStatus(), {}});
  EXPECT_EQ(f.kind(), ErrorKind::PrinterFault);
  EXPECT_EQ(f.message(), "the printer needs attention");
  EXPECT_EQ(f.payload<PrinterFault>()->printer, "a");
  // Asking for a payload of another type gives null, so a caller can probe for one kind after
  // another.
  EXPECT_EQ(f.payload<QuotaError>(), nullptr);

  EXPECT_TRUE(isNotAllowedHere(notAllowedHere()));
  EXPECT_EQ(notAllowedHere().message(), "You can't print at this machine. Ask the office.");
  // A plain error that holds just the first sentence of the text is not taken for a refusal.
  EXPECT_FALSE(isNotAllowedHere(Error("You can't print at this machine.")));
}

// Whose job is whose: a person's name in any form, their aliases, and the
// user@domain forms that lead back to them; someone not configured owns
// only their own name.
TEST(OwnerMatch, PersonNamesAliasesAndDomainForms) {
  auto cfg = std::make_shared<Config>();
  UserCfg jsmith;
  jsmith.username = "jsmith";
  jsmith.email = "jsmith@corp.example";
  // The second alias is written with a domain, yet the table expects it to match OTHER\jane as
  // well: the part before the backslash does not count.
  jsmith.aliases = {"j.smith", "CORP\\jane"};
  UserCfg bob;
  bob.username = "Bob";
  bob.email = "bob@other.example";
  bob.aliases = {"jsmith@other.test"};  // someone else's alias in jsmith's user@domain form
  cfg->users = {jsmith, bob};
  // The configuration is filled through the non-const pointer first and handed on as a ConfigPtr
  // once complete.
  ConfigPtr c = cfg;

  struct Case {
    const char* person;
    const char* owner;
    bool owns;
  } cases[] = {
      {"jsmith", "jsmith", true},
      {"jsmith", "CORP\\JSmith", true},
      {"jsmith", " J.Smith ", true},               // an alias
      {"jsmith", "OTHER\\jane", true},             // an alias written with a domain
      {"jsmith", "jsmith@corp.example", true},     // found by user@domain
      {"jsmith", "jsmith@elsewhere.example", false},
      {"jsmith", "jsmith@other.test", false},      // bob's alias
      {"jsmith", "bob", false},
      {"jsmith", "", false},
      {"jsmith", "  ", false},
      {"jsmith", "@jsmith", false},
      {"jsmith", "jsmith@", false},
      {"CORP\\JSmith", "jsmith", true},            // the person's name is looked up too
      {"j.smith", "jsmith", true},
      {"jsmith@corp.example", "j.smith", true},
      {"dave", "dave", true},                      // a directory person not in the configuration
      {"dave", "DOMAIN\\Dave", true},
      {"dave", "bob", false},
      {"dave", "dave@corp.example", false},
      {"bob", "bob@other.example", true},
      {"bob", "BOB@x", false},
      {"bob", "jsmith@other.test", true},
      {"guest", "other\\guest", true},
      {"SITE\\Guest", "guest", true},
      {"guest", "unknown", false},
  };
  for (const auto& k : cases) {
    // The matcher is built once for a person and can then be asked about many owners; here each
    // row builds its own, since the person changes.
    OwnerMatch m(c, k.person);
    EXPECT_EQ(m.owns(k.owner), k.owns) << k.person << " / " << k.owner;
  }
}

}  // namespace
}  // namespace tp
