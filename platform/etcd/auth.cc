/*
 * Keeps sign-in accounts and TLS material for etcd clusters in one process-wide registry guarded
 * by a single mutex. RegisterCluster turns a configuration into entries, reading and checking the
 * PEM files before it stores them, and the Find functions hand out copies by cluster identity. A
 * client looks its entries up while it connects, so registration has to come first.
 */
#include "platform/etcd/auth.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/core/file.h"

namespace platform::etcd {
namespace {

// PEM files of a few certificates; a bigger file is refused, not read whole.
constexpr size_t kMaxPemBytes = 1 << 20;

struct Registry {
  std::mutex mu;
  std::map<std::string, EtcdAccount, std::less<>> accounts;
  std::map<std::string, EtcdTls, std::less<>> tls;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioFree> Bio(const std::string& pem) {
  // BIO_new_mem_buf reads `pem` in place, so the string must outlive the BIO. The cast to int
  // holds because kMaxPemBytes bounds what LoadEtcdTls reads.
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

std::string EtcdClusterId(std::vector<std::string> hosts) {
  // Sorts its own copy: b:2379 and a:2379 in either order give "a:2379,b:2379". Duplicates stay,
  // so a host named twice makes a different identity.
  std::sort(hosts.begin(), hosts.end());
  std::string out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out += ',';
    out += hosts[i];
  }
  return out;
}

void RegisterEtcdAccount(const std::vector<std::string>& hosts, EtcdAccount account) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.accounts[EtcdClusterId(hosts)] = std::move(account);
}

void RegisterEtcdTls(const std::vector<std::string>& hosts, EtcdTls tls) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.tls[EtcdClusterId(hosts)] = std::move(tls);
}

std::optional<EtcdAccount> FindEtcdAccount(std::string_view cluster_id) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.accounts.find(cluster_id);
  if (it == r.accounts.end()) return std::nullopt;
  // Copied while the lock is held, so a later registration cannot change what the caller has.
  return it->second;
}

std::optional<EtcdTls> FindEtcdTls(std::string_view cluster_id) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.tls.find(cluster_id);
  if (it == r.tls.end()) return std::nullopt;
  return it->second;
}

Error RegisterCluster(const ClusterSettings& s) {
  // Stored before the TLS files are read, so the account stays registered even when loading them
  // fails.
  if (!s.user.empty() && !s.pass.empty()) RegisterEtcdAccount(s.hosts, {s.user, s.pass});
  if (!s.cert_file.empty() && !s.cert_key_file.empty() && !s.ca_cert_file.empty()) {
    auto tls = LoadEtcdTls(s.cert_file, s.cert_key_file, s.ca_cert_file, s.insecure_skip_verify);
    if (!tls) return tls.error();
    RegisterEtcdTls(s.hosts, std::move(*tls));
  }
  return {};
}

Result<EtcdTls> LoadEtcdTls(const std::string& cert_file, const std::string& key_file,
                            const std::string& ca_file, bool insecure_skip_verify) {
  EtcdTls out;
  out.insecure_skip_verify = insecure_skip_verify;
  auto cert = ReadFile(cert_file, kMaxPemBytes);
  if (!cert) return cert.error();
  auto key = ReadFile(key_file, kMaxPemBytes);
  if (!key) return key.error();
  auto ca = ReadFile(ca_file, kMaxPemBytes);
  if (!ca) return ca.error();

  std::unique_ptr<X509, X509Free> x509(
      PEM_read_bio_X509(Bio(*cert).get(), nullptr, nullptr, nullptr));
  if (!x509) return Error::New("tls: failed to find any PEM data in certificate input");
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(
      PEM_read_bio_PrivateKey(Bio(*key).get(), nullptr, nullptr, nullptr));
  if (!pkey) return Error::New("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  std::unique_ptr<X509, X509Free> root(
      PEM_read_bio_X509(Bio(*ca).get(), nullptr, nullptr, nullptr));
  // A failed PEM read leaves entries in this thread's error queue, where later OpenSSL calls would
  // find them.
  ERR_clear_error();
  if (!root) return Error::New("failed to find any PEM certificate in " + ca_file);
  // Only the first certificate in each file was parsed, as a check; the whole text is kept, so
  // further certificates in it are passed on too.
  out.cert_pem = std::move(*cert);
  out.key_pem = std::move(*key);
  out.ca_pem = std::move(*ca);
  return out;
}

}  // namespace platform::etcd
