// Runs a program as a child process for tests: chosen arguments, an
// environment built from nothing, text on standard input, and both output
// streams collected. A child can be started, watched and signalled before
// it is waited for; a watchdog kills a child that never ends (and every
// process of its process group, which is its own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qp::testing {

// What to run and with what.
struct RunOptions {
  // The arguments after the program name.
  std::vector<std::string> args;
  // The child's whole environment: nothing of the test's own is passed on.
  std::map<std::string, std::string> env;
  // Written to the child's standard input, which is then closed unless
  // keepStdinOpen is set (it then closes when the child ends).
  std::string stdinText;
  bool keepStdinOpen = false;
  // The child's working directory; empty keeps the test's.
  std::string workDir;
  // When above 0, the child's RLIMIT_NOFILE, soft and hard (set by
  // util-linux's prlimit, which then runs the program).
  long fileLimit = 0;
};

// How a child ended and what it wrote.
struct RunResult {
  bool exited = false;    // ended by exit(); status holds its exit status
  int status = -1;        // the exit status, or -1
  int termSignal = 0;     // the signal that ended it, or 0
  bool timedOut = false;  // the watchdog killed it
  long maxRssKiB = 0;     // the child's peak resident set size in KiB (wait4's ru_maxrss), 0 if unknown
  std::string out;
  std::string err;
};

// A started child. Its output is collected in the background from the
// start, so a chatty child never blocks on a full pipe.
class Subprocess {
 public:
  // Starts program with opts. A program that cannot be started gives a
  // child that exits with status 127 and a message on its stderr.
  Subprocess(const std::string& program, const RunOptions& opts);
  ~Subprocess();  // kills a child (and its group) that still runs, and reaps it
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // Sends sig to the child alone (if it has not been reaped yet).
  void signal(int sig);

  // Waits until the child's stdout or stderr (so far) contains text, or
  // until timeout passes or both streams end; reports whether it does.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The output collected so far.
  std::string outSoFar() const;
  std::string errSoFar() const;

  // Waits for the child to end, killing its process group (SIGKILL) once
  // watchdog has passed, and gives its end and whole output. Call once.
  RunResult wait(std::chrono::milliseconds watchdog = std::chrono::seconds(60));

 private:
  bool waitFor(const std::string& text, bool err, std::chrono::milliseconds timeout);
  void stopCollector();
  void pump(int inFd, int outFd, int errFd, std::string input, bool keepStdinOpen);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread io_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool streamsDone_ = false;
  int wake_[2] = {-1, -1};  // written to stop the collector early
};

// Runs program to its end (see Subprocess::wait for the watchdog).
RunResult runBinary(const std::string& program, const RunOptions& opts,
                    std::chrono::milliseconds watchdog = std::chrono::seconds(60));

}  // namespace qp::testing
