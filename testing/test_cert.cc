#include "testing/test_cert.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qp::testing {
namespace {

// Runs a shell command with its output discarded; throws when it fails.
void runQuiet(const std::string& cmd) {
  std::string line = cmd + " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

}  // namespace

TestCertificates makeTestCertificates(const std::string& dir, const std::vector<std::string>& extraNames) {
  CertificateOptions opts;
  for (const std::string& n : extraNames) opts.altNames += ", DNS:" + n;
  return makeTestCertificatesWith(dir, opts);
}

TestCertificates makeTestCertificatesWith(const std::string& dir, const CertificateOptions& opts) {
  std::ofstream(dir + "/openssl.cnf") << "[req]\n"
                                         "distinguished_name = dn\n"
                                         "prompt = no\n"
                                         "[dn]\n"
                                         "CN = quillpost test\n"
                                         "[ca]\n"
                                         "basicConstraints = critical, CA:TRUE\n"
                                         "keyUsage = critical, keyCertSign, cRLSign\n"
                                         "subjectKeyIdentifier = hash\n"
                                         "[server]\n"
                                         "basicConstraints = critical, CA:FALSE\n"
                                         "keyUsage = critical, digitalSignature, keyEncipherment\n"
                                         "extendedKeyUsage = serverAuth\n"
                                         "subjectAltName = "
                                      << opts.altNames
                                      << "\n"
                                         "authorityKeyIdentifier = keyid\n";
  const std::string key = "-newkey " + opts.newKey + " -nodes";
  runQuiet("cd '" + dir + "' && openssl req -config openssl.cnf -x509 " + key +
           " -keyout ca.key -out ca.pem -days 2 -subj '/CN=quillpost test CA' -extensions ca");
  runQuiet("cd '" + dir + "' && openssl req -config openssl.cnf " + key +
           " -keyout server.key -out server.csr -subj '/CN=localhost'");
  runQuiet("cd '" + dir + "' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
           " -out server.pem -days " + (opts.expired ? "-1" : "2") + " -extfile openssl.cnf -extensions server");
  return TestCertificates{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
}

}  // namespace qp::testing
