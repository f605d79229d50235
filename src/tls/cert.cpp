/*
 * Keeps a self-signed TLS certificate and its private key on disk as PEM files. loadOrCreateCert
 * first tries loadCertPair and returns the stored pair while enough validity is left. Otherwise
 * certNames gathers the names, makeCert builds and signs the certificate in memory, and both texts
 * are written and then loaded back through the same check. Owning pointers free the OpenSSL
 * objects on early returns, and OpenSSL failures become Error values through sslError. The two
 * files are what carries over from one call to the next.
 */
#include "tls/cert.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "platform/host.h"

namespace tp {

namespace {

// Move-only owners of the OpenSSL objects used here.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using GenNamePtr = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME_free>>;
using Ia5Ptr = std::unique_ptr<ASN1_IA5STRING, Deleter<ASN1_IA5STRING_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;

// The text of OpenSSL's last error, for messages.
Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  // The thread's error queue outlives this call, so leftovers are dropped here; otherwise a later
  // failure could be reported with the text of this one.
  ERR_clear_error();
  return Error(std::string(what) + ": " + buf);
}

std::string lowerTrim(std::string_view s) { return asciiLower(trimSpace(s)); }

// The address bytes of an IP address text; empty when it is not one.
std::string ipBytes(const std::string& s) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

std::string ipText(const std::string& bytes) {
  char buf[INET6_ADDRSTRLEN] = "";
  inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool isLinkLocal(const std::string& bytes) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() == 4) return b(0) == 169 && b(1) == 254;
  // The prefix is 10 bits long: all of the first byte and the top two bits of the second. For
  // febf::1, 0xbf & 0xc0 is 0x80, so it matches; for fec0::1 it is 0xc0 and does not.
  return bytes.size() == 16 && b(0) == 0xfe && (b(1) & 0xc0) == 0x80;
}

std::vector<std::string> systemInterfaceAddrs() {
  std::vector<std::string> out;
  for (InterfaceAddress& a : interfaceAddresses()) out.push_back(std::move(a.address));
  return out;
}

Time fromTimeT(time_t t) { return Time(std::chrono::seconds(t)); }
time_t toTimeT(Time t) { return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()); }

// The value is passed untyped, so it must be the OpenSSL structure that belongs to nid.
// X509_add_ext stores a copy, so ext is still freed here and the caller keeps value.
Status addExtension(X509* cert, int nid, bool critical, void* value) {
  ExtPtr ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return sslError("certificate extension");
  return {};
}

Status addConfExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return sslError("certificate extension");
  return {};
}

Status addSubjectAltNames(X509* cert, const CertNames& names) {
  GenNamesPtr list(GENERAL_NAMES_new());
  if (!list) return sslError("certificate names");
  for (const auto& d : names.dns) {
    GenNamePtr gn(GENERAL_NAME_new());
    Ia5Ptr s(ASN1_IA5STRING_new());
    if (!gn || !s || ASN1_STRING_set(s.get(), d.data(), static_cast<int>(d.size())) != 1) return sslError("certificate names");
    // From here gn owns the string, so s lets go of it. gn itself is released only after the push
    // has succeeded: if the push fails, gn still frees both.
    GENERAL_NAME_set0_value(gn.get(), GEN_DNS, s.release());
    if (!sk_GENERAL_NAME_push(list.get(), gn.get())) return sslError("certificate names");
    gn.release();
  }
  for (const auto& ip : names.ips) {
    // An IP name holds the raw address bytes, not text: 4 for IPv4, 16 for IPv6. names.ips must
    // therefore hold valid addresses, as those from certNames do; other text would give an empty
    // value.
    std::string bytes = ipBytes(ip);
    GenNamePtr gn(GENERAL_NAME_new());
    OctetPtr s(ASN1_OCTET_STRING_new());
    if (!gn || !s || ASN1_OCTET_STRING_set(s.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<int>(bytes.size())) != 1) {
      return sslError("certificate names");
    }
    GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, s.release());
    if (!sk_GENERAL_NAME_push(list.get(), gn.get())) return sslError("certificate names");
    gn.release();
  }
  return addExtension(cert, NID_subject_alt_name, false, list.get());
}

// The private key in SEC 1 form ("EC PRIVATE KEY").
Result<std::string> keyPem(EVP_PKEY* key) {
  EncoderPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  if (!enc) return sslError("key encoding");
  // A null data pointer makes the encoder allocate the buffer, which this function must then free.
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) return sslError("key encoding");
  std::string out(reinterpret_cast<char*>(data), len);
  // Wipes the buffer before freeing it, because it holds the private key.
  OPENSSL_clear_free(data, len);
  return out;
}

Result<std::string> certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return sslError("certificate encoding");
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied before bio is destroyed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

struct NewCert {
  std::string certPem;
  std::string keyPem;
};

Result<NewCert> makeCert(const CertNames& names, const std::string& commonName, Time now) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("key generation");
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return sslError("certificate");

  // A random serial number below 2^127.
  std::string serial = randomBytes(16);
  // DER integers are signed, so a first byte such as 0xff would need a zero byte before it.
  // Clearing the top bit turns it into 0x7f and keeps the serial within 16 bytes.
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return sslError("certificate serial");

  NamePtr name(X509_NAME_new());
  auto addEntry = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // Subject and issuer get the same name, as a self-signed certificate needs. Both setters copy
  // it, so name is still freed here.
  if (!name || !addEntry("O", "Tarnwey Print") || !addEntry("CN", commonName) ||
      X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return sslError("certificate name");
  }
  // Starting an hour early lets clients whose clocks run slightly behind accept the certificate at
  // once: made at 12:00, it is valid from 11:00.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), toTimeT(now - std::chrono::hours(1))) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), toTimeT(now + kCertLifetime))) {
    return sslError("certificate validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return sslError("certificate key");
  // All four calls run while the list is built; the loop then returns the first error in list
  // order.
  for (auto st : {addConfExtension(cert.get(), NID_key_usage, "critical,digitalSignature"),
                  addConfExtension(cert.get(), NID_ext_key_usage, "serverAuth"),
                  addConfExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"),
                  addSubjectAltNames(cert.get(), names)}) {
    if (!st) return st.error();
  }
  // Signing comes last because the signature covers the fields and extensions set above; changing
  // one of them afterwards would make it invalid.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return sslError("certificate signature");

  auto c = certPem(cert.get());
  if (!c) return c.error();
  auto k = keyPem(key.get());
  if (!k) return k.error();
  return NewCert{std::move(*c), std::move(*k)};
}

// The names attribute of the log line: the DNS names and then the IP
// addresses as one element in brackets.
std::string namesForLog(const CertNames& n) {
  std::string ips = "[";
  for (size_t i = 0; i < n.ips.size(); i++) ips += (i ? " " : "") + n.ips[i];
  ips += "]";
  std::string out = "[";
  for (const auto& d : n.dns) out += d + " ";
  out += ips + "]";
  return out;
}

}  // namespace

CertNames certNames(std::string_view hostName, const std::vector<std::string>& extra,
                    const std::vector<std::string>& interfaceAddrs) {
  CertNames out;
  std::vector<std::string> seen;
  // skipLinkLocal is set for interface addresses. For them, text that does not read as an IP
  // address, such as "fe80::1%eth0", is dropped as well instead of becoming a DNS name.
  auto add = [&](std::string_view candidate, bool skipLinkLocal) {
    std::string c = lowerTrim(candidate);
    if (c.empty() || std::find(seen.begin(), seen.end(), c) != seen.end()) return;
    seen.push_back(c);
    std::string bytes = ipBytes(c);
    if (bytes.empty()) {
      if (!skipLinkLocal) out.dns.push_back(c);
      return;
    }
    if (skipLinkLocal && isLinkLocal(bytes)) return;
    std::string text = ipText(bytes);
    // seen compares texts and cannot tell that two spellings mean one address, so the form from
    // ipText is compared too: "0:0:0:0:0:0:0:1" after "::1" adds nothing.
    if (std::find(out.ips.begin(), out.ips.end(), text) == out.ips.end()) out.ips.push_back(text);
  };
  for (const char* n : {"localhost", "127.0.0.1", "::1"}) add(n, false);
  std::string host = lowerTrim(hostName);
  add(host, false);
  if (size_t dot = host.find('.'); dot != std::string::npos && dot > 0) add(host.substr(0, dot), false);
  for (const auto& e : extra) add(e, false);
  for (const auto& a : interfaceAddrs) add(a, true);
  return out;
}

Result<Time> loadCertPair(const std::string& certFile, const std::string& keyFile) {
  auto certText = readFile(certFile);
  if (!certText) return certText.error();
  auto keyText = readFile(keyFile);
  if (!keyText) return keyText.error();
  // These BIOs read the strings in place without copying, so certText and keyText must outlive
  // them.
  BioPtr cb(BIO_new_mem_buf(certText->data(), static_cast<int>(certText->size())));
  BioPtr kb(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
  if (!cb || !kb) return sslError("read certificate");
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return sslError(certFile);
  // A null password callback would prompt on the terminal for an encrypted
  // key; an empty password makes such a key fail instead.
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) return sslError(keyFile);
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error(keyFile + " does not match " + certFile);
  }
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return sslError(certFile);
  // The broken-down time is in UTC, and timegm reads it so; mktime would shift it by the local
  // time zone.
  return fromTimeT(timegm(&tm));
}

Result<CertPair> loadOrCreateCert(const std::string& folder, const std::vector<std::string>& extraNames,
                                  const CertEnv& env) {
  const Time now = env.now ? env.now() : tp::now();
  CertPair pair{joinPath(folder, std::string(kCertFile)), joinPath(folder, std::string(kKeyFile)), zeroTime(), false};
  // A failed load is not an error here; it leads to a new pair. Exactly 720 hours left also
  // renews, while 721 keeps the files. Only the match and the expiry count: changed host or extra
  // names do not replace a stored pair.
  if (auto notAfter = loadCertPair(pair.certFile, pair.keyFile); notAfter && *notAfter - now > kCertRenewMargin) {
    pair.notAfter = *notAfter;
    return pair;
  }

  std::string host = env.hostName ? env.hostName() : hostName();
  CertNames names = certNames(host, extraNames, env.interfaceAddrs ? env.interfaceAddrs() : systemInterfaceAddrs());
  std::string commonName = std::string(trimSpace(host));
  if (commonName.empty()) commonName = "tarnwey-print";
  auto made = makeCert(names, commonName, now);
  if (!made) return made.error();
  // If the certificate write fails after this one, the new key sits beside the old certificate.
  // loadCertPair then finds no match, so the next call makes both again.
  if (auto st = writeFileAtomic(pair.keyFile, made->keyPem, 0600); !st) return st.error();
  if (auto st = writeFileAtomic(pair.certFile, made->certPem, 0644); !st) return st.error();
  log::info("made a new HTTPS certificate", {{"file", pair.certFile}, {"names", namesForLog(names)}});

  // Loading the files back checks that they can be used and takes notAfter from the certificate
  // itself, in whole seconds.
  auto notAfter = loadCertPair(pair.certFile, pair.keyFile);
  if (!notAfter) return notAfter.error();
  pair.notAfter = *notAfter;
  pair.made = true;
  return pair;
}

}  // namespace tp
