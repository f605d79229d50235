// The engine's records as the panel gets them, and whose job is whose.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "base/json_writer.h"
#include "server/owners.h"
#include "server/records.h"
#include "status/status.h"

namespace tp {
namespace {

template <class T>
std::string json(const T& v) {
  JsonWriter w;
  writeJson(w, v);
  return w.take();
}

TEST(Records, JsonFieldsInOrderWithOmissionsAndNullLists) {
  const Time t = *parseTime("2024-03-05T13:07:09.5Z");
  const PrinterStatus jam{"fault", {"jammed", "no-paper"}, t};
  struct Case {
    const char* what;
    std::string got, want;
  };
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
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Records, ErrorsCarryKindTextAndPayload) {
  Error q = quotaError({2, 5});
  EXPECT_EQ(q.kind(), ErrorKind::Quota);
  EXPECT_EQ(q.message(), "Not enough pages left — ask for more in your Tarnwey portal");
  EXPECT_EQ(*q.payload<QuotaError>(), (QuotaError{2, 5}));
  // Still recognisable when wrapped.
  Error wrapped = q.wrap("release: ");
  ASSERT_NE(wrapped.find(ErrorKind::Quota), nullptr);
  EXPECT_EQ(*wrapped.find(ErrorKind::Quota)->payload<QuotaError>(), (QuotaError{2, 5}));

  Error f = printerFault({"a", unknownStatus(), {}});
  EXPECT_EQ(f.kind(), ErrorKind::PrinterFault);
  EXPECT_EQ(f.message(), "the printer needs attention");
  EXPECT_EQ(f.payload<PrinterFault>()->printer, "a");
  EXPECT_EQ(f.payload<QuotaError>(), nullptr);

  EXPECT_TRUE(isNotAllowedHere(notAllowedHere()));
  EXPECT_EQ(notAllowedHere().message(), "You can't print at this machine. Ask the office.");
  EXPECT_FALSE(isNotAllowedHere(Error("You can't print at this machine.")));
}

// The engine decides ownership inside store filters without asking sign-in;
// its answers must be those of sign-in's own rule.
TEST(OwnerMatch, AgreesWithSignIn) {
  auto cfg = std::make_shared<Config>();
  UserCfg anna;
  anna.username = "anna";
  anna.email = "anna@example.test";
  anna.aliases = {"SITE\\a.smith", "asmith@corp.test"};
  UserCfg bob;
  bob.username = "Bob";
  bob.aliases = {"anna@other.test"};  // someone else's alias in anna's user@domain form
  cfg->users = {anna, bob};
  ConfigPtr c = cfg;
  AuthOptions opts;
  opts.key = std::string(32, 'k');
  opts.cfg = [c] { return c; };
  Auth auth(opts);

  const std::vector<std::string> people{"anna", "ANNA", "a.smith", "bob", "guest", "SITE\\Guest", "anna@example.test"};
  const std::vector<std::string> owners{"anna",         " Anna ",         "SITE\\anna",        "a.smith",
                                        "asmith@corp.test", "anna@example.test", "anna@corp.test", "anna@other.test",
                                        "anna@nowhere.test", "bob",         "BOB@x",             "guest",
                                        "other\\guest", "",               "  ",                "@anna",
                                        "unknown",      "anna@"};
  for (const std::string& person : people)
    for (const std::string& owner : owners) {
      OwnerMatch m(c, person);
      EXPECT_EQ(m.owns(owner), auth.ownsName(person, owner)) << person << " / " << owner;
    }
}

}  // namespace
}  // namespace tp
