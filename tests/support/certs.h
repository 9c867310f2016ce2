// Certificates for TLS tests, made by the openssl tool in a temporary
// directory (EC P-256 keys, valid two days): certificate authorities and
// leaf certificates signed by one of them. The directory is removed with the
// object.
#pragma once

#include <string>

namespace testsupport {

class TestCerts {
 public:
  TestCerts();
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  const std::string& dir() const { return dir_; }
  // A self-signed authority: <dir>/<name>.crt and <name>.key.
  bool MakeCa(const std::string& name);
  // <dir>/<name>.crt and <name>.key, signed by authority `ca`, for the
  // subject alternative names `san` ("IP:127.0.0.1,DNS:localhost") and, when
  // not empty, the extended key usages `usage` ("serverAuth,clientAuth").
  bool MakeLeaf(const std::string& name, const std::string& ca, const std::string& san,
                const std::string& usage = "");
  std::string crt(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

 private:
  std::string dir_;
};

}  // namespace testsupport
