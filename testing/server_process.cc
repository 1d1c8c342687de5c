#include "testing/server_process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "testing/files.h"

namespace qp::testing {

ServerProcess::ServerProcess(std::string dir, std::vector<std::string> args, int port,
                             std::map<std::string, std::string> env, long fileLimit)
    : dir_(std::move(dir)), db_(dir_ + "/server.db") {
  RunOptions opts;
  opts.fileLimit = fileLimit;
  opts.args = {"serve", "--listen", "127.0.0.1:" + std::to_string(port)};
  // A --db among args (a PostgreSQL URL) replaces the file.
  auto given = std::find(args.begin(), args.end(), "--db");
  if (given != args.end() && given + 1 != args.end()) {
    db_ = *(given + 1);
  } else {
    opts.args.insert(opts.args.end(), {"--db", db_});
  }
  if (std::find(args.begin(), args.end(), "--smtp-url") == args.end()) {
    opts.args.insert(opts.args.end(), {"--mail-dir", mailDir()});
  }
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.env = std::move(env);
  proc_ = std::make_unique<Subprocess>(QUILLPOST_SERVER_BINARY, opts);
  const std::string marker = "listening on http";
  if (!proc_->waitForErr(marker)) {
    std::string err = proc_->errSoFar();
    proc_.reset();
    throw std::runtime_error("quillpost-server did not start: " + err);
  }
  std::smatch m;
  std::string err = proc_->errSoFar();
  static const std::regex re("listening on (https?://[^:]+:([0-9]+))");
  if (!std::regex_search(err, m, re)) throw std::runtime_error("no listening line in: " + err);
  url_ = m[1];
  port_ = std::stoi(m[2]);
}

ServerProcess::~ServerProcess() = default;

RunResult ServerProcess::stop(int sig) {
  proc_->signal(sig);
  return proc_->wait(std::chrono::seconds(30));
}

RunResult runServerCommand(const std::vector<std::string>& args) {
  RunOptions opts;
  opts.args = args;
  return runBinary(QUILLPOST_SERVER_BINARY, opts);
}

std::string makeToken(const std::string& db, const std::string& email, const std::string& name,
                      const std::string& scope) {
  RunResult r = runServerCommand({"token", "create", email, "--name", name, "--scope", scope, "--db", db});
  if (r.status != 0) throw std::runtime_error("token create failed: " + r.err);
  std::string t = r.out;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

std::string latestMailedCode(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.size() > 4 && n.substr(n.size() - 4) == ".eml" && n[0] != '.') names.push_back(e.path().string());
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  std::string text = readFile(names.back());
  std::smatch m;
  static const std::regex code("code is ([0-9]{6})");
  if (!std::regex_search(text, m, code)) return "";
  return m[1];
}

}  // namespace qp::testing
