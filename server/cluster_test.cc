// Two instances of the real service on one real PostgreSQL, behind the
// shipped nginx set-up balancing between them; the real program asks
// through nginx. An answer on one instance ends a poll held by the other
// at once; a killed instance's poll is taken over by the other; a
// restarted database loses no answer; racing answers on two instances
// have one winner; an event on one instance reaches a stream on the other,
// and a revocation anywhere ends the streams of both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/closed.h"
#include "testing/files.h"
#include "testing/http_call.h"
#include "testing/peers.h"
#include "testing/postgres_server.h"
#include "testing/run_binary.h"
#include "testing/server_process.h"
#include "testing/test_cert.h"

namespace qp::testing {
namespace {

// A bound on what a wake-up must bring about, well below the 25 s that
// the program's polls (and the stream's keep-alive) are held for: without
// the wake-up, each would still end with the answer, only 25 s later.
// Under it, a wake-up takes milliseconds.
constexpr std::chrono::seconds kWoken{15};

// A number from a /metrics text ("" when the line is missing counts 0).
long metric(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return 0;
  return std::stol(text.substr(at + name.size() + 2));
}

class Cluster : public ::testing::Test {
 protected:
  // Starts two instances on db and nginx in front of them.
  void start(const std::string& db) {
    for (int i = 0; i < 2; ++i) {
      servers_.push_back(std::make_unique<ServerProcess>(dir_ / ("server" + std::to_string(i)),
                                                         std::vector<std::string>{"--db", db, "--post-rate", "0"}));
    }
    token_ = makeToken(db, "me@example.com");
    TestCertificates certs = makeTestCertificates(dir_.path(), {kPeerHost});
    ca_ = certs.caFile;
    nginx_ = std::make_unique<NginxSite>(dir_ / "nginx", [&](int httpsPort, int httpPort) {
      return shippedNginxSite(certs, {servers_[0]->port(), servers_[1]->port()}, httpsPort, httpPort);
    });
  }

  // The program through nginx.
  std::unique_ptr<Subprocess> startProgram(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", dir_ / "home"},
             {"QUILLPOST_API_URL", std::string("https://") + kPeerHost + ":" + std::to_string(nginx_->port())},
             {"QUILLPOST_TOKEN", token_},
             {"QUILLPOST_TOOL", "tests"},
             {"QUILLPOST_TOPIC", "cluster"},
             {"SSL_CERT_FILE", ca_}};
    auto [program, wrapped] = withHostsFile(hosts_, QUILLPOST_BINARY, o);
    return std::make_unique<Subprocess>(program, wrapped);
  }

  std::string metrics(size_t i) { return httpCall(servers_[i]->port(), "GET", "/metrics").body; }

  // Waits until the instances (those still running) hold n polls in all;
  // gives the index of one that holds a poll, or -1.
  int waitForHeldPolls(long n, const std::vector<size_t>& among = {0, 1}) {
    for (int tries = 0; tries < 1000; ++tries) {
      long total = 0;
      int holder = -1;
      for (size_t i : among) {
        long held = metric(metrics(i), "quillpost_held_polls");
        total += held;
        if (held > 0) holder = static_cast<int>(i);
      }
      if (total >= n) return holder;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // The ids of the questions in the inbox (read from instance i), newest first.
  std::vector<std::string> questions(size_t i) {
    HttpReply r = apiCall(servers_[i]->port(), token_, "GET", "/inbox");
    std::vector<std::string> ids;
    size_t start = r.body.find(R"("questions":[)");
    size_t end = r.body.find(R"("notifications":)");
    static const std::regex id(R"re(\{"id":"([A-Za-z0-9_-]+)")re");
    std::string part = start == std::string::npos ? "" : r.body.substr(start, end - start);
    for (std::sregex_iterator it(part.begin(), part.end(), id), stop; it != stop; ++it) ids.push_back((*it)[1]);
    return ids;
  }

  HttpReply answer(size_t i, const std::string& id, const std::string& body) {
    return apiCall(servers_[i]->port(), token_, "POST", "/questions/" + id + "/answer", body);
  }

  TempDir dir_{"quillpost-cluster"};
  std::string hosts_ = writePeerHosts(dir_.path());
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  std::unique_ptr<NginxSite> nginx_;
  std::string token_;
  std::string ca_;
};

TEST_F(Cluster, AnAnswerOnOneInstanceEndsThePollHeldByTheOther) {
  start(sharedPostgres().createDatabase());
  auto ask = startProgram({"ask", "Deploy now?", "--options", "yes,no"});
  int holder = waitForHeldPolls(1);
  ASSERT_GE(holder, 0) << ask->errSoFar();
  std::vector<std::string> ids = questions(0);
  ASSERT_EQ(ids.size(), 1U);
  size_t other = holder == 0 ? 1 : 0;
  EXPECT_EQ(answer(other, ids[0], R"({"selected":["yes"],"text":""})").status, 200);
  RunResult end = ask->wait(kWoken);
  EXPECT_FALSE(end.timedOut) << "the held poll was not woken";
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "{\"selected\":[\"yes\"],\"text\":\"\"}\n");
}

TEST_F(Cluster, AnEventOnOneInstanceReachesAStreamOnTheOther) {
  start(sharedPostgres().createDatabase());
  int fd = connectLocal(servers_[1]->port());
  ASSERT_GE(fd, 0);
  std::string request = "GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string seen;
  auto readUntil = [&](const std::string& text) {
    return qp::testing::readUntil(fd, seen, text, static_cast<int>(std::chrono::milliseconds(kWoken).count()));
  };
  ASSERT_TRUE(readUntil(": open\n\n")) << seen;
  HttpReply n = apiCall(servers_[0]->port(), token_, "POST", "/notifications", R"({"body":"from the first"})");
  EXPECT_EQ(n.status, 200);
  // delivered counts the streams of the instance that took it.
  EXPECT_NE(n.body.find("\"delivered\":0"), std::string::npos) << n.body;
  EXPECT_TRUE(readUntil("from the first")) << seen;
  // A mark made on the first instance (the phone) reaches the second's
  // stream (the laptop).
  std::string id;
  ASSERT_FALSE(decodeJsonObject(n.body, {{"id", &id}}));
  EXPECT_EQ(apiCall(servers_[0]->port(), token_, "POST", "/inbox/seen", R"({"ids":[")" + id + R"("]})").status, 200);
  EXPECT_TRUE(readUntil("event: seen\n")) << seen;
  ::close(fd);
}

// A token revoked through one instance, and one revoked by the admin
// command, end their streams held by the other within its wake-up time.
TEST_F(Cluster, ARevocationAnywhereEndsTheStreamsOfEveryInstance) {
  std::string db = sharedPostgres().createDatabase();
  start(db);
  std::string agent = makeToken(db, "me@example.com", "agent");
  std::string spare = makeToken(db, "me@example.com", "spare");
  auto openStream = [&](const std::string& token) {
    int fd = connectLocal(servers_[1]->port());
    std::string request = "GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string seen;
    EXPECT_TRUE(readUntil(fd, seen, ": open\n\n")) << seen;
    return fd;
  };
  int viaApi = openStream(agent);
  int viaCommand = openStream(spare);
  const int woken = static_cast<int>(std::chrono::milliseconds(kWoken).count());
  EXPECT_EQ(apiCall(servers_[0]->port(), token_, "DELETE", "/tokens/agent").status, 204);
  std::string seen;
  EXPECT_TRUE(closedWithout(viaApi, seen, "event:", woken)) << seen;
  RunResult r = runServerCommand({"token", "revoke", "me@example.com", "spare", "--db", db});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(closedWithout(viaCommand, seen, "event:", woken)) << seen;
  ::close(viaApi);
  ::close(viaCommand);
}

TEST_F(Cluster, AKilledInstancesPollIsTakenOverByTheOther) {
  start(sharedPostgres().createDatabase());
  auto ask = startProgram({"ask", "Roll back?", "--options", "yes,no"});
  int holder = waitForHeldPolls(1);
  ASSERT_GE(holder, 0) << ask->errSoFar();
  size_t other = holder == 0 ? 1 : 0;
  std::vector<std::string> ids = questions(other);
  ASSERT_EQ(ids.size(), 1U);
  servers_[static_cast<size_t>(holder)]->stop(SIGKILL);
  EXPECT_EQ(answer(other, ids[0], R"({"selected":["no"],"text":"wait"})").status, 200);
  RunResult end = ask->wait();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "{\"selected\":[\"no\"],\"text\":\"wait\"}\n");
}

TEST_F(Cluster, ARestartedDatabaseLosesNoAnswer) {
  PostgresServer pg;
  start(pg.createDatabase());
  std::vector<std::unique_ptr<Subprocess>> asks;
  for (int i = 0; i < 4; ++i)
    asks.push_back(startProgram({"ask", "Question " + std::to_string(i), "--options", "a,b"}));
  ASSERT_GE(waitForHeldPolls(4), 0);
  pg.stop(PostgresServer::StopMode::Fast);
  pg.start();
  // Answered at once, while the instances may not listen again yet: each
  // looks again once it does.
  std::vector<std::string> ids;
  for (int tries = 0; tries < 200 && ids.size() < 4; ++tries) {
    ids = questions(0);
    if (ids.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ids.size(), 4U);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(answer(i % 2, ids[i], R"({"selected":["b"],"text":""})").status, 200) << i;
  }
  for (auto& a : asks) {
    RunResult end = a->wait(kWoken);
    EXPECT_FALSE(end.timedOut) << "a held poll was not woken";
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.out, "{\"selected\":[\"b\"],\"text\":\"\"}\n");
  }
}

TEST_F(Cluster, RacingAnswersOnTwoInstancesHaveOneWinner) {
  start(sharedPostgres().createDatabase());
  for (int round = 0; round < 5; ++round) {
    HttpReply q =
        apiCall(servers_[0]->port(), token_, "POST", "/questions",
                R"({"prompt":"Race )" + std::to_string(round) +
                    R"(","options":["yes","no"],"allowMultiple":false,"timeoutSeconds":0,"tool":"t","topic":"c"})");
    ASSERT_EQ(q.status, 200) << q.body;
    std::string id = q.body.substr(7, q.body.find('"', 7) - 7);
    int statuses[2] = {0, 0};
    std::thread first([&] { statuses[0] = answer(0, id, R"({"selected":["yes"],"text":""})").status; });
    std::thread second([&] { statuses[1] = answer(1, id, R"({"selected":["no"],"text":""})").status; });
    first.join();
    second.join();
    EXPECT_EQ(statuses[0] + statuses[1], 200 + 409) << statuses[0] << " " << statuses[1];
    HttpReply poll = apiCall(servers_[1]->port(), token_, "GET", "/questions/" + id + "/answer");
    EXPECT_EQ(poll.body, statuses[0] == 200 ? R"({"selected":["yes"],"text":""})" : R"({"selected":["no"],"text":""})");
  }
}

}  // namespace
}  // namespace qp::testing
