// Sign-in against someone probing it, through the real server: a request
// for a known address takes the time of one for an unknown address; a
// client's guesses at codes are limited whatever addresses they name; the
// admin command gives an address or a client its hour back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/http_call.h"
#include "testing/server_process.h"

namespace qp::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

HttpReply post(ServerProcess& server, const std::string& path, const std::string& body, const Headers& headers = {}) {
  return httpCall(server.port(), "POST", path, headers, &body);
}

// The sign-in mails written into dir so far.
size_t mailsIn(const std::string& dir) {
  std::error_code ignored;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ignored)) {
    if (e.path().extension() == ".eml") ++n;
  }
  return n;
}

// Waits (up to 10 s) until dir holds n sign-in mails.
bool waitForMails(const std::string& dir, size_t n) {
  for (int i = 0; i < 10000; ++i) {
    if (mailsIn(dir) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

// 30 known and 30 unknown addresses, asked in turn, each from a client of
// its own (behind a trusted proxy) so no limit is reached: the medians
// differ by at most 0.15 ms or 20 %. What the service does after its
// answer (the code's mail, for a known address) is let finish before the
// next request, so each time is the request's own, and the pairs take
// turns at going first (known, unknown, unknown, known, ...), so that
// whatever a request leaves behind slows a known and an unknown one after
// it alike. A machine busy with
// other work can push one round's medians apart by chance, while a
// difference the service makes shows in every round: up to three rounds,
// one of which must hold.
TEST(SignIn, KnownAndUnknownAddressesTakeTheSameTime) {
  TempDir dir;
  ServerProcess server(dir / "server", {"--trust-proxy"});
  constexpr int kEach = 30;
  for (int i = 0; i < kEach; ++i) {
    RunResult r = runServerCommand({"user", "add", "known" + std::to_string(i) + "@example.com", "--db", server.dbPath()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A first request of each kind warms the paths up.
  for (const char* who : {"known0@example.com", "warm@example.com"}) {
    EXPECT_EQ(post(server, "/auth/otp/request", R"({"email":")" + std::string(who) + R"("})").status, 200);
  }
  size_t mailed = mailsIn(server.mailDir());
  std::string rounds;
  bool same = false;
  for (int round = 0; round < 3 && !same; ++round) {
    std::vector<double> known, unknown;
    for (int i = 0; i < 2 * kEach; ++i) {
      const bool knownFirst = (i / 2) % 2 == 0;
      bool isKnown = (i % 2 == 0) == knownFirst;
      std::string email = isKnown ? "known" + std::to_string(i / 2) + "@example.com"
                                  : "nobody" + std::to_string(round) + "-" + std::to_string(i / 2) + "@example.com";
      Headers from{{"X-Forwarded-For", "203.0.113." + std::to_string(i + 1)}};
      auto t0 = std::chrono::steady_clock::now();
      HttpReply r = post(server, "/auth/otp/request", R"({"email":")" + email + R"("})", from);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ASSERT_EQ(r.status, 200) << email << ": " << r.body;
      EXPECT_EQ(r.body, "{}");
      (isKnown ? known : unknown).push_back(ms);
      if (isKnown) {
        EXPECT_TRUE(waitForMails(server.mailDir(), ++mailed)) << email;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double k = medianOf(known), u = medianOf(unknown);
    same = std::abs(k - u) <= std::max(0.15, 0.2 * std::max(k, u));
    rounds += " known " + std::to_string(k) + " ms, unknown " + std::to_string(u) + " ms;";
  }
  EXPECT_TRUE(same) << rounds;
}

// One client may try 30 codes an hour, whichever addresses it names;
// another client is not held back by it, and an address keeps its own
// budget of wrong tries.
TEST(SignIn, CodeGuessesAreLimitedPerClient) {
  TempDir dir;
  ServerProcess server(dir / "server", {"--trust-proxy"});
  const Headers attacker{{"X-Forwarded-For", "2001:db8:1:2::1"}};
  for (int i = 0; i < 30; ++i) {
    // Each from another address of the same /64.
    Headers from{{"X-Forwarded-For", "2001:db8:1:2::" + std::to_string(i + 1)}};
    std::string body = R"({"code":"000000","email":"someone)" + std::to_string(i) + R"(@example.com"})";
    EXPECT_EQ(post(server, "/auth/otp/verify", body, from).status, 401) << i;
  }
  HttpReply refused = post(server, "/auth/otp/verify", R"({"code":"000000","email":"me@example.com"})", attacker);
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.header("Retry-After"), "");
  const Headers other{{"X-Forwarded-For", "2001:db8:1:3::1"}};
  EXPECT_EQ(post(server, "/auth/otp/verify", R"({"code":"000000","email":"me@example.com"})", other).status, 401);
}

// Someone used up an address's five codes of the hour, and a client its
// twenty: `limits clear` in another process gives each its hour back at
// once while the service runs, and leaves the other limits as they were.
TEST(SignIn, TheAdminCommandClearsAnAddressOrAClient) {
  TempDir dir;
  ServerProcess server(dir / "server", {"--trust-proxy"});
  auto ask = [&](const std::string& email, const std::string& from) {
    return post(server, "/auth/otp/request", R"({"email":")" + email + R"("})", {{"X-Forwarded-For", from}}).status;
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask("Me@Example.com", "198.51.100." + std::to_string(i + 1)), 200);
  EXPECT_EQ(ask("me@example.com", "198.51.100.9"), 429);
  EXPECT_EQ(ask("you@example.com", "198.51.100.9"), 200);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ask("x" + std::to_string(i) + "@example.com", "2001:db8:5:6::1"), 200);
  EXPECT_EQ(ask("late@example.com", "2001:db8:5:6::2"), 429);  // the same /64

  RunResult r = runServerCommand({"limits", "clear", "ME@example.com", "--db", server.dbPath()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "cleared the sign-in limits of ME@example.com (5 counted requests forgotten)\n");
  EXPECT_EQ(ask("me@example.com", "198.51.100.9"), 200);
  EXPECT_EQ(ask("late@example.com", "2001:db8:5:6::2"), 429);

  r = runServerCommand({"limits", "clear", "2001:db8:5:6::abcd", "--db", server.dbPath()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ask("late@example.com", "2001:db8:5:6::2"), 200);

  struct Bad {
    std::vector<std::string> args;
    const char* err;
  } bad[] = {
      {{"limits"}, "quillpost-server: limits needs clear\n"},
      {{"limits", "reset", "me@example.com"}, "quillpost-server: unknown limits command \"reset\" (use clear)\n"},
      {{"limits", "clear"}, "quillpost-server: limits clear needs one e-mail address or client IP address\n"},
      {{"limits", "clear", "somewhere"}, "quillpost-server: not an e-mail address or an IP address: \"somewhere\"\n"},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> args = b.args;
    args.insert(args.end(), {"--db", server.dbPath()});
    RunResult refused = runServerCommand(args);
    EXPECT_EQ(refused.status, 2) << b.err;
    EXPECT_EQ(refused.err, b.err);
  }
}

}  // namespace
}  // namespace qp::testing
