// Job history: batches, order, unknown owners, and what is sent when
// nothing changed.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "base/json_reader.h"
#include "support/wait.h"
#include "sync/sync_fixture.h"

namespace tp {
namespace {

using test::FakePortal;
using test::finalJob;
using test::rowIds;
using test::SyncSite;

// Drives pushJobs against a fake portal and compares the requests the portal recorded with the
// syncer's state. That state remembers, by job id, the last job state the portal accepted, and
// also the last list of unknown owners sent; a pass makes a request when either differs from the
// store. Store, request log and state carry over from one pass to the next within a test, so the
// steps depend on their order. Other cases cover a refused request, jobs swept from the store and
// a pairing that changes in mid-request.
TEST(History, BacklogDrainsInBatchesOldestFirst) {
  std::vector<Job> jobs;
  // Ids run from 1200 down to 1, so the ascending order expected below cannot come from the order
  // of the input.
  for (int64_t id = 1200; id >= 1; id--) jobs.push_back(finalJob(id));
  SyncSite site(jobs);
  // Three passes send 500 + 500 + 200 = 1200 jobs. The fourth finds nothing left and must still
  // return ok without making a request.
  for (int pass = 0; pass < 4; pass++) ASSERT_TRUE(site.syncer->pushJobs(site.ctx()).ok());
  auto reqs = site.portal.requests("jobs");
  ASSERT_EQ(reqs.size(), 3u) << "nothing is sent once everything is";
  std::vector<size_t> sizes;
  for (const auto& r : reqs) sizes.push_back(rowIds(r).size());
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  EXPECT_EQ(rowIds(reqs[0]).front(), 1);
  EXPECT_EQ(rowIds(reqs[0]).back(), 500);
  EXPECT_EQ(rowIds(reqs[2]).back(), 1200);
  EXPECT_EQ(site.syncer->state().pushed.size(), 1200u);
}

TEST(History, RowFormatAndUnknownOwners) {
  // Only jobs 1 and 2 become rows: held and failed jobs are not history yet, but their owners are
  // checked. ANNA matches the user anna despite the case, and the literal owner name unknown is
  // left out of the list. Carl's job is cancelled, so he gets owner_known false in his row but no
  // place in unknown_owners.
  Job held = finalJob(5, "Zed", "held");
  Job held2 = finalJob(6, "SITE\\bob", "failed");
  Job known = finalJob(7, "ANNA", "held");
  Job unknown = finalJob(8, "unknown", "held");
  Job cancelled = finalJob(2, "Carl\x01", "cancelled");
  SyncSite site({finalJob(1), cancelled, held, held2, known, unknown});
  // No pull runs in this test, so the configuration is swapped in directly. The null pointer means
  // there are no local settings to merge with.
  site.srv->swapConfig(std::make_shared<const Config>([] {
    auto c = mergeRemote(test::siteJson(), nullptr, "/tmp/x.json", {});
    return *c;
  }()));
  // The list is sorted by name, not by job: Zed owns job 5 and SITE\bob job 6, yet S comes before
  // Z.
  EXPECT_EQ(site.syncer->heldUnknownOwners(), (std::vector<std::string>{"SITE\\bob", "Zed"}));
  ASSERT_TRUE(site.syncer->pushJobs(site.ctx()).ok());
  auto r = site.portal.requests("jobs").at(0);
  // Compared as text, so member order and spacing count too. The control character in Carl's name
  // must be escaped, and a job without an end time gets null for done.
  EXPECT_EQ(r.body,
            R"({"jobs":[)"
            R"({"server_job_id":1,"username":"anna","printer_id":"p1","queue":"office","name":"doc 1","pages":2,"copies":1,"colour_mode":"","sides":"","state":"printed","created":"2023-11-14T22:13:21Z","done":"2023-11-14T22:15:01Z","owner_known":true},)"
            R"({"server_job_id":2,"username":"Carl\u0001","printer_id":"p1","queue":"office","name":"doc 2","pages":2,"copies":1,"colour_mode":"","sides":"","state":"cancelled","created":"2023-11-14T22:13:22Z","done":null,"owner_known":false}],)"
            R"("unknown_owners":["SITE\\bob","Zed"]})");
  // The names joined by newlines are what the next pass compares with, to see whether the list
  // changed.
  EXPECT_EQ(site.syncer->state().unknownSent, "SITE\\bob\nZed");

  // Nothing new: no request. A new unknown owner alone: an empty jobs list.
  ASSERT_TRUE(site.syncer->pushJobs(site.ctx()).ok());
  EXPECT_EQ(site.portal.requests("jobs").size(), 1u);
  auto created = site.srv->store().create(finalJob(0, "Dora", "held"));
  ASSERT_TRUE(created.status.ok());
  ASSERT_TRUE(site.syncer->pushJobs(site.ctx()).ok());
  // The whole list goes out again, not just the newcomer. Dora's job is held, so it adds no row.
  EXPECT_EQ(site.portal.requests("jobs").back().body, R"({"jobs":[],"unknown_owners":["Dora","SITE\\bob","Zed"]})");
}

TEST(History, StateChangesAndRemovalsAndRefusals) {
  SyncSite site({finalJob(1, "anna", "delivered"), finalJob(2)});
  // Records delivered for job 1 and printed for job 2. The update below makes only job 1 differ
  // from its record, so only job 1 is sent again.
  ASSERT_TRUE(site.syncer->pushJobs(site.ctx()).ok());

  // A later final state is reported again; a job gone from the store leaves pushed.
  ASSERT_TRUE(site.srv->store().update(1, [](Job& j) { j.state = "printed"; return Status{}; }).status.ok());
  ASSERT_TRUE(site.syncer->pushJobs(site.ctx()).ok());
  EXPECT_EQ(rowIds(site.portal.requests("jobs").back()), (std::vector<int64_t>{1}));

  site.portal.setFault("jobs", FakePortal::Fault::ServerError);
  ASSERT_TRUE(site.srv->store().update(2, [](Job& j) { j.state = "expired"; return Status{}; }).status.ok());
  Status st = site.syncer->pushJobs(site.ctx());
  ASSERT_FALSE(st.ok());
  // An error answer from the portal's server is classed as Offline, just like a portal that cannot
  // be reached.
  EXPECT_TRUE(st.error().is(ErrorKind::Offline));
  EXPECT_EQ(site.syncer->state().pushed.at(2), "printed") << "nothing recorded as pushed";
  site.portal.clearFaults();
  // The record for job 2 still says printed while the store says expired; that difference alone
  // makes this pass retry it.
  ASSERT_TRUE(site.syncer->pushJobs(site.ctx()).ok());
  EXPECT_EQ(site.syncer->state().pushed.at(2), "expired");
}

TEST(History, JobsThatLeaveTheStoreLeavePushed) {
  std::vector<Job> jobs{finalJob(1), finalJob(2)};
  jobs[1].created = now();  // the other one is older than the keep period
  SyncSite site(jobs);
  ASSERT_TRUE(site.syncer->pushJobs(site.ctx()).ok());
  ASSERT_EQ(site.syncer->state().pushed.size(), 2u);
  // The sweep takes job 1, whose fixture date is in 2023, and leaves job 2, created just now.
  site.srv->engine().sweepOnce();
  // This pass has no rows to send but must still drop id 1 and save the state; the file is read
  // back below to prove it.
  ASSERT_TRUE(site.syncer->pushJobs(site.ctx()).ok());
  EXPECT_EQ(site.portal.requests("jobs").size(), 1u) << "nothing to send";
  auto saved = decodeState(test::readFileOrEmpty(site.dir.file("portal-state.json")));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->pushed, (std::map<int64_t, std::string>{{2, "printed"}}));
}

// Jobs sent while the pairing changes to another site stay unsent for the
// new site: its next pass sends them.
TEST(History, JobsSentAcrossAChangeOfPairingAreSentAgain) {
  SyncSite site({finalJob(1), finalJob(2)});
  // Two seconds keep the first request open long enough to change the pairing while it waits for
  // its answer.
  site.portal.setSlowFor(std::chrono::milliseconds(2000));
  site.portal.setFault("jobs", FakePortal::Fault::Slow);
  Status pushed;
  std::thread pusher([&] { pushed = site.syncer->pushJobs(site.ctx()); });
  ASSERT_TRUE(test::waitUntil([&] { return site.portal.requests("jobs").size() == 1; }, std::chrono::seconds(10)));
  site.pair("other-site");
  // Asking for the current pairing makes the syncer take up the new site before the old request's
  // answer arrives, so this has to come before the join.
  ASSERT_EQ(site.syncer->current()->file.siteId, "other-site");
  pusher.join();
  // The portal did receive the rows, but the answer belongs to the earlier site, so the push must
  // fail and record nothing. pushed is read only after the join, when the thread can no longer
  // write it.
  ASSERT_FALSE(pushed.ok());
  EXPECT_TRUE(site.syncer->state().pushed.empty());

  site.portal.clearFaults();
  ASSERT_TRUE(site.syncer->pushJobs(site.ctx()).ok());
  EXPECT_EQ(rowIds(site.portal.requests("jobs").back()), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(site.syncer->state().pushed.size(), 2u);
}

}  // namespace
}  // namespace tp
