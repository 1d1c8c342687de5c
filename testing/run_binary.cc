/*
 * Starts a program with its three standard streams on pipes and collects what it prints. A
 * background thread, pump, feeds stdin and drains both outputs together, so the child does not
 * stall on a full pipe. It appends under mu_ and signals cv_, on which waitFor and wait() sleep;
 * streamsDone_ tells them that no more output will come. pid_ and reaped_ are used without the
 * lock, so signal(), wait() and destruction must not overlap.
 */
#include "testing/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qp::testing {

namespace {

// Closes fd if it is open and marks it closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Subprocess::Subprocess(const std::string& program, const RunOptions& opts) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children; a stray write end would stop an output
  // stream from ending. The dup2 calls below clear the flag on 0, 1 and 2.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    err_ = std::string("pipe: ") + std::strerror(errno);
    streamsDone_ = true;
    // Marked as finished, so wait() and the destructor have nothing to reap and the reason is read
    // from err_.
    reaped_ = true;
    return;
  }

  std::vector<std::string> argStore;
  std::string path = program;
  // With a limit of 64 the command becomes prlimit --nofile=64:64 -- program args, which sets the
  // soft and hard limits alike. prlimit execs the program, so pid_ is still the right process.
  if (opts.fileLimit > 0) {
    path = "/usr/bin/prlimit";
    argStore = {path, "--nofile=" + std::to_string(opts.fileLimit) + ":" + std::to_string(opts.fileLimit), "--"};
  }
  argStore.push_back(program);
  argStore.insert(argStore.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  // argv points into the strings of argStore, which must not change from here until the spawn.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  // The child gets exactly these variables and nothing from the test's own environment.
  for (const auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!opts.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.workDir.c_str());

  // The child starts with no blocked signals and the default handling of
  // the ones a test process may have changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so the watchdog can end whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // No PATH search is done, so program must be a path. The error comes back as the result, not in
  // errno. The parent then closes the child's pipe ends, or it would not see the end of the
  // output.
  int rc = ::posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    // A negative pid makes wait() report exit status 127, the shell's code for a command that
    // cannot be found.
    pid_ = -1;
    reaped_ = true;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    err_ = "spawn " + program + ": " + std::strerror(rc);
    streamsDone_ = true;
    return;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // The thread gets its own copy of the input, so opts need not outlive the constructor.
  io_ = std::thread(&Subprocess::pump, this, in[1], out[0], err[0], opts.stdinText, opts.keepStdinOpen);
}

Subprocess::~Subprocess() {
  // The child leads its own group, so the negative pid reaches its descendants in that group too.
  // After wait() this step is skipped.
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  stopCollector();
  // The join comes before wake_ is closed, because pump polls it.
  if (io_.joinable()) io_.join();
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

// Makes the collector give up on streams that a grandchild keeps open.
void Subprocess::stopCollector() {
  // The byte is not read back, so it works even if pump is not in poll at that moment.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

// Feeds stdin and drains stdout and stderr until both output streams end.
void Subprocess::pump(int inFd, int outFd, int errFd, std::string input, bool keepStdinOpen) {
  // A child that exits without reading its input must not end the test
  // with SIGPIPE; the write then just fails with EPIPE.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);

  size_t written = 0;
  // Closing now gives the child end-of-file at once.
  if (input.empty() && !keepStdinOpen) closeFd(inFd);
  char buf[16384];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[4];
    int n = 0;
    int wakeIdx = -1;
    if (wake_[0] >= 0) {
      wakeIdx = n;
      fds[n++] = {wake_[0], POLLIN, 0};
    }
    int inIdx = -1, outIdx = -1, errIdx = -1;
    // Polled just while input remains: an idle pipe is nearly always writable and would make the
    // loop spin.
    if (inFd >= 0 && written < input.size()) {
      inIdx = n;
      fds[n++] = {inFd, POLLOUT, 0};
    }
    if (outFd >= 0) {
      outIdx = n;
      fds[n++] = {outFd, POLLIN, 0};
    }
    if (errFd >= 0) {
      errIdx = n;
      fds[n++] = {errFd, POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Leaves at once, dropping output not yet read.
    if (wakeIdx >= 0 && fds[wakeIdx].revents != 0) break;
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      // The pipe is non-blocking, so a large input is sent in pieces between reads. A blocking
      // write could deadlock with a child that is itself blocked on its output.
      ssize_t put = ::write(inFd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || (written == input.size() && !keepStdinOpen)) {
        closeFd(inFd);
      }
    }
    auto drain = [&](int idx, int& fd, std::string& sink) {
      // Any event leads to a read, since a hang-up may come without POLLIN. A read of 0 is the end
      // of the stream, and closeFd then sets the caller's descriptor to -1, which ends the outer
      // loop once both are closed.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
      }
      cv_.notify_all();
    };
    drain(outIdx, outFd, out_);
    drain(errIdx, errFd, err_);
  }
  closeFd(inFd);
  closeFd(outFd);
  closeFd(errFd);
  {
    std::lock_guard<std::mutex> lock(mu_);
    streamsDone_ = true;
  }
  cv_.notify_all();
}

void Subprocess::signal(int sig) {
  // Reaches the child alone, not its group. A reaped pid may belong to another process, hence the
  // check.
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

bool Subprocess::waitFor(const std::string& text, bool err, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  auto found = [&] { return (err ? err_ : out_).find(text) != std::string::npos; };
  // Searches everything printed since the start, so text that came earlier matches at once. The
  // end of the streams stops the wait early.
  cv_.wait_for(lock, timeout, [&] { return found() || streamsDone_; });
  return found();
}

bool Subprocess::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(text, false, timeout);
}

bool Subprocess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(text, true, timeout);
}

std::string Subprocess::outSoFar() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Subprocess::errSoFar() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

RunResult Subprocess::wait(std::chrono::milliseconds watchdog) {
  RunResult r;
  // A second call skips both branches: it returns the output again but no exit status.
  if (!reaped_ && pid_ > 0) {
    auto deadline = std::chrono::steady_clock::now() + watchdog;
    int st = 0;
    for (;;) {
      rusage usage{};
      // Polled every 5 ms so that the deadline can be checked; wait4 also gives the child's peak
      // memory.
      pid_t got = ::wait4(pid_, &st, WNOHANG, &usage);
      if (got == pid_) {
        r.maxRssKiB = usage.ru_maxrss;
        break;
      }
      if (got < 0 && errno != EINTR) break;
      // The kill is sent once and the loop goes on to reap the child, so a timed-out run normally
      // also shows SIGKILL as its termSignal.
      if (std::chrono::steady_clock::now() >= deadline && !r.timedOut) {
        r.timedOut = true;
        ::kill(-pid_, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    if (WIFEXITED(st)) {
      r.exited = true;
      r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      r.termSignal = WTERMSIG(st);
    }
  } else if (pid_ < 0) {
    r.exited = true;
    r.status = 127;
  }
  // The streams end once every process holding them has gone; a
  // grandchild that keeps them open would hold this up, hence the bound.
  bool streamsDone;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The bound starts afresh here: with a watchdog of 30 s, the call can take about 60 s in all.
    streamsDone = cv_.wait_for(lock, watchdog, [&] { return streamsDone_; });
  }
  if (!streamsDone && pid_ > 0) ::kill(-pid_, SIGKILL);  // what the child left running
  // Needed for a process that left the group and so survived the kill; otherwise the join could
  // hang on its open stream.
  stopCollector();
  if (io_.joinable()) io_.join();
  std::lock_guard<std::mutex> lock(mu_);
  r.out = out_;
  r.err = err_;
  return r;
}

RunResult runBinary(const std::string& program, const RunOptions& opts, std::chrono::milliseconds watchdog) {
  Subprocess p(program, opts);
  return p.wait(watchdog);
}

}  // namespace qp::testing
