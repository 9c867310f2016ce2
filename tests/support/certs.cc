/*
 * Builds throwaway certificates by running the openssl tool and reporting success as a bool.
 * MakeCa must have succeeded for an authority before MakeLeaf can sign with it, since the two
 * share only the files in dir_.
 */
#include "tests/support/certs.h"

#include <filesystem>

#include "tests/support/process.h"

namespace testsupport {
namespace {

bool Openssl(const std::vector<std::string>& args) {
  ChildProcess p("/usr/bin/openssl", args);
  return p.WaitExit(std::chrono::seconds(30)) && p.exit_code() == 0;
}

// Appended to both `req` calls; -nodes leaves the key unencrypted, so no passphrase prompt can
// block a test.
const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TestCerts::TestCerts() : dir_(MakeTempDir("certs")) {}

TestCerts::~TestCerts() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, as a destructor needs.
  std::filesystem::remove_all(dir_, ignored);
}

bool TestCerts::MakeCa(const std::string& name) {
  return Openssl(Join({"req", "-x509", "-days", "2", "-subj", "/CN=" + name, "-keyout", key(name),
                       "-out", crt(name), "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"},
                      kEcKey));
}

bool TestCerts::MakeLeaf(const std::string& name, const std::string& ca, const std::string& san,
                         const std::string& usage) {
  const std::string csr = dir_ + "/" + name + ".csr";
  const std::string ext = dir_ + "/" + name + ".ext";
  WriteFile(ext, "subjectAltName=" + san + "\n" +
                     (usage.empty() ? "" : "extendedKeyUsage=" + usage + "\n"));
  // Two steps: a key with a signing request, then the authority's signature. A failed first step
  // skips the second. The extensions are supplied at signing, through the file.
  return Openssl(
             Join({"req", "-subj", "/CN=" + name, "-keyout", key(name), "-out", csr}, kEcKey)) &&
         Openssl({"x509", "-req", "-days", "2", "-in", csr, "-CA", crt(ca), "-CAkey", key(ca),
                  "-CAcreateserial", "-out", crt(name), "-extfile", ext});
}

}  // namespace testsupport
