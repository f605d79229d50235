// Sending one large document: the IPP back-end's Print-Job of a 200 MB
// document to ippeveprinter next to a plain curl upload of the same
// request bytes to the same printer, and the raw back-end to a raw port in
// this process next to socat writing the same file. Prints medians and
// the ratios (ours / plain tool); machines here are noisy, so compare the
// ratios of one run.
//
//   bench-forward [--mb N] [--runs K]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <algorithm>

#include "bench_common.h"
#include "forward/ipp_printer.h"
#include "forward/raw_printer.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/raw_sink.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace tp;
using Steady = std::chrono::steady_clock;

namespace {

using tpbench::median;

int argInt(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}

double since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// A document of mb MiB that starts like a PDF (the printer sniffs nothing
// when the format is given) followed by pseudo-random bytes.
void makeDocument(const std::string& path, int mb) {
  std::ofstream out(path, std::ios::binary);
  std::string head = "%PDF-1.4\n";
  out.write(head.data(), std::streamsize(head.size()));
  std::vector<char> chunk(1 << 20);
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < mb; i++) {
    for (auto& c : chunk) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    out.write(chunk.data(), std::streamsize(chunk.size()));
  }
}

// Waits until the printer has finished job id (it takes one job at a time).
void awaitDone(IppPrinter& p, int id) {
  std::stop_source stop;
  test::waitUntil(
      [&] {
        auto st = p.JobState(stop.get_token(), id);
        return !st.ok() || st->state >= 7;
      },
      std::chrono::minutes(2), std::chrono::milliseconds(100));
}

}  // namespace

int main(int argc, char** argv) {
  const int mb = argInt(argc, argv, "--mb", 200);
  const int runs = argInt(argc, argv, "--runs", 3);
  if (auto m = test::missingProgram({"ippeveprinter", "ipptool", "dbus-daemon", "curl"}); !m.empty()) {
    std::fprintf(stderr, "bench-forward needs %s\n", m.c_str());
    return 1;
  }
  test::TempDir dir("bench-forward");
  const std::string doc = dir.file("doc.pdf");
  makeDocument(doc, mb);

  test::IppEveOptions opts;
  opts.printCommand = "/bin/true";
  opts.formats = "application/pdf";
  auto printer = test::IppEvePrinter::start(dir.file("printer"), opts);
  if (!printer) {
    std::fprintf(stderr, "%s\n", printer.error().message().c_str());
    return 1;
  }
  auto ipp = IppPrinter::create((*printer)->uri()).value();

  // The same request bytes for curl: a Print-Job message and the document.
  const std::string body = dir.file("request.bin");
  {
    IppPtr msg = ipp->request(IPP_OP_PRINT_JOB);
    ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
    ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "bench");
    ippAddString(msg.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
    std::string head = encodeIpp(msg.get()).value();
    std::ofstream out(body, std::ios::binary);
    out.write(head.data(), std::streamsize(head.size()));
    std::ifstream in(doc, std::ios::binary);
    out << in.rdbuf();
  }

  SendJob job;
  job.documentPath = doc;
  job.owner = "bench";
  job.name = "bench";
  job.format = "application/pdf";
  std::stop_source stop;
  std::vector<double> ours, plain;
  auto sendOurs = [&]() -> bool {
    auto t0 = Steady::now();
    auto id = ipp->Send(stop.get_token(), job);
    ours.push_back(since(t0));
    if (!id) {
      std::fprintf(stderr, "send: %s\n", id.error().message().c_str());
      return false;
    }
    awaitDone(*ipp, *id);
    return true;
  };
  auto sendCurl = [&]() -> bool {
    auto t0 = Steady::now();
    auto rc = test::runCommand({{"curl", "-sS", "--noproxy", "*", "-o", dir.file("curl-answer.bin"), "-X", "POST",
                                 "-T", body, "-H", "Content-Type: application/ipp", ipp->httpAddress()},
                                {},
                                dir.file("curl.log")},
                               std::chrono::minutes(5));
    plain.push_back(since(t0));
    if (!rc || *rc != 0) {
      std::fprintf(stderr, "curl failed; see %s\n", dir.file("curl.log").c_str());
      return false;
    }
    auto answer = decodeIpp(test::readFileOrEmpty(dir.file("curl-answer.bin")));
    if (answer) awaitDone(*ipp, numberAttr(answer->get(), IPP_TAG_JOB, "job-id").value_or(0));
    return true;
  };
  // Alternate which goes first, so that neither always follows the other.
  for (int r = 0; r < runs; r++) {
    bool ok = r % 2 == 0 ? sendOurs() && sendCurl() : sendCurl() && sendOurs();
    if (!ok) return 1;
  }
  double mbs = double(mb);
  std::printf("IPP Print-Job of %d MiB to ippeveprinter (median of %d):\n", mb, runs);
  std::printf("  IppPrinter::Send %.2f s (%.0f MiB/s), curl %.2f s (%.0f MiB/s), ratio ours/curl %.2f\n",
              median(ours), mbs / median(ours), median(plain), mbs / median(plain), median(ours) / median(plain));
  printer.value().reset();

  // Raw: to a raw port in this process, next to socat writing the same file.
  auto sink = test::RawSink::start("127.0.0.1", 0, test::RawSink::Mode::Count);
  if (!sink) {
    std::fprintf(stderr, "%s\n", sink.error().message().c_str());
    return 1;
  }
  RawPrinter raw("127.0.0.1", (*sink)->port());
  bool haveSocat = test::missingProgram({"socat"}).empty();
  std::vector<double> rawOurs, rawPlain;
  for (int r = 0; r < runs; r++) {
    auto t0 = Steady::now();
    auto sent = raw.Send(stop.get_token(), job);
    rawOurs.push_back(since(t0));
    if (!sent) {
      std::fprintf(stderr, "raw send: %s\n", sent.error().message().c_str());
      return 1;
    }
    if (haveSocat) {
      t0 = Steady::now();
      auto rc = test::runCommand(
          {{"socat", "-u", "FILE:" + doc, "TCP:127.0.0.1:" + std::to_string((*sink)->port())}, {}, ""},
          std::chrono::minutes(5));
      rawPlain.push_back(since(t0));
      if (!rc || *rc != 0) return 1;
    }
  }
  std::printf("raw send of %d MiB to a raw port (median of %d):\n", mb, runs);
  if (haveSocat)
    std::printf("  RawPrinter::Send %.2f s (%.0f MiB/s), socat %.2f s (%.0f MiB/s), ratio ours/socat %.2f\n",
                median(rawOurs), mbs / median(rawOurs), median(rawPlain), mbs / median(rawPlain),
                median(rawOurs) / median(rawPlain));
  else
    std::printf("  RawPrinter::Send %.2f s (%.0f MiB/s)\n", median(rawOurs), mbs / median(rawOurs));
  // The document streams from its file: the process never holds it whole.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident size of this process: %ld MiB (document %d MiB)\n", ru.ru_maxrss / 1024, mb);
  return 0;
}
