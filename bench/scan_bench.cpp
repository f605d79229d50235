// Scan receiver throughput and memory, measured side by side in one run:
//   - messages per second, each with one 1 MiB PDF delivered to a folder,
//     from 1 and from 8 concurrent senders over loopback;
//   - the disk's own limit: writing the same 1 MiB with fsync, as cp does
//     followed by a sync;
//   - the resident memory while one 50 MiB message is received.
// Prints medians of a few rounds and their ratios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "bench_common.h"
#include "http/server.h"
#include "scan/receiver.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Cuts the encoded text into pieces of 76 characters, each ended by CRLF; the last may be shorter,
// and empty input gives an empty string. One full line carries 57 bytes, so 1 MiB becomes 18,397
// lines and about 1.37 MiB on the wire.
std::string base64Lines(const std::string& bytes) {
  std::string b = tp::base64Encode(bytes);
  std::string out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

// Builds the whole DATA payload, including the final lone dot that ends it. No dot-stuffing is
// needed, because neither the headers nor the base64 alphabet can start a line with a dot. The
// closing boundary gets its own line from the CRLF that ends the last base64 line.
std::string scanMessage(size_t pdfBytes) {
  std::string pdf(pdfBytes, 'x');
  // The i / 977 term shifts the pattern by one every 977 bytes, so it does not simply repeat every
  // 256. The bytes are the same on every run.
  for (size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<char>(i * 31 + i / 977);
  return "Subject: Scan\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
         "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"scan.pdf\"\r\n\r\n" +
         base64Lines(pdf) + "--B--\r\n.\r\n";
}

// One copier connection sending `count` messages; false on any refusal.
bool sendMessages(int port, const std::string& message, int count) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  std::string buf;
  // Returns the last line of one SMTP reply: "250-..." lines are skipped, and a space in the
  // fourth place ends it. Bytes beyond that line stay in buf for the next call, since several
  // replies can arrive in one recv. A closed or failed connection gives "", which matches no
  // expected code.
  auto reply = [&]() -> std::string {
    for (;;) {
      size_t nl;
      while ((nl = buf.find("\r\n")) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        if (line.size() >= 4 && line[3] == ' ') return line;
      }
      char b[4096];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return "";
      buf.append(b, static_cast<size_t>(n));
    }
  };
  // A large message may go out in several partial writes, hence the loop. MSG_NOSIGNAL turns a
  // connection closed by the peer into an error return instead of a SIGPIPE that would end the
  // benchmark.
  auto send = [&](const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  bool ok = reply().starts_with("220");
  send("EHLO bench\r\n");
  ok = ok && reply().starts_with("250");
  for (int i = 0; ok && i < count; ++i) {
    // Three commands leave in one write, so their replies must be read in the same order: MAIL,
    // RCPT, DATA. The first refusal stops the reading and ends the loop.
    send("MAIL FROM:<copier@example.test>\r\nRCPT TO:<folder-bench@scan.example>\r\nDATA\r\n");
    ok = reply().starts_with("250") && reply().starts_with("250") && reply().starts_with("354");
    ok = ok && send(message) && reply().starts_with("250");
  }
  send("QUIT\r\n");
  ::close(fd);
  return ok;
}

// Each sender thread has its own connection, and the clock also covers connecting, greeting and
// QUIT. With 8 senders and 5 messages each, the rate is 40 divided by the elapsed seconds.
double messagesPerSecond(int port, const std::string& message, int senders, int each) {
  auto t0 = Clock::now();
  std::atomic<bool> ok{true};
  std::vector<std::thread> ts;
  for (int i = 0; i < senders; ++i)
    ts.emplace_back([&] {
      if (!sendMessages(port, message, each)) ok = false;
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) std::fprintf(stderr, "a sender was refused\n");
  return senders * each / secs;
}

// Each file is synced before the next is opened, so the writes cannot overlap or be batched.
double fsyncWritesPerSecond(const std::string& dir, const std::string& bytes, int count) {
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::string path = dir + "/cp-" + std::to_string(i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      std::fprintf(stderr, "write failed\n");
    }
    ::close(fd);
  }
  return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  tp::test::TempDir dir("scanbench");
  auto cfg = std::make_shared<tp::Config>();
  // The domain and the folder's "bench" have to agree with the recipient address written in
  // sendMessages, and the loopback address must be allowed because the senders connect from it.
  cfg->scan.domain = "scan.example";
  cfg->scan.folders = {{"Bench", "bench", dir.file("folder")}};
  cfg->scan.allowedFrom = {"127.0.0.1"};
  cfg->scan.maxMB = 60;
  tp::ScanHooks hooks;
  std::shared_ptr<const tp::Config> c = cfg;
  hooks.cfg = [c] { return c; };
  auto opts = tp::scanServerOptions(*cfg);
  // Port 0 lets the system pick a free port, so the real one is read only after start().
  opts.listen = "127.0.0.1:0";
  auto engine = std::make_shared<tp::http::Engine>();
  tp::smtp::Server server(std::make_shared<tp::ScanBackend>(hooks), opts, engine);
  if (!server.start()) return 1;
  const int port = server.port();

  // Matches the size of the PDF before base64, so both sides are compared per file stored.
  std::string pdf(1 << 20, 'p');
  const std::string message = scanMessage(1 << 20);
  std::vector<double> one, eight, disk;
  // Both sides are measured within each round, so a change in disk speed affects both. Files are
  // removed afterwards so they do not pile up.
  for (int round = 0; round < 3; ++round) {
    one.push_back(messagesPerSecond(port, message, 1, 10));
    eight.push_back(messagesPerSecond(port, message, 8, 5));
    std::filesystem::create_directories(dir.file("cp"));
    disk.push_back(fsyncWritesPerSecond(dir.file("cp"), pdf, 20));
    std::filesystem::remove_all(dir.file("folder"));
    std::filesystem::remove_all(dir.file("cp"));
  }
  std::printf("1 MiB PDF to a folder, messages/s (median of 3): 1 sender %.1f, 8 senders %.1f\n", tpbench::median(one),
              tpbench::median(eight));
  std::printf("disk limit, 1 MiB written with fsync/s: %.1f\n", tpbench::median(disk));
  std::printf("ratios: 1 sender %.2f, 8 senders %.2f of the disk's limit\n", tpbench::median(one) / tpbench::median(disk),
              tpbench::median(eight) / tpbench::median(disk));

  // Memory while one message of about 50 MiB is received (and its file saved).
  const std::string big = scanMessage(37 << 20);  // about 50 MiB once in base64
  // Taken after the big message is built: the sender shares this process, and its copy would
  // otherwise count as the receiver's memory.
  long before = tpbench::rssKiB();
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  // Samples every 5 ms, so a shorter spike can be missed. Only this thread writes peak, and it is
  // joined before the final figure is printed.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), tpbench::rssKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  bool ok = sendMessages(port, big, 1);
  done = true;
  sampler.join();
  std::printf("37 MiB PDF (%.1f MiB message): %s; resident memory before %ld KiB, peak %ld KiB (+%.1f MiB)\n",
              big.size() / 1048576.0, ok ? "accepted" : "REFUSED", before, peak.load(),
              (peak.load() - before) / 1024.0);
  (void)server.shutdown(std::chrono::seconds(5));
  engine->stop();
  return 0;
}
