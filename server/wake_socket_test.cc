// Wake-ups from another process on one SQLite file: a datagram sent to
// the socket beside the file reaches the serving loop's hub, also when
// the file's path is too long for a socket address; with no server
// there, sending is no error.
#include "server/wake_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <vector>

#include "server/store/wake.h"
#include "testing/files.h"

namespace qp::server {
namespace {

TEST(WakeSocket, APayloadReachesTheHub) {
  qp::testing::TempDir dir;
  // The second path is longer than a socket address can hold.
  std::string deep = dir.path() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  std::filesystem::create_directories(deep);
  for (const std::string& db : {dir / "server.db", deep + "/server.db"}) {
    EXPECT_FALSE(sendWake(db, credentialsWake(7))) << db;  // nobody listens yet

    asio::io_context io;
    Hub hub;
    Logger log{nullptr, LogLevel::Error};
    std::vector<int64_t> checked;
    hub.setCredentialChecker([&](int64_t user) { checked.push_back(user); });
    Waiter w(io.get_executor());
    HoldRegistration held(hub, Hold::Kind::Stream, Holder{7, false, "t", ""}, &w);
    WakeSocket socket(io.get_executor(), hub, log);
    ASSERT_FALSE(socket.start(db)) << db;
    EXPECT_TRUE(std::filesystem::exists(wakeSocketPath(db)));

    EXPECT_FALSE(sendWake(db, "nonsense"));
    EXPECT_FALSE(sendWake(db, credentialsWake(7)));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (checked.empty() && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(checked, std::vector<int64_t>{7}) << db;
    socket.stop();
    EXPECT_FALSE(std::filesystem::exists(wakeSocketPath(db)));
    EXPECT_FALSE(sendWake(db, credentialsWake(7)));
  }
}

}  // namespace
}  // namespace qp::server
