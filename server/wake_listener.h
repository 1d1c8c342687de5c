// Waking across instances: the changes that every instance announces on
// PostgreSQL (NOTIFY inside the transaction that makes them) reach the
// held polls and event streams of this one. One dedicated libpq
// connection LISTENs; the event loop watches its socket, so an idle
// instance does nothing. After a lost connection it connects again with a
// back-off (its timer runs only while disconnected), listens again, and
// wakes every held poll and stream so each looks at the store once more:
// nothing waits for a wake-up that came while it was away.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "server/hub.h"
#include "server/log.h"

// libpq's connection, kept out of this header.
struct pg_conn;

namespace qp::server {

// The timings of reconnecting; tests shorten them.
struct WakeListenerOptions {
  std::chrono::milliseconds firstBackoff{500};  // before the first retry after a loss
  std::chrono::milliseconds maxBackoff{10000};  // the back-off doubles up to this
};

class WakeListener {
 public:
  // conninfo is a postgres:// URL or libpq key=value string (libpq's
  // environment variables apply as usual). Nothing happens before start.
  WakeListener(asio::any_io_executor ex, std::string conninfo, Hub& hub, const Logger& log,
               WakeListenerOptions options = {});
  ~WakeListener();
  WakeListener(const WakeListener&) = delete;
  WakeListener& operator=(const WakeListener&) = delete;

  // Starts connecting; failures are logged and retried, never fatal.
  void start();
  // Closes the connection and cancels every wait (shutdown).
  void stop();

  // Whether LISTEN is in force now.
  bool listening() const { return state_ == State::Listening; }
  // How many times LISTEN has taken effect (1 after the first connection,
  // one more after each reconnection).
  int sessions() const { return sessions_; }

 private:
  enum class State { Idle, Connecting, Subscribing, Listening, Waiting, Stopped };

  void connect();
  void pollConnect();
  void waitSocket(bool forWrite, void (WakeListener::*next)());
  void subscribed();
  void readable();
  void drainNotifications();
  void lost(const std::string& why);
  void closeConnection();

  asio::any_io_executor ex_;
  std::string conninfo_;
  Hub& hub_;
  const Logger& log_;
  WakeListenerOptions options_;
  pg_conn* conn_ = nullptr;
  std::unique_ptr<asio::posix::stream_descriptor> socket_;  // borrows libpq's descriptor
  asio::steady_timer retry_;
  std::chrono::milliseconds backoff_;
  State state_ = State::Idle;
  int sessions_ = 0;
  // Bumped whenever the connection is dropped, so that a wait that was
  // already under way for the old one does nothing when it completes.
  unsigned generation_ = 0;
};

// Passes a payload of the wake channel (server/store/wake.h) to the hub:
// a question's polls or a user's streams are woken, or a user's
// credentials checked again. False (nothing woken) for a payload this
// version does not know.
bool applyWake(Hub& hub, const std::string& payload);

}  // namespace qp::server
