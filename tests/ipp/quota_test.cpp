// The spool's quota: in all and per client address, through the ledger and
// through the real handler.
#include "ipp/quota.h"

#include <gtest/gtest.h>

#include "ipp/service.h"
#include "ipp_fixture.h"
#include "site_config.h"
#include "store/store.h"
#include "support/temp_dir.h"

using namespace tp;
using namespace tp::test;

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

IppPtr printJob(const std::string& user, ipp_op_t op = IPP_OP_PRINT_JOB) {
  IppPtr r = newRequest(op);
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", user);
  addText(r.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", "application/octet-stream");
  return r;
}

From from(const std::string& host) { return From{.remote = host + ":40000"}; }

}  // namespace

// The ledger's sums: stored documents, uploads under way and uploads that
// settled after one began all count; what one charges is given back when it
// is refused.
TEST(SpoolQuota, Ledger) {
  SpoolQuota q(100 * kMiB);
  SpoolUse stored{10 * kMiB, 0};  // what the store holds
  auto storedUse = [&](const std::string& client) { return SpoolUse{stored.total, client == "a" ? stored.client : 0}; };
  const SpoolLimits limits{100 * kMiB, 60 * kMiB};

  auto a = q.begin("a", limits, storedUse);
  ASSERT_TRUE(a->take(50 * kMiB));
  // The client's share: 60 MiB, 50 of them charged.
  Status over = a->take(11 * kMiB);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "document larger than the 60 MB left for this computer");

  // Another client sees a's bytes under way: 10 + 50 stored or charged.
  auto b = q.begin("b", limits, storedUse);
  ASSERT_TRUE(b->take(40 * kMiB));
  Status full = b->take(1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "document larger than the 40 MB left in the spool");

  // a's document is saved: the store holds it before a settles. c reads the
  // store before that, and still counts a's bytes through the settle.
  auto c = q.begin("c", limits, storedUse);
  stored.total += 50 * kMiB;
  stored.client += 50 * kMiB;
  a->settle();
  EXPECT_FALSE(c->hasRoom()) << "a's settled bytes and b's charged ones fill the spool";

  // b's document is refused and deleted: its charge goes back uncounted.
  b.reset();
  EXPECT_TRUE(c->hasRoom());
  EXPECT_TRUE(c->take(40 * kMiB));
  EXPECT_FALSE(c->take(1));

  // A new upload of a reads the store, where its settled document is.
  c.reset();
  auto a2 = q.begin("a", limits, storedUse);
  Status share = a2->hasRoom();
  EXPECT_TRUE(share) << "50 of a's 60 MiB are used";
  EXPECT_TRUE(a2->take(10 * kMiB));
  EXPECT_FALSE(a2->take(1));
}

TEST(SpoolQuota, Limits) {
  SpoolQuota q(1000 * kMiB);
  struct Case {
    int64_t quotaMb;
    int percent;
    SpoolLimits want;
  } cases[] = {
      {0, 0, {1000 * kMiB, 250 * kMiB}},        // the measured default, a quarter each
      {40, 0, {40 * kMiB, 10 * kMiB}},
      {40, 100, {40 * kMiB, 40 * kMiB}},
      {3, 33, {3 * kMiB, 3 * kMiB * 33 / 100}},
      {int64_t{1} << 62, 50, {(std::numeric_limits<int64_t>::max() / kMiB) * kMiB,
                               (std::numeric_limits<int64_t>::max() / kMiB) * kMiB / 2}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.spoolQuotaMb = c.quotaMb;
    cfg.spoolSharePercent = c.percent;
    SpoolLimits l = q.limits(cfg);
    EXPECT_EQ(l.total, c.want.total) << c.quotaMb;
    EXPECT_EQ(l.client, c.want.client) << c.quotaMb;
  }

  TempDir dir("quota");
  auto measured = SpoolQuota::measureDefault(dir.path(), 5 * kMiB);
  ASSERT_TRUE(measured) << measured.error().message();
  EXPECT_GT(*measured, 5 * kMiB);
  EXPECT_FALSE(SpoolQuota::measureDefault(dir.file("missing"), 0));
}

// Through the handler: a spool of 4 MiB, 2 MiB for each client address.
TEST(SpoolQuota, PrintJobsOverTheQuotaAreRefused) {
  std::string json = kSiteJSON;
  json.insert(1, R"("spool_quota_mb": 4, "spool_share_percent": 50,)");
  IppSite site(json);
  site.server().setSpoolQuota(std::make_shared<SpoolQuota>(int64_t{1} << 40));
  const std::string doc(3 * kMiB / 2, 'x');

  ASSERT_EQ(post(site.server(), "/ipp/print/office", printJob("anna").get(), doc, from("192.0.2.7")).status(),
            IPP_STATUS_OK);
  // The same computer's second document does not fit its share.
  Reply share = post(site.server(), "/ipp/print/office", printJob("anna").get(), doc, from("192.0.2.7"));
  EXPECT_EQ(share.status(), IPP_STATUS_ERROR_INTERNAL);
  EXPECT_EQ(share.statusMessage(), "document larger than the 0 MB left for this computer");
  auto refused = site.store().list().front();
  EXPECT_EQ(refused.state, "cancelled");
  EXPECT_EQ(refused.error, "document larger than the 0 MB left for this computer");
  EXPECT_EQ(readFileOrEmpty(site.store().docPath(refused.id)), "") << "the document is deleted";

  // Another computer fits once; then the spool as a whole is full.
  ASSERT_EQ(post(site.server(), "/ipp/print/office", printJob("bob").get(), doc, from("192.0.2.8")).status(),
            IPP_STATUS_OK);
  Reply spool = post(site.server(), "/ipp/print/office", printJob("carl").get(), doc, from("192.0.2.9"));
  EXPECT_EQ(spool.statusMessage(), "document larger than the 1 MB left in the spool");

  // What is left fits exactly; then a full spool takes no new job at all.
  ASSERT_EQ(post(site.server(), "/ipp/print/office", printJob("carl").get(), std::string(kMiB, 'x'), from("192.0.2.9"))
                .status(),
            IPP_STATUS_OK);
  const size_t jobs = site.store().list().size();
  for (ipp_op_t op : {IPP_OP_CREATE_JOB, IPP_OP_PRINT_JOB}) {
    Reply none = post(site.server(), "/ipp/print/office", printJob("dora", op).get(), "x", from("192.0.2.10"));
    EXPECT_EQ(none.status(), IPP_STATUS_ERROR_INTERNAL);
    EXPECT_EQ(none.statusMessage(), "document larger than the 0 MB left in the spool");
  }
  EXPECT_EQ(site.store().list().size(), jobs);

  // A document that leaves the spool makes room again.
  int64_t first = site.store().list().back().id;
  (void)site.store().update(first, [](Job& j) -> Status {
    j.state = "cancelled";
    return {};
  });
  site.store().dropDoc(first);
  EXPECT_EQ(post(site.server(), "/ipp/print/office", printJob("anna").get(), doc, from("192.0.2.7")).status(),
            IPP_STATUS_OK);
}
