// The panel API under load: wrk against the real program's GET /api/site
// (no session), GET /api/jobs (a valid session from the same address,
// 200 held documents for the person) and GET /api/jobs/1/preview (the
// first page of a one-page PDF, made once before the runs, then answered
// from the spool), with 1, 8 and 64 connections.
// Prints requests per second and the 99th-percentile latency.
//
//   bench-api [path of tarnwey-print]   (default: the one in the build folder)
//   TP_BENCH_SECONDS=5                  seconds per run
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "auth/hashes.h"
#include "base/format.h"
#include "support/loopback.h"
#include "support/pdf.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace tp;
using namespace tp::test;
using namespace std::chrono_literals;

// Starts the print server on a free loopback port with a config and a spool written into a
// temporary directory, then lets wrk load three of its routes and prints one table row per run.
// The order in main matters: the files must exist before the server starts, the server must answer
// before the sign-in, and the token from that sign-in goes into the later job requests and wrk
// runs. Small raw-socket exchanges do the setup calls, while wrk produces the timed figures, which
// are read back from its text output.
constexpr int kHeldJobs = 200;
const std::string kHashKey(64, '7');

// One request on its own connection; the whole answer ("" when none).
std::string httpExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{5, 0};
  // A read that waits 5 s fails and ends the loop below with what has arrived so far. The callers
  // send "Connection: close", so that the server's close, not this timeout, marks the end of an
  // answer.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  // A short send counts as a failure, so the answer stays empty rather than belonging to half a
  // request.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The document of job 1: a one-page PDF (the others have none).
const std::string& firstDocument() {
  // Built once, so the size listed in jobs.json and the bytes written to the spool come from the
  // same string.
  static const std::string pdf = makePdf(1, "Document number 1 of the quarter");
  return pdf;
}

std::string jobsFile() {
  std::string out = "{\n \"next_id\": " + std::to_string(kHeldJobs + 1) + ",\n \"jobs\": [\n";
  std::string created = formatTimeSeconds(now() - std::chrono::minutes(30));
  for (int i = 1; i <= kHeldJobs; ++i) {
    // Doubled braces come out as single ones in the JSON. Page counts cycle through 1 to 9 (job 8
    // gets 9, job 9 gets 1), and the last row ends without a comma, which JSON would not accept.
    // Job 1 carries the real size of its document because it is the one with a file behind it.
    out += fmt::format(
        R"(  {{"id": {0}, "queue": "office", "owner": "anna", "host": "10.0.0.5", "name": "Document number {0} of the quarter.pdf", "format": "application/pdf", "bytes": {4}, "pages": {1}, "copies": 1, "state": "held", "created": "{2}"}}{3})",
        i, 1 + i % 9, created, i == kHeldJobs ? "\n" : ",\n", i == 1 ? firstDocument().size() : 48213);
  }
  return out + " ]\n}";
}

// A failed run keeps these defaults and still gives a table row. wrk prints its non-2xx line only
// when there were such answers, so "0" stands when the line is absent.
struct Run {
  double rps = 0;
  std::string p99;
  std::string non2xx = "0";
};

Run wrk(const std::string& url, int connections, int seconds, const std::string& token, const std::string& logFile) {
  // wrk refuses more threads than connections: 1 connection gets 1 thread, 8 and 64 get 2.
  std::vector<std::string> argv = {"wrk", "-t", std::to_string(std::min(connections, 2)), "-c",
                                   std::to_string(connections), "-d", std::to_string(seconds) + "s", "--latency"};
  if (!token.empty()) {
    argv.push_back("-H");
    argv.push_back("Authorization: Bearer " + token);
  }
  argv.push_back(url);
  // The runs share one log path, so an earlier run's figures must not be there to be parsed as
  // this one's.
  std::filesystem::remove(logFile);
  // The limit leaves 30 s beyond the measuring time for wrk to start and finish.
  auto rc = runCommand({argv, {}, logFile}, std::chrono::seconds(seconds + 30));
  Run r;
  std::string text = readFileOrEmpty(logFile);
  if (!rc.ok() || rc.value() != 0) {
    std::fprintf(stderr, "wrk failed:\n%s\n", text.c_str());
    return r;
  }
  // 13 is the length of the label; atof skips the blanks after it.
  if (auto at = text.find("Requests/sec:"); at != std::string::npos) r.rps = std::atof(text.c_str() + at + 13);
  // From "     99%    1.23ms" this takes "1.23ms". It stays text because wrk picks the unit (us,
  // ms or s) by size.
  if (auto at = text.find(" 99%"); at != std::string::npos) {
    size_t s = text.find_first_not_of(' ', at + 4);
    r.p99 = text.substr(s, text.find('\n', s) - s);
  }
  if (auto at = text.find("Non-2xx or 3xx responses:"); at != std::string::npos) {
    size_t s = text.find_first_not_of(' ', at + 25);
    r.non2xx = text.substr(s, text.find('\n', s) - s);
  }
  return r;
}

// <build>/tarnwey-print, beside <build>/bench/bench-api.
std::string defaultBinary() {
  std::error_code ec;
  // Going up twice turns /b/bench/bench-api into /b, where the server binary is looked for.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "tarnwey-print";
  return (self.parent_path().parent_path() / "tarnwey-print").string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : defaultBinary();
  int seconds = std::getenv("TP_BENCH_SECONDS") ? std::atoi(std::getenv("TP_BENCH_SECONDS")) : 5;
  if (findProgram("wrk").empty()) {
    std::fprintf(stderr, "bench-api: wrk is not installed\n");
    return 1;
  }
  TempDir dir("bench-api");
  auto free = freePort("127.0.0.1");
  if (!free) return 1;
  int port = free.value();
  // The config takes the key as 64 hex digits, while hmacHex here gets the 32 decoded bytes. The
  // PIN hash must be made with the same key as the server's, or the sign-in below fails.
  std::string key = hexDecode(kHashKey).value();
  writeFile(dir.file("tarnwey-print.json"),
            fmt::format(R"({{"site": "Bench", "listen": "127.0.0.1:{}", "tls_listen": "off", "spool_dir": "{}",
  "hash_key": "{}", "printers": [{{"id": "lobby", "name": "Lobby", "uri": "ipp://127.0.0.1:9/ipp/print"}}],
  "queues": [{{"name": "office", "mode": "hold"}}],
  "users": [{{"username": "anna", "name": "Anna Archer", "pin_hash": "{}"}}]}})",
                        port, dir.file("spool"), kHashKey, hmacHex(key, "pin", "1234")));
  ::chmod(dir.file("tarnwey-print.json").c_str(), 0600);
  std::filesystem::create_directories(dir.file("spool"));
  writeFile(dir.file("spool/jobs.json"), jobsFile());
  std::filesystem::create_directories(dir.file("spool/docs"));
  // The file name is the job's id padded to eight digits.
  writeFile(dir.file("spool/docs/00000001.prn"), firstDocument());

  auto proc = ChildProcess::spawn({{binary, "-config", dir.file("tarnwey-print.json")}, {}, dir.file("server.log")});
  if (!proc) {
    std::fprintf(stderr, "bench-api: %s\n", proc.error().message().c_str());
    return 1;
  }
  ChildProcess server = std::move(proc.value());
  std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  bool up = false;
  // Up to 200 tries with 50 ms between them give the server at least about 10 s. A refused
  // connection returns "", which simply counts as not up yet.
  for (int i = 0; i < 200 && !up; ++i) {
    // rfind with position 0 tests only the start of the answer, so a "200" further on does not
    // count.
    up = httpExchange(port, "GET /api/site HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n").rfind("HTTP/1.1 200", 0) == 0;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  if (!up) {
    std::fprintf(stderr, "bench-api: the server does not answer /api/site\n%s\n",
                 readFileOrEmpty(dir.file("server.log")).c_str());
    return 1;
  }
  // The PIN and the printer id have to match the user and the printer in the config above.
  std::string body = R"({"method":"pin","secret":"1234","printer":"lobby"})";
  std::string answer = httpExchange(port, "POST /api/login HTTP/1.1\r\n" + host +
                                              "Content-Type: application/json\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  auto at = answer.find("\"token\":\"");
  if (at == std::string::npos) {
    std::fprintf(stderr, "bench-api: sign-in failed:\n%s\n", answer.c_str());
    return 1;
  }
  // 9 skips the search text itself, and the token is taken as the 48 characters after it.
  std::string token = answer.substr(at + 9, 48);
  std::string jobs = httpExchange(port, "GET /api/jobs HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
                                            "\r\nConnection: close\r\n\r\n");
  // Counts the held jobs in the answer. The figure is printed, not enforced: anything but 200
  // means the /api/jobs rows measure a different load.
  size_t listed = 0;
  for (size_t p = jobs.find("\"state\":\"held\""); p != std::string::npos; p = jobs.find("\"state\":\"held\"", p + 1)) {
    ++listed;
  }
  std::printf("GET /api/jobs lists %zu held documents (%zu bytes)\n", listed, jobs.size());
  std::string preview = httpExchange(port, "GET /api/jobs/1/preview HTTP/1.1\r\n" + host + "Authorization: Bearer " +
                                               token + "\r\nConnection: close\r\n\r\n");
  // The first 12 characters are exactly the status, such as "HTTP/1.1 200".
  std::printf("GET /api/jobs/1/preview made: %.12s (%zu bytes)\n\n", preview.c_str(), preview.size());

  std::printf("%-20s %11s %14s %10s %8s\n", "route", "connections", "requests/s", "p99", "non-2xx");
  struct Target {
    const char* path;
    bool session;
  };
  // Nine runs in turn, about 45 s at the default 5 s each. An empty token makes wrk() leave out
  // the Authorization header.
  for (Target t : {Target{"/api/site", false}, Target{"/api/jobs", true}, Target{"/api/jobs/1/preview", true}}) {
    for (int c : {1, 8, 64}) {
      Run r = wrk(fmt::format("http://127.0.0.1:{}{}", port, t.path), c, seconds, t.session ? token : "",
                  dir.file("wrk.log"));
      std::printf("%-20s %11d %14.0f %10s %8s\n", t.path, c, r.rps, r.p99.c_str(), r.non2xx.c_str());
      // Shows each row as soon as its run ends, even when the output goes to a pipe.
      std::fflush(stdout);
    }
  }
  server.stop();
  return 0;
}
