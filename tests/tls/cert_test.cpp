#include "tls/cert.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "base/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace tp;
using namespace tp::test;

namespace {

using std::chrono::hours;

constexpr Duration kDay = hours(24);

CertEnv fixedEnv(Time now) {
  return {.now = [now] { return now; },
          .hostName = [] { return std::string("Print-01.Office.Example.test"); },
          .interfaceAddrs = [] { return std::vector<std::string>{"127.0.0.1", "192.0.2.10", "169.254.3.4", "fe80::1", "2001:db8::10"}; }};
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(x);
}

std::string nameEntry(X509_NAME* n, int nid) {
  char buf[256] = "";
  X509_NAME_get_text_by_NID(n, nid, buf, sizeof buf);
  return buf;
}

}  // namespace

TEST(CertNames, OrderAndFiltering) {
  CertNames n = certNames("  Print-01.Office.Example.test ", {"print.example.test", "PRINT-01", "192.0.2.10", "::1", ""},
                          {"127.0.0.1", "192.0.2.10", "169.254.3.4", "fe80::1", "fe80::abcd:1", "2001:DB8::10", "::1"});
  EXPECT_EQ(n.dns, (std::vector<std::string>{"localhost", "print-01.office.example.test", "print-01", "print.example.test"}));
  EXPECT_EQ(n.ips, (std::vector<std::string>{"127.0.0.1", "::1", "192.0.2.10", "2001:db8::10"}));

  // A host name of one label adds itself only; none adds nothing.
  EXPECT_EQ(certNames("printhost", {}, {}).dns, (std::vector<std::string>{"localhost", "printhost"}));
  EXPECT_EQ(certNames("", {}, {}).dns, (std::vector<std::string>{"localhost"}));
  EXPECT_EQ(certNames(".odd", {}, {}).dns, (std::vector<std::string>{"localhost", ".odd"}));
  // A public address whose host is already among the names adds nothing.
  EXPECT_EQ(certNames("printhost", {"LOCALHOST"}, {}).dns, (std::vector<std::string>{"localhost", "printhost"}));
}

TEST(LoadOrCreateCert, MakesAPairAndReusesIt) {
  TempDir dir("cert");
  LogCapture logs;
  const Time now = tp::now();
  auto made = loadOrCreateCert(dir.path(), {"print.example.test"}, fixedEnv(now));
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(made->made);
  EXPECT_EQ(made->certFile, dir.file("tls.crt"));
  EXPECT_EQ(made->keyFile, dir.file("tls.key"));
  EXPECT_EQ(modeOf(made->keyFile), 0600u);
  EXPECT_EQ(modeOf(made->certFile), 0644u);
  std::string certPem = readFileOrEmpty(made->certFile), keyPem = readFileOrEmpty(made->keyFile);
  EXPECT_TRUE(certPem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(keyPem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << keyPem.substr(0, 40);

  std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"made a new HTTPS certificate\" file=" + dir.file("tls.crt") +
                          " names=\"[localhost print-01.office.example.test print-01 print.example.test "
                          "[127.0.0.1 ::1 192.0.2.10 2001:db8::10]]\""),
            std::string::npos)
      << lines[0];

  // What the certificate says.
  auto x = readCert(certPem);
  ASSERT_TRUE(x);
  EXPECT_EQ(nameEntry(X509_get_subject_name(x.get()), NID_commonName), "Print-01.Office.Example.test");
  EXPECT_EQ(nameEntry(X509_get_subject_name(x.get()), NID_organizationName), "Tarnwey Print");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char curve[64] = "";
  EVP_PKEY_get_utf8_string_param(pub, "group", curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_verify(x.get(), pub), 1) << "self-signed with its own key";
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 127);
  BN_free(serial);
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  EXPECT_EQ(X509_check_host(x.get(), "print-01", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "2001:db8::10", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "169.254.3.4", 0), 0) << "no link-local address";
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get()));
  EXPECT_EQ(days, 1825);
  EXPECT_EQ(secs, 3600);

  // The second start uses it as it is.
  auto again = loadOrCreateCert(dir.path(), {}, fixedEnv(now + kDay));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->made);
  EXPECT_EQ(readFileOrEmpty(dir.file("tls.crt")), certPem);
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(LoadOrCreateCert, RenewsWithinThirtyDays) {
  const Time now = tp::now();
  struct Case {
    Duration left;  // validity left at the second start
    bool renewed;
  } cases[] = {{29 * kDay, true}, {31 * kDay, false}, {-kDay, true}};
  for (const auto& c : cases) {
    TempDir dir("cert");
    // Made so long ago that it has `left` to go now.
    auto old = loadOrCreateCert(dir.path(), {}, fixedEnv(now - kCertLifetime + c.left));
    ASSERT_TRUE(old.ok());
    auto next = loadOrCreateCert(dir.path(), {}, fixedEnv(now));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->made, c.renewed) << std::chrono::duration_cast<hours>(c.left).count() << "h left";
    if (c.renewed) {
      EXPECT_GT(next->notAfter, now + kCertLifetime - kDay);
    }
  }
}

TEST(LoadOrCreateCert, ReplacesWhatDoesNotLoad) {
  const Time now = tp::now();
  TempDir other("cert");
  ASSERT_TRUE(loadOrCreateCert(other.path(), {}, fixedEnv(now)).ok());
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> spoil;
  } cases[] = {
      {"key of another certificate", [&](const TempDir& d) { writeFile(d.file("tls.key"), readFileOrEmpty(other.file("tls.key"))); }},
      {"no key", [](const TempDir& d) { ::unlink(d.file("tls.key").c_str()); }},
      {"damaged certificate", [](const TempDir& d) { writeFile(d.file("tls.crt"), "-----BEGIN CERTIFICATE-----\nAAAA\n"); }},
      {"empty files", [](const TempDir& d) { writeFile(d.file("tls.crt"), ""); writeFile(d.file("tls.key"), ""); }},
  };
  for (const auto& c : cases) {
    TempDir dir("cert");
    ASSERT_TRUE(loadOrCreateCert(dir.path(), {}, fixedEnv(now)).ok());
    c.spoil(dir);
    auto next = loadOrCreateCert(dir.path(), {}, fixedEnv(now));
    ASSERT_TRUE(next.ok()) << c.what << ": " << next.error().message();
    EXPECT_TRUE(next->made) << c.what;
    EXPECT_TRUE(loadCertPair(next->certFile, next->keyFile).ok()) << c.what;
  }
}

TEST(LoadOrCreateCert, FolderThatCannotBeWritten) {
  TempDir dir("cert");
  writeFile(dir.file("not-a-folder"), "x");
  auto r = loadOrCreateCert(dir.file("not-a-folder"), {}, fixedEnv(tp::now()));
  EXPECT_FALSE(r.ok());
}
