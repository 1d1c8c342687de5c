#include "server/wake_listener.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "server/store/wake.h"

namespace qp::server {
namespace {

// Listening on the channel every instance announces its changes on.
constexpr const char* kListen = "LISTEN quillpost";
static_assert(std::string_view(kWakeChannel) == "quillpost", "kListen names the wake channel");

// libpq's message without its trailing newline.
std::string connError(PGconn* conn) {
  std::string m = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m.empty() ? "connection closed" : m;
}

// Whether fd has bytes waiting right now (asio watches descriptors
// edge-triggered, so input left behind by a read would wait for the next).
bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

}  // namespace

bool applyWake(Hub& hub, const std::string& payload) {
  std::optional<Wake> wake = parseWake(payload);
  if (!wake) return false;
  if (wake->kind == Wake::Kind::Question) {
    hub.questionChanged(wake->questionId);
  } else if (wake->kind == Wake::Kind::User) {
    hub.userEvent(wake->userId);
  } else {
    hub.credentialsChanged(wake->userId);
  }
  return true;
}

WakeListener::WakeListener(asio::any_io_executor ex, std::string conninfo, Hub& hub, const Logger& log,
                           WakeListenerOptions options)
    : ex_(std::move(ex)),
      conninfo_(std::move(conninfo)),
      hub_(hub),
      log_(log),
      options_(options),
      retry_(ex_),
      backoff_(options.firstBackoff) {}

WakeListener::~WakeListener() { closeConnection(); }

void WakeListener::start() {
  if (state_ == State::Idle) connect();
}

void WakeListener::stop() {
  state_ = State::Stopped;
  retry_.cancel();
  closeConnection();
}

void WakeListener::closeConnection() {
  ++generation_;
  if (socket_) {
    // The descriptor is libpq's: asio lets go of it (cancelling its wait)
    // before libpq closes it.
    socket_->release();
    socket_.reset();
  }
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
}

void WakeListener::connect() {
  state_ = State::Connecting;
  // Keep-alive probes find a connection whose peer vanished without a
  // word; the kernel sends them, not us. The URL's own settings win.
  const char* const keys[] = {"keepalives_idle", "keepalives_interval", "keepalives_count", "dbname", nullptr};
  const char* const values[] = {"30", "10", "3", conninfo_.c_str(), nullptr};
  conn_ = PQconnectStartParams(keys, values, 1);
  if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) {
    lost(connError(conn_));
    return;
  }
  // The server's notices (such as why it ends the connection) go to the
  // log, not to standard error.
  PQsetNoticeProcessor(
      conn_,
      [](void* self, const char* message) {
        std::string m = message;
        while (!m.empty() && m.back() == '\n') m.pop_back();
        static_cast<WakeListener*>(self)->log_.debug("database: " + m);
      },
      this);
  // libpq's protocol: start as if PQconnectPoll had asked to write.
  waitSocket(true, &WakeListener::pollConnect);
}

void WakeListener::waitSocket(bool forWrite, void (WakeListener::*next)()) {
  int fd = PQsocket(conn_);
  if (fd < 0) {
    lost(connError(conn_));
    return;
  }
  if (!socket_) socket_ = std::make_unique<asio::posix::stream_descriptor>(ex_, fd);
  auto kind = forWrite ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
  socket_->async_wait(kind, [this, gen = generation_, next](boost::system::error_code ec) {
    if (ec || gen != generation_) return;
    (this->*next)();
  });
}

void WakeListener::pollConnect() {
  // While connecting, libpq may close its socket and open another (the
  // next address of a name): asio lets go of the old one first.
  if (socket_) {
    socket_->release();
    socket_.reset();
  }
  switch (PQconnectPoll(conn_)) {
    case PGRES_POLLING_READING: waitSocket(false, &WakeListener::pollConnect); return;
    case PGRES_POLLING_WRITING: waitSocket(true, &WakeListener::pollConnect); return;
    case PGRES_POLLING_OK:
      if (PQsendQuery(conn_, kListen) == 0) {
        lost(connError(conn_));
        return;
      }
      state_ = State::Subscribing;
      waitSocket(false, &WakeListener::readable);
      return;
    default: lost(connError(conn_)); return;
  }
}

void WakeListener::readable() {
  for (;;) {
    if (PQconsumeInput(conn_) == 0) {
      lost(connError(conn_));
      return;
    }
    if (state_ == State::Subscribing) {
      while (PQisBusy(conn_) == 0) {
        PGresult* r = PQgetResult(conn_);
        if (r == nullptr) {
          subscribed();
          if (conn_ == nullptr) return;  // stopped meanwhile
          break;
        }
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        std::string why = ok ? "" : PQresultErrorMessage(r);
        PQclear(r);
        if (!ok) {
          lost("LISTEN failed: " + why);
          return;
        }
      }
    }
    drainNotifications();
    if (PQstatus(conn_) == CONNECTION_BAD) {
      lost(connError(conn_));
      return;
    }
    if (!readableNow(PQsocket(conn_))) break;
  }
  waitSocket(false, &WakeListener::readable);
}

void WakeListener::drainNotifications() {
  while (PGnotify* n = PQnotifies(conn_)) {
    std::string payload = n->extra != nullptr ? n->extra : "";
    PQfreemem(n);
    if (!applyWake(hub_, payload)) log_.debug("ignored a wake-up with the payload " + payload);
  }
}

void WakeListener::subscribed() {
  state_ = State::Listening;
  backoff_ = options_.firstBackoff;
  ++sessions_;
  log_.info(sessions_ == 1 ? "listening for other instances' changes on the database"
                           : "listening for other instances' changes again; held requests look again");
  // Whatever changed while nobody listened (before the first connection,
  // or while it was lost) is found by looking again, and so is a
  // credential ended meanwhile.
  hub_.wakeAll();
  hub_.credentialsChangedForAll();
}

void WakeListener::lost(const std::string& why) {
  closeConnection();
  if (state_ == State::Stopped) return;
  state_ = State::Waiting;
  log_.warn("no wake-ups from other instances (" + why + "); connecting again in " + std::to_string(backoff_.count()) +
            " ms");
  retry_.expires_after(backoff_);
  backoff_ = std::min(backoff_ * 2, options_.maxBackoff);
  retry_.async_wait([this](boost::system::error_code ec) {
    if (ec || state_ == State::Stopped) return;
    connect();
  });
}

}  // namespace qp::server
