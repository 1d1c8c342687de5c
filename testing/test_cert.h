// Test TLS material: a CA made on the spot and a server certificate it
// signs, written with the openssl command line.
#pragma once

#include <string>
#include <vector>

namespace qp::testing {

// The PEM files makeTestCertificates writes, all inside one directory.
struct TestCertificates {
  std::string caFile;    // the CA's certificate, for SSL_CERT_FILE
  std::string certFile;  // the server's certificate (for localhost and 127.0.0.1)
  std::string keyFile;   // the server's private key
};

// Makes a CA and a server certificate it signs (valid for two days, for
// DNS localhost, IP 127.0.0.1 and the extra DNS names) in the existing
// directory dir; throws std::runtime_error when openssl fails.
TestCertificates makeTestCertificates(const std::string& dir, const std::vector<std::string>& extraNames = {});

// The choices makeTestCertificatesWith leaves open.
struct CertificateOptions {
  // The kind of key of both the CA and the server: openssl req's -newkey
  // argument and any -pkeyopt after it (e.g. "rsa:2048", "ed25519").
  std::string newKey = "ec -pkeyopt ec_paramgen_curve:prime256v1";
  // The server certificate's subjectAltName entries.
  std::string altNames = "DNS:localhost, IP:127.0.0.1";
  // A server certificate whose validity ended a day before it was made.
  bool expired = false;
};

// As makeTestCertificates, with the key type, names and validity of opts.
TestCertificates makeTestCertificatesWith(const std::string& dir, const CertificateOptions& opts);

}  // namespace qp::testing
