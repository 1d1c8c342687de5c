// quillpost-mcp: the program's notify and ask as tools of an MCP server
// on standard input and output. Same settings file, environment variables
// and service calls as quillpost; logs go to standard error.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/http.h"
#include "cli/process.h"
#include "cli/version.h"
#include "mcp/mcp_server.h"

namespace {


// The last part of the working directory's path, or "" when unknown.
std::string workDirName() {
  char buf[PATH_MAX + 1] = {};
  if (getcwd(buf, sizeof buf) == nullptr) return "";
  std::string_view path(buf);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view arg = argc > 1 ? argv[1] : "";
  if (arg == "version" || arg == "--version" || arg == "-v") {
    std::string line = std::string("quillpost-mcp ") + qp::version + "\n";
    (void)!write(1, line.data(), line.size());
    return 0;
  }
  // --progress-interval-ms N: the pause between progress notifications
  // (default 15 s); for tests, which cannot wait that long.
  int64_t progressMs = 0;
  qp::FlagSet fs;
  fs.int64Var(&progressMs, "progress-interval-ms");
  qp::Result<std::vector<std::string>> words = qp::parseArgs(fs, std::vector<std::string>(argv + 1, argv + argc), {});
  bool badUsage = !words.ok() || !words.value().empty() || progressMs < 0;
  if (badUsage) {
    const char* usage =
        "quillpost-mcp - quillpost's notify and ask as tools for MCP hosts\n"
        "\n"
        "Usage: quillpost-mcp [--progress-interval-ms N]   (speaks MCP on standard input and output;\n"
        "                                                   started by the host)\n"
        "       quillpost-mcp version\n"
        "\n"
        "Settings as for quillpost: ~/.config/quillpost/config (run `quillpost login`), or\n"
        "QUILLPOST_API_URL / QUILLPOST_TOKEN; QUILLPOST_TOOL / QUILLPOST_TOPIC name the sender.\n";
    bool help = arg == "help" || arg == "--help" || arg == "-h";
    (void)!write(help ? 1 : 2, usage, std::string_view(usage).size());
    return help ? 0 : 2;
  }

  // As in quillpost: the stop signals are taken by one watcher thread,
  // which cancels the root context; the server then ends its calls.
  qp::ContextPtr root = qp::startProcess();
  qp::httpGlobalInit();
  qp::Env env = qp::processEnv();

  qp::mcp::ServerOptions opts;
  opts.dirName = workDirName();
  if (progressMs > 0) opts.progressInterval = std::chrono::milliseconds(progressMs);
  qp::mcp::Server server(env, opts);
  qp::Error failed = server.serve(root, 0);
  if (failed) (void)env.stdErr->write("quillpost-mcp: " + failed.message() + "\n");
  std::_Exit(failed ? 1 : 0);
}
