// Waking the serving process from another process on one SQLite file: a
// command that ends credentials (`token revoke`, `user remove`) sends a
// wake-up payload (server/store/wake.h) as one datagram to a local socket
// beside the database file ("<file>-wake"), which `serve` binds and its
// event loop reads. Nothing runs while nobody sends. A send with no
// server listening is no error: there is nothing live to reach.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <array>
#include <string>

#include "base/error.h"
#include "server/hub.h"
#include "server/log.h"

namespace qp::server {

// The socket's path for the SQLite file at dbPath.
std::string wakeSocketPath(const std::string& dbPath);

// Sends payload to the server serving dbPath, if one is. Errors: the
// socket exists but refuses the datagram for another reason than that
// nobody reads it.
Error sendWake(const std::string& dbPath, const std::string& payload);

// The serving side: binds the socket (replacing a stale one) and applies
// each payload to the hub, on the loop.
class WakeSocket {
 public:
  WakeSocket(const asio::any_io_executor& ex, Hub& hub, const Logger& log);
  ~WakeSocket();
  WakeSocket(const WakeSocket&) = delete;
  WakeSocket& operator=(const WakeSocket&) = delete;

  // Binds the socket for dbPath (readable and writable by the owner only)
  // and starts reading. Errors: the socket cannot be made.
  Error start(const std::string& dbPath);
  // Stops reading, closes and removes the socket.
  void stop();

 private:
  void receive();

  asio::local::datagram_protocol::socket socket_;
  Hub& hub_;
  const Logger& log_;
  std::string path_;
  std::string bound_;  // the path bound: path_, or it through dirFd_ when long
  int dirFd_ = -1;  // keeps a long path's directory reachable through /proc/self/fd
  std::array<char, 256> buffer_{};
};

}  // namespace qp::server
