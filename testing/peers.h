// Real servers and proxies from Debian's packages, started by a test on
// 127.0.0.1 and stopped when their object goes: nginx (TLS, HTTP/2 and
// HTTP/1.1, gzip), tinyproxy (an HTTP proxy with Basic auth) and dante (a
// SOCKS5 proxy). Each runs in the foreground from files in a directory the
// test owns, writing nothing outside it.
//
// Processes that must resolve kPeerHost (a name that is not loopback, so
// that proxies are used for it) run in a private mount namespace whose
// /etc/hosts maps it to 127.0.0.1: the machine's own file is never
// touched, and tests running side by side each have their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/run_binary.h"
#include "testing/test_cert.h"

namespace qp::testing {

// The name the peers are reached by.
inline constexpr const char* kPeerHost = "api.quillpost.test";

// A port on 127.0.0.1 that was free a moment ago, or 0.
int freePort();

// A hosts file in dir mapping localhost and kPeerHost to 127.0.0.1; gives
// its path.
std::string writePeerHosts(const std::string& dir);

// The program and options that run program with opts inside a private
// mount namespace where hostsFile is /etc/hosts (needs root, as the test
// run has).
std::pair<std::string, RunOptions> withHostsFile(const std::string& hostsFile, const std::string& program,
                                                 RunOptions opts);

// text with each pair's first part replaced (everywhere) by its second,
// in order; throws std::runtime_error naming a first part that does not
// occur, so a shipped configuration that changes under a test fails it
// loudly instead of running half substituted.
std::string substituted(std::string text, const std::vector<std::pair<std::string, std::string>>& changes);

// A daemon in the foreground: started, then waited for until its port
// accepts connections; killed with its process group when this goes.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() = default;

  // Starts program with opts and waits (at most 10 s) until 127.0.0.1:port
  // accepts a connection; false (the child killed) when it never does.
  bool start(const std::string& program, const RunOptions& opts, int port);
  // What the daemon wrote on its streams so far.
  std::string output() const;

 private:
  std::unique_ptr<Subprocess> proc_;
  std::string output_;  // what a daemon that failed to start wrote
};

// nginx with TLS (certificates for localhost and kPeerHost), one HTTP/2
// and one HTTP/1.1 listener, gzip on for JSON of any length. It answers
// POST /notifications itself without reading the body, POST
// /revoked/notifications with a 401 the same way, and passes everything
// else to the plain-HTTP service on 127.0.0.1:backendPort. Its access log
// has one line per request: "<protocol> <method> <uri> <status> <gzip ratio or ->".
class Nginx {
 public:
  // Writes the configuration and starts nginx; throws std::runtime_error
  // when it does not come up (after a few tries on other ports).
  Nginx(const std::string& dir, const TestCertificates& certs, int backendPort);

  // "https://api.quillpost.test:PORT" for the HTTP/2 or HTTP/1.1 listener.
  std::string url(bool http2) const;
  int port(bool http2) const { return http2 ? h2Port_ : h1Port_; }
  // The access log so far.
  std::string accessLog() const;

 private:
  std::string dir_;
  int h2Port_ = 0;
  int h1Port_ = 0;
  Daemon daemon_;
};

// nginx serving a site configuration of our own (such as
// docs/self-hosting/nginx.conf with test ports and paths substituted)
// inside a main configuration that keeps its pid, logs and temporary files
// in dir.
class NginxSite {
 public:
  // site gives the site's configuration for an HTTPS and a plain HTTP port
  // (both free on 127.0.0.1); throws std::runtime_error when nginx does not
  // come up (after a few tries on other ports).
  NginxSite(const std::string& dir, const std::function<std::string(int httpsPort, int httpPort)>& site);

  int port() const { return httpsPort_; }
  std::string errorLog() const;

 private:
  std::string dir_;
  int httpsPort_ = 0;
  Daemon daemon_;
};

// Caddy serving a Caddyfile site block of our own, with global options
// that keep it to the test: no admin endpoint, its storage (and the
// internal CA that `tls internal` issues from) in dir, nothing installed
// into the machine's trust store, no plain-HTTP redirect listener.
class Caddy {
 public:
  // site gives the site block for the HTTPS port chosen (free on
  // 127.0.0.1); it should bind 127.0.0.1 and use `tls internal`. Waits
  // until the certificate is issued; throws std::runtime_error when Caddy
  // does not come up.
  Caddy(const std::string& dir, const std::function<std::string(int httpsPort)>& site);

  int port() const { return httpsPort_; }
  // The internal CA's root certificate, for SSL_CERT_FILE.
  std::string rootCertificate() const { return dir_ + "/data/pki/authorities/local/root.crt"; }
  std::string output() const { return daemon_.output(); }

 private:
  std::string dir_;
  int httpsPort_ = 0;
  Daemon daemon_;
};

// docs/self-hosting/nginx.conf, changed only where a test must: listening
// on 127.0.0.1 at httpsPort and httpPort, kPeerHost for the name, the test
// certificates, and the services on backendPorts (one upstream line
// each). Throws std::runtime_error when the file is unreadable or changed
// so that a substitution no longer applies.
std::string shippedNginxSite(const TestCertificates& certs, const std::vector<int>& backendPorts, int httpsPort,
                             int httpPort);

// docs/self-hosting/Caddyfile, changed only where a test must: kPeerHost
// at httpsPort, bound to 127.0.0.1, `tls internal`, the service on
// backendPort. Throws as shippedNginxSite.
std::string shippedCaddySite(int backendPort, int httpsPort);

// tinyproxy allowing CONNECT to the given port only, with Basic auth
// user:password; it resolves kPeerHost itself (through hostsFile).
class Tinyproxy {
 public:
  Tinyproxy(const std::string& dir, const std::string& hostsFile, int connectPort, const std::string& user,
            const std::string& password);
  int port() const { return port_; }
  // The proxy's log so far (one line per connection and request).
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  Daemon daemon_;
};

// dante's danted as a SOCKS5 proxy without authentication for 127.0.0.1;
// its log names every connection it passes.
class Dante {
 public:
  explicit Dante(const std::string& dir);
  int port() const { return port_; }
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  Daemon daemon_;
};

}  // namespace qp::testing
