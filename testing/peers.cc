#include "testing/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"

namespace qp::testing {
namespace {

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Tries start up to three times, each time with fresh ports; throws with
// what the last attempt left when none comes up.
template <typename Start>
void startWithRetries(const char* what, Daemon& daemon, Start start) {
  for (int attempt = 0; attempt < 3; attempt++) {
    if (start()) return;
  }
  throw std::runtime_error(std::string(what) + " did not start: " + daemon.output());
}

// Writes d/nginx.conf for an nginx that keeps all it has under d (one
// process in the foreground, its pid, logs and temporary files), with
// `connections` per worker and `http` as the rest of its http block, and
// starts it; false when it does not listen on port.
bool startNginx(Daemon& daemon, const std::string& d, int connections, const std::string& http, int port) {
  writeFile(d + "/nginx.conf",
            "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            "pid " + d + "/nginx.pid;\n"
            "error_log " + d + "/error.log;\n"
            "events { worker_connections " + std::to_string(connections) + "; }\n"
            "http {\n"
            "  client_body_temp_path " + d + "/tmp/body;\n"
            "  proxy_temp_path " + d + "/tmp/proxy;\n"
            "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
            "  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
            "  scgi_temp_path " + d + "/tmp/scgi;\n" +
            http + "}\n");
  RunOptions opts;
  // -e: the error log before the configuration is read, too.
  opts.args = {"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
  return daemon.start("/usr/sbin/nginx", opts, port);
}

// Whether the process pid holds the socket that listens on
// 127.0.0.1:port, or on every address (by its inode in /proc/net/tcp
// among the process's descriptors).
bool holdsListener(pid_t pid, int port) {
  char loopback[32];
  char any[32];
  std::snprintf(loopback, sizeof loopback, "0100007F:%04X", static_cast<unsigned>(port));
  std::snprintf(any, sizeof any, "00000000:%04X", static_cast<unsigned>(port));
  std::string inode;
  std::istringstream table(readFile("/proc/net/tcp"));
  std::string line;
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() > 9 && (f[1] == loopback || f[1] == any) && f[3] == "0A") inode = f[9];
  }
  if (inode.empty()) return false;
  const std::string want = "socket:[" + inode + "]";
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(e.path(), unreadable).string() == want) return true;
  }
  return false;
}

}  // namespace

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string writePeerHosts(const std::string& dir) {
  std::string path = dir + "/hosts";
  writeFile(path, std::string("127.0.0.1 localhost\n127.0.0.1 ") + kPeerHost + "\n");
  return path;
}

std::pair<std::string, RunOptions> withHostsFile(const std::string& hostsFile, const std::string& program,
                                                 RunOptions opts) {
  std::vector<std::string> args = {"-m",         "/bin/sh", "-c", R"(/bin/mount --bind "$0" /etc/hosts && exec "$@")",
                                   hostsFile, program};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  opts.args = std::move(args);
  return {"/usr/bin/unshare", std::move(opts)};
}

std::string substituted(std::string text, const std::vector<std::pair<std::string, std::string>>& changes) {
  for (const auto& [from, to] : changes) {
    size_t at = text.find(from);
    if (from.empty() || at == std::string::npos) throw std::runtime_error("not in the configuration: " + from);
    while (at != std::string::npos) {
      text.replace(at, from.size(), to);
      at = text.find(from, at + to.size());
    }
  }
  return text;
}

bool Daemon::start(const std::string& program, const RunOptions& opts, int port) {
  proc_ = std::make_unique<Subprocess>(program, opts);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (accepts(port)) {
      // The port was free when it was picked, but another program (a
      // test's server beside this one) may have taken it since: then the
      // daemon cannot bind it, and it must not seem to listen there.
      if (holdsListener(proc_->pid(), port)) return true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  output_ = proc_->outSoFar() + proc_->errSoFar();
  proc_.reset();
  return false;
}

std::string Daemon::output() const { return proc_ ? proc_->outSoFar() + proc_->errSoFar() : output_; }

Nginx::Nginx(const std::string& dir, const TestCertificates& certs, int backendPort) : dir_(dir) {
  std::filesystem::create_directories(dir + "/tmp");
  startWithRetries("nginx", daemon_, [&] {
    h2Port_ = freePort();
    h1Port_ = freePort();
    if (h2Port_ == 0 || h1Port_ == 0 || h2Port_ == h1Port_) return false;
    const std::string d = dir_;
    const std::string http =
              "  log_format peer '$server_protocol $request_method $uri $status $gzip_ratio';\n"
              "  access_log " + d + "/access.log peer;\n"
              "  gzip on;\n"
              "  gzip_types application/json;\n"
              "  gzip_min_length 1;\n"
              "  gzip_proxied any;\n"
              "  server {\n"
              "    listen 127.0.0.1:" + std::to_string(h2Port_) + " ssl http2;\n"
              "    listen 127.0.0.1:" + std::to_string(h1Port_) + " ssl;\n"
              "    ssl_certificate " + certs.certFile + ";\n"
              "    ssl_certificate_key " + certs.keyFile + ";\n"
              "    location = /notifications {\n"
              "      default_type application/json;\n"
              "      return 200 '{\"id\":\"n1\",\"delivered\":1}';\n"
              "    }\n"
              "    location = /revoked/notifications {\n"
              "      default_type application/json;\n"
              "      return 401 '{\"message\":\"token revoked\"}';\n"
              "    }\n"
              "    location / {\n"
              "      proxy_pass http://127.0.0.1:" + std::to_string(backendPort) + ";\n"
              "      proxy_http_version 1.1;\n"
              "      proxy_set_header Connection \"\";\n"
              "      proxy_buffering off;\n"
              "      proxy_read_timeout 120s;\n"
              "    }\n"
              "  }\n";
    // Both ports must listen; the first one checked is enough once the
    // configuration is loaded, as nginx opens every listener before serving.
    return startNginx(daemon_, d, 64, http, h2Port_) && accepts(h1Port_);
  });
}

std::string Nginx::url(bool http2) const {
  return std::string("https://") + kPeerHost + ":" + std::to_string(http2 ? h2Port_ : h1Port_);
}

std::string Nginx::accessLog() const { return readFile(dir_ + "/access.log"); }

NginxSite::NginxSite(const std::string& dir,
                     const std::function<std::string(int httpsPort, int httpPort)>& site)
    : dir_(dir) {
  std::filesystem::create_directories(dir + "/tmp");
  startWithRetries("nginx", daemon_, [&] {
    httpsPort_ = freePort();
    int httpPort = freePort();
    if (httpsPort_ == 0 || httpPort == 0 || httpsPort_ == httpPort) return false;
    const std::string d = dir_;
    writeFile(d + "/site.conf", site(httpsPort_, httpPort));
    const std::string http = "  access_log " + d + "/access.log;\n"
                             "  include " + d + "/site.conf;\n";
    return startNginx(daemon_, d, 256, http, httpsPort_) && accepts(httpPort);
  });
}

std::string NginxSite::errorLog() const { return readFile(dir_ + "/error.log"); }

Caddy::Caddy(const std::string& dir, const std::function<std::string(int httpsPort)>& site) : dir_(dir) {
  std::filesystem::create_directories(dir);
  startWithRetries("caddy", daemon_, [&] {
    httpsPort_ = freePort();
    int httpPort = freePort();
    if (httpsPort_ == 0 || httpPort == 0 || httpsPort_ == httpPort) return false;
    writeFile(dir_ + "/Caddyfile", "{\n"
                                   "\tadmin off\n"
                                   "\tskip_install_trust\n"
                                   "\tauto_https disable_redirects\n"
                                   "\thttp_port " + std::to_string(httpPort) + "\n"
                                   "\thttps_port " + std::to_string(httpsPort_) + "\n"
                                   "\tstorage file_system " + dir_ + "/data\n"
                                   "}\n" + site(httpsPort_));
    RunOptions opts;
    opts.args = {"run", "--config", dir_ + "/Caddyfile", "--adapter", "caddyfile"};
    opts.env = {{"HOME", dir_}, {"XDG_DATA_HOME", dir_ + "/xdg-data"}, {"XDG_CONFIG_HOME", dir_ + "/xdg-config"}};
    if (!daemon_.start("/usr/bin/caddy", opts, httpsPort_)) return false;
    // The listener opens before the internal CA has issued the site's
    // certificate; a handshake before that fails.
    namespace fs = std::filesystem;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(dir_ + "/data/certificates", ec)) {
        if (e.path().extension() == ".crt" && fs::exists(rootCertificate())) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  });
}

namespace {

std::string shippedFile(const std::string& name) {
  std::string text = readFile(std::string(QUILLPOST_SOURCE_DIR) + "/docs/self-hosting/" + name);
  if (text.empty()) throw std::runtime_error("cannot read docs/self-hosting/" + name);
  return text;
}

}  // namespace

std::string shippedNginxSite(const TestCertificates& certs, const std::vector<int>& backendPorts, int httpsPort,
                             int httpPort) {
  std::string upstreams;
  for (int p : backendPorts) upstreams += std::string(upstreams.empty() ? "" : "\n    ") + "server 127.0.0.1:" + std::to_string(p) + ";";
  return substituted(shippedFile("nginx.conf"),
                     {{"/etc/letsencrypt/live/quillpost.example.com/fullchain.pem", certs.certFile},
                      {"/etc/letsencrypt/live/quillpost.example.com/privkey.pem", certs.keyFile},
                      {"quillpost.example.com", kPeerHost},
                      {"server 127.0.0.1:8080;", upstreams},
                      {"listen 443 ", "listen 127.0.0.1:" + std::to_string(httpsPort) + " "},
                      {"listen 80;", "listen 127.0.0.1:" + std::to_string(httpPort) + ";"}});
}

std::string shippedCaddySite(int backendPort, int httpsPort) {
  return substituted(shippedFile("Caddyfile"),
                     {{"quillpost.example.com {",
                       std::string(kPeerHost) + ":" + std::to_string(httpsPort) + " {\n\tbind 127.0.0.1\n\ttls internal"},
                      {"127.0.0.1:8080", "127.0.0.1:" + std::to_string(backendPort)}});
}

Tinyproxy::Tinyproxy(const std::string& dir, const std::string& hostsFile, int connectPort, const std::string& user,
                     const std::string& password)
    : dir_(dir) {
  std::filesystem::create_directories(dir);
  startWithRetries("tinyproxy", daemon_, [&] {
    port_ = freePort();
    if (port_ == 0) return false;
    writeFile(dir_ + "/tinyproxy.conf", "Port " + std::to_string(port_) +
                                            "\n"
                                            "Listen 127.0.0.1\n"
                                            "Timeout 60\n"
                                            "MaxClients 16\n"
                                            "LogFile \"" + dir_ + "/tinyproxy.log\"\n"
                                            "LogLevel Connect\n"
                                            "PidFile \"" + dir_ + "/tinyproxy.pid\"\n"
                                            "Allow 127.0.0.1\n"
                                            "BasicAuth " + user + " " + password +
                                            "\n"
                                            "DisableViaHeader Yes\n"
                                            "ConnectPort " + std::to_string(connectPort) + "\n");
    RunOptions opts;
    opts.args = {"-d", "-c", dir_ + "/tinyproxy.conf"};
    auto [program, wrapped] = withHostsFile(hostsFile, "/usr/bin/tinyproxy", opts);
    return daemon_.start(program, wrapped, port_);
  });
}

std::string Tinyproxy::log() const { return readFile(dir_ + "/tinyproxy.log"); }

Dante::Dante(const std::string& dir) : dir_(dir) {
  std::filesystem::create_directories(dir);
  startWithRetries("danted", daemon_, [&] {
    port_ = freePort();
    if (port_ == 0) return false;
    writeFile(dir_ + "/danted.conf", "logoutput: " + dir_ +
                                         "/danted.log\n"
                                         "internal: 127.0.0.1 port = " + std::to_string(port_) +
                                         "\n"
                                         "external: 127.0.0.1\n"
                                         "socksmethod: none\n"
                                         "clientmethod: none\n"
                                         "user.privileged: root\n"
                                         "user.unprivileged: nobody\n"
                                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
    RunOptions opts;
    opts.args = {"-f", dir_ + "/danted.conf", "-p", dir_ + "/danted.pid", "-N", "1"};
    return daemon_.start("/usr/sbin/danted", opts, port_);
  });
}

std::string Dante::log() const { return readFile(dir_ + "/danted.log"); }

}  // namespace qp::testing
