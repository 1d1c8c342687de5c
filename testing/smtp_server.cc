#include "testing/smtp_server.h"

#include <signal.h>

#include <stdexcept>
#include <thread>

namespace qp::testing {

TestSmtpServer::TestSmtpServer(const SmtpServerOptions& opts) {
  RunOptions run;
  run.args = {QUILLPOST_SOURCE_DIR "/testing/smtp_server.py", dir_.path(), "--tls", opts.tls};
  if (!opts.certFile.empty()) run.args.insert(run.args.end(), {"--cert", opts.certFile, "--key", opts.keyFile});
  if (!opts.user.empty()) run.args.insert(run.args.end(), {"--user", opts.user, "--password", opts.password});
  if (opts.noPlain) run.args.emplace_back("--no-plain");
  if (!opts.reject.empty()) run.args.insert(run.args.end(), {"--reject", opts.reject});
  run.env = {{"PATH", "/usr/bin:/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  // Debian's python, where python3-aiosmtpd is installed.
  proc_ = std::make_unique<Subprocess>("/usr/bin/python3", run);
  const std::string marker = "listening on 127.0.0.1:";
  if (!proc_->waitForOut("\n", std::chrono::seconds(20))) {
    throw std::runtime_error("the test SMTP server did not start: " + proc_->errSoFar());
  }
  std::string out = proc_->outSoFar();
  size_t at = out.find(marker);
  if (at == std::string::npos) throw std::runtime_error("the test SMTP server did not start: " + out + proc_->errSoFar());
  port_ = std::stoi(out.substr(at + marker.size()));
}

TestSmtpServer::~TestSmtpServer() {
  proc_->signal(SIGKILL);
  proc_->wait();
}

std::string TestSmtpServer::url(const std::string& scheme, const std::string& credentials) const {
  return scheme + "://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedMail> TestSmtpServer::received() const {
  std::vector<ReceivedMail> out;
  for (int n = 1;; n++) {
    std::string base = dir_.path() + "/" + std::to_string(n);
    if (fileMode(base + ".eml") == 0) break;
    ReceivedMail mail;
    mail.content = readFile(base + ".eml");
    std::string env = readFile(base + ".envelope");
    size_t start = 0;
    while (start < env.size()) {
      size_t nl = env.find('\n', start);
      std::string line = env.substr(start, nl - start);
      start = nl == std::string::npos ? env.size() : nl + 1;
      if (line.rfind("from ", 0) == 0) mail.from = line.substr(5);
      if (line.rfind("to ", 0) == 0) mail.to.push_back(line.substr(3));
      if (line.rfind("user ", 0) == 0) mail.user = line.substr(5);
    }
    out.push_back(std::move(mail));
  }
  return out;
}

std::vector<ReceivedMail> TestSmtpServer::waitForMail(size_t n) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto mails = received();
    if (mails.size() >= n || std::chrono::steady_clock::now() > deadline) return mails;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string TestSmtpServer::log() const { return proc_->errSoFar(); }

}  // namespace qp::testing
