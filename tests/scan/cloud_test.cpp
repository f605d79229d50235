// Cloud upload: the names and texts as tables, and the requests the
// services see, against the fakes of the test support.
#include "cloudscan/cloudscan.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/cloud_fakes.h"
#include "support/log_capture.h"
#include "support/raw_sink.h"
#include "uri/uri.h"

namespace tp {
namespace {

// The portal's side as the server's portal client sends it, to a fake
// with the server's token.
CloudPortal fakePortal(const std::string& url) {
  auto client = std::make_shared<const HttpClient>();
  CloudPortal p;
  p.paired = [] { return true; };
  // The client and the address are captured by value, because the portal is used long after this
  // function has returned. The target brings its own leading slash.
  p.get = [client, url](std::stop_token st, const std::string& target, Duration limit) {
    return cloudHttp(*client, st, {"GET", url + target, {{"Authorization", "Bearer server-token"}}, {}}, limit);
  };
  return p;
}

// Sets only where the file goes; kind and token keep their defaults, as the item path is made
// without them.
UploadGrant target(std::string drive, std::string folder, std::string path) {
  UploadGrant g;
  g.driveId = std::move(drive);
  g.folderId = std::move(folder);
  g.folderPath = std::move(path);
  return g;
}

TEST(CloudNames, GraphItemPath) {
  // A folder id wins over the path, and an empty drive id means the user's own drive. The path
  // loses its outer blanks, empty parts, "." and "..", and what is left is encoded part by part,
  // so "C?D" becomes "C%3FD" while the slashes between parts stay. In "d%211" the "%21" is the
  // exclamation mark and the 1 belongs to the id.
  struct Row {
    UploadGrant g;
    std::string want;
  } rows[] = {
      {target("d!1", "f 1", "ignored"), "/drives/d%211/items/f%201:/2024%20a.pdf"},
      {target("d1", "", ""), "/drives/d1/root:/2024%20a.pdf"},
      {target("d1", "", " Scans / ./../Office//"), "/drives/d1/root:/Scans/Office/2024%20a.pdf"},
      {target("", "", "A;B/C?D"), "/me/drive/root:/A%3BB/C%3FD/2024%20a.pdf"},
      {target("", "", ""), "/me/drive/root:/2024%20a.pdf"},
  };
  for (const auto& r : rows) EXPECT_EQ(graphItemPath(r.g, "2024 a.pdf"), r.want);
}

TEST(CloudNames, ApiMessage) {
  // The rows fix which field wins: a string in "error", or code and message out of an "error"
  // object with an empty code left out; "error_summary" goes before such an object. A body that is
  // not JSON is used as text, without leading blanks and cut to 200 characters, here 6 of "<html>"
  // and 194 x.
  struct Row {
    std::string body, want;
  } rows[] = {
      {R"({"error":"invalid_grant"})", "invalid_grant"},
      {R"({"error":{"code":"itemNotFound","message":"The item is gone"}})", "itemNotFound The item is gone"},
      {R"({"error":{"code":"","message":"only text"}})", "only text"},
      {R"({"error_summary":"path/conflict/..","error":{"x":1}})", "path/conflict/.."},
      {R"({"message":"plain"})", "plain"},
      {"  <html>" + std::string(300, 'x'), "<html>" + std::string(194, 'x')},
  };
  for (const auto& r : rows) EXPECT_EQ(apiMessage(r.body), r.want) << r.body;
}

TEST(CloudNames, DropboxArgIsAscii) {
  EXPECT_EQ(dropboxArg("/Scans/Größe 😀.pdf"),
            R"({"autorename":true,"mode":"add","mute":false,"path":"/Scans/Gr\u00f6\u00dfe \ud83d\ude00.pdf"})");
}

// A single fake plays both the portal and the storage services, told apart by the first part of
// the path. It records the requests in order, so a test can check the whole exchange: first the
// grant from the portal, then the uploads made with it.
class CloudUpload : public testing::Test {
 protected:
  CloudScanner scanner() {
    CloudScanner s;
    s.portal = fakePortal(cloud_.url());
    // Graph's base ends in a slash and the others do not. The targets expected below have single
    // slashes, so both spellings have to work.
    s.bases = {cloud_.url() + "/graph/", cloud_.url() + "/drive", cloud_.url() + "/dropbox"};
    return s;
  }
  Status upload(const std::string& kind, std::vector<ScanFile> files) {
    ScanDestination d{"dest-1", kind, "Team", "team", ""};
    // The 0 is the same one the tests pass to cloudName when they work out the expected file
    // names; the two must stay equal.
    return scanner().Upload(files, 0, d, std::chrono::steady_clock::now() + std::chrono::minutes(2));
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests()) {
      std::string line = r.method + " " + r.target;
      // Range and authorization are added only when sent, so a line without "auth" also proves
      // that no token went along. Header names are looked up in lower case.
      if (r.headers.count("content-range")) line += " [" + r.headers.at("content-range") + "]";
      if (r.headers.count("authorization")) line += " auth";
      out.push_back(line);
    }
    return out;
  }
  test::FakeCloud cloud_;
};

TEST_F(CloudUpload, GraphSessionInPiecesWithRanges) {
  test::LogCapture log;
  cloud_.setGrant(200, R"({"kind":"onedrive","access_token":"tok","target":{"drive_id":"d1","folder_id":"f1"}})");
  // 10 MiB, or 10485760 bytes, go out in pieces of 3932160, which is 12 times the 320 KiB that
  // Graph asks piece sizes to be a multiple of. Two full pieces leave 2621440 bytes for the third.
  std::string big(10 << 20, 'x');
  ASSERT_TRUE(upload("onedrive", {{"big.pdf", big}, {"small.pdf", "s"}}).ok());
  std::string item = "/graph/drives/d1/items/f1:/" + percentEncodeSegment(cloudName("big.pdf", 0));
  std::string small = "/graph/drives/d1/items/f1:/" + percentEncodeSegment(cloudName("small.pdf", 0));
  // One grant serves both files, and the pieces go to the session address without a token. The
  // second file is small enough for a single request.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "GET /api/print-server/upload-token?destination=dest-1 auth",
                         "POST " + item + ":/createUploadSession auth",
                         "PUT /graph-session/1 [bytes 0-3932159/10485760]",
                         "PUT /graph-session/1 [bytes 3932160-7864319/10485760]",
                         "PUT /graph-session/1 [bytes 7864320-10485759/10485760]",
                         "PUT " + small + ":/content?@microsoft.graph.conflictBehavior=rename auth",
                     }));
  auto reqs = cloud_.requests();
  // The storage gets the token out of the grant, not the "server-token" that the portal is asked
  // with.
  EXPECT_EQ(reqs[1].headers["authorization"], "Bearer tok");
  // The ranges above are only headers; this checks that the bytes were sent too.
  EXPECT_EQ(reqs[2].body.size() + reqs[3].body.size() + reqs[4].body.size(), big.size());
  EXPECT_TRUE(log.has("msg=\"scan uploaded\" destination=Team kind=onedrive file=\"" + cloudName("big.pdf", 0) +
                      "\" bytes=10485760"));
}

TEST_F(CloudUpload, SizeThresholds) {
  cloud_.setGrant(200, R"({"kind":"onedrive","access_token":"tok"})");
  // 4194304 bytes (4 MiB) still go in one request, and one byte more opens a session.
  ASSERT_TRUE(upload("onedrive", {{"a.pdf", std::string(4194304, 'a')}, {"b.pdf", std::string(4194305, 'b')}}).ok());
  auto l = lines();
  ASSERT_EQ(l.size(), 5u);
  // The grant names no target, so the files go to the root of the user's own drive.
  EXPECT_TRUE(l[1].starts_with("PUT /graph/me/drive/root:/")) << l[1];
  EXPECT_EQ(l[3], "PUT /graph-session/1 [bytes 0-3932159/4194305]");
  // The rest after one full piece: 4194305 - 3932160 = 262145 bytes.
  EXPECT_EQ(l[4], "PUT /graph-session/1 [bytes 3932160-4194304/4194305]");

  // A second fake, since the first has already recorded five requests and the positions checked
  // below count from the start.
  test::FakeCloud drive;
  CloudScanner s = scanner();
  s.portal = fakePortal(drive.url());
  s.bases.driveUpload = drive.url() + "/drive";
  drive.setGrant(200, R"({"kind":"google_drive","access_token":"tok","target":{"folder_id":"F9"}})");
  ScanDestination d{"dest-2", "google_drive", "Drive", "drive", ""};
  // For Google Drive the step is at 5 MiB: 5242880 bytes go as one multipart request, 5242881
  // through a resumable session.
  ASSERT_TRUE(s.Upload({{"a.pdf", std::string(5242880, 'a')}, {"b.pdf", std::string(5242881, 'b')}}, 0, d,
                       std::chrono::steady_clock::now() + std::chrono::minutes(2))
                  .ok());
  auto reqs = drive.requests();
  // The grant, the multipart upload, the opening of the session and the PUT of its content.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].target, "/drive/files?uploadType=multipart&supportsAllDrives=true&fields=id");
  EXPECT_TRUE(reqs[1].headers["content-type"].starts_with("multipart/related; boundary="));
  // The multipart body carries the name and parent folder as JSON, followed by the file.
  EXPECT_NE(reqs[1].body.find("{\"name\":\"" + cloudName("a.pdf", 0) + "\",\"parents\":[\"F9\"]}"), std::string::npos);
  EXPECT_NE(reqs[1].body.find("Content-Type: application/pdf\r\n\r\naaaa"), std::string::npos);
  EXPECT_EQ(reqs[2].target, "/drive/files?uploadType=resumable&supportsAllDrives=true&fields=id");
  EXPECT_EQ(reqs[2].headers["x-upload-content-length"], "5242881");
  EXPECT_EQ(reqs[2].headers["x-upload-content-type"], "application/pdf");
  EXPECT_EQ(reqs[3].method, "PUT");
  EXPECT_EQ(reqs[3].target, "/drive-session/1");
  // The session address stands for the permission, so the token is not sent along. The whole file
  // goes in this one PUT.
  EXPECT_EQ(reqs[3].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[3].body.size(), 5242881u);
}

TEST_F(CloudUpload, FailingPieceEndsTheSession) {
  cloud_.setGrant(200, R"({"kind":"sharepoint","access_token":"tok","target":{"drive_id":"d1"}})");
  cloud_.failPiece(2);
  // Nine MiB would need three pieces, and the second one fails.
  Status st = upload("sharepoint", {{"big.pdf", std::string(9 << 20, 'x')}, {"next.pdf", "n"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Team: upload refused (500): generalException piece lost");
  auto l = lines();
  // Grant, session, two pieces and the DELETE: the third piece is not sent and next.pdf is not
  // started. Deleting the session keeps a half-finished upload from staying open.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[4], "DELETE /graph-session/1");
}

TEST_F(CloudUpload, Dropbox) {
  cloud_.setGrant(200, R"({"kind":"dropbox","access_token":"tok","target":{"folder_path":"\\Scans\\Büro\\"}})");
  ASSERT_TRUE(upload("dropbox", {{"scan.pdf", "pdf"}}).ok());
  auto reqs = cloud_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/dropbox/files/upload");
  EXPECT_EQ(reqs[1].headers["dropbox-api-arg"],
            R"({"autorename":true,"mode":"add","mute":false,"path":"/Scans/B\u00fcro/)" + cloudName("scan.pdf", 0) + "\"}");
  EXPECT_EQ(reqs[1].body, "pdf");
}

TEST_F(CloudUpload, GrantAndServiceErrors) {
  struct Row {
    const char* name;
    std::string kind;
    int grantStatus;
    std::string grant;
    // 0 leaves the storage side of the fake as it is, for rows that end at the grant or before it.
    int storageStatus;
    std::string storageBody;
    std::string want;
  } rows[] = {
      {"expired grant", "onedrive", 200,
       R"({"kind":"onedrive","access_token":"t","expires_at":"2001-01-01T00:00:00Z"})", 0, "",
       "portal sent an expired upload grant (check this computer's clock)"},
      {"grant of another kind", "onedrive", 200, R"({"kind":"dropbox","access_token":"t"})", 0, "",
       "destination Team: the portal answered for \"dropbox\", expected \"onedrive\""},
      {"grant without a token", "onedrive", 200, R"({"kind":"onedrive"})", 0, "",
       "portal sent an unreadable upload grant"},
      {"portal refuses", "onedrive", 403, R"({"error":"destination not allowed"})", 0, "",
       "portal refused the upload (403): destination not allowed"},
      {"not a cloud kind", "ftp", 200, "", 0, "", "destination Team: \"ftp\" is not a cloud destination"},
      {"dropbox refuses", "dropbox", 200, R"({"kind":"dropbox","access_token":"t"})", 409,
       R"({"error_summary":"path/insufficient_space/","error":{".tag":"path"}})",
       "Team: upload refused (409): path/insufficient_space/"},
      {"drive session without a location", "google_drive", 200, R"({"kind":"google_drive","access_token":"t"})", 200,
       "{}", "Team: Google Drive did not open an upload session"},
  };
  for (const auto& r : rows) {
    // A fresh fake for each row, so that a grant or failure set for one cannot reach the next.
    test::FakeCloud fake;
    fake.setGrant(r.grantStatus, r.grant);
    if (r.storageStatus) fake.failStorage(r.storageStatus, r.storageBody);
    CloudScanner s;
    s.portal = fakePortal(fake.url());
    s.bases = {fake.url() + "/graph", fake.url() + "/drive", fake.url() + "/dropbox"};
    ScanDestination d{"dest-1", r.kind, "Team", "team", ""};
    // Six MiB is above the 5 MiB step, so the Google Drive row opens a session and meets the
    // answer without a location.
    Status st = s.Upload({{"a.pdf", std::string(6 << 20, 'a')}}, 0, d,
                         std::chrono::steady_clock::now() + std::chrono::minutes(1));
    ASSERT_FALSE(st.ok()) << r.name;
    EXPECT_EQ(st.error().message(), r.want) << r.name;
  }
  // A grant without expires_at is used without a check.
  cloud_.setGrant(200, R"({"kind":"dropbox","access_token":"t"})");
  EXPECT_TRUE(upload("dropbox", {{"a.pdf", "a"}}).ok());
}

TEST(CloudPortal, NeedsAPairing) {
  const std::string want = "cloud scan destinations need this server to be paired with the Tarnwey portal";
  // An empty link has no paired function at all; this has to give the same message as one that
  // answers false, and not a call of an empty function.
  EXPECT_EQ(newCloudScanner(CloudLink{}).error().message(), want);
  CloudLink link;
  link.portal = fakePortal("http://127.0.0.1:1");
  link.portal.paired = [] { return false; };
  EXPECT_EQ(newCloudScanner(link).error().message(), want);
  link.portal.paired = [] { return true; };
  auto s = newCloudScanner(link);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->client) << "a client of its own when none is handed in";
}

// The server's stop signal ends an upload to a service that took the
// connection and never answers, long before the upload's own limit.
TEST(CloudPortal, TheStopSignalEndsAnUploadUnderWay) {
  // Port 0 lets the system pick a free one, which is then read back for the address.
  auto silent = test::RawSink::start("127.0.0.1", 0, test::RawSink::Mode::Keep);
  ASSERT_TRUE(silent.ok()) << silent.error().message();
  const std::string url = "http://127.0.0.1:" + std::to_string((*silent)->port());
  std::stop_source stop;
  CloudLink link;
  link.stop = stop.get_token();
  link.portal.paired = [] { return true; };
  // Answers from memory at once, so the upload gets past the grant and the wait happens at the
  // silent service.
  link.portal.get = [](std::stop_token, const std::string&, Duration) -> Result<CloudAnswer> {
    return CloudAnswer{200, R"({"kind":"dropbox","access_token":"t"})", ""};
  };
  ScanDestination d{"dest-1", "dropbox", "Team", "team", ""};
  // The delay gives the upload time to be under way before the stop arrives. The thread joins when
  // it goes out of scope, and as stop is declared earlier it outlives the thread that refers to
  // it.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  Status st = uploadCloudScan({{"a.pdf", "a"}}, d, {url, url, url}, link);
  ASSERT_FALSE(st.ok());
  // The kind tells a stop from a timeout, which would also end the upload with an error.
  EXPECT_TRUE(st.error().is(ErrorKind::Cancelled)) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tp
