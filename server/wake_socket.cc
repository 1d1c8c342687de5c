#include "server/wake_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/wake_listener.h"

namespace qp::server {
namespace {

// A path that fits a socket address (sun_path): the path itself when it
// is short enough, else the same file through a descriptor of its
// directory, which the caller closes once done with the path.
Result<std::string> addressablePath(const std::string& path, int& dirFd) {
  dirFd = -1;
  if (path.size() < sizeof(sockaddr_un::sun_path)) return path;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return newError("opening " + dir + ": " + std::strerror(errno));
  std::string viaFd = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
  if (viaFd.size() >= sizeof(sockaddr_un::sun_path)) {
    ::close(dirFd);
    dirFd = -1;
    return newError("the file name " + name + " is too long for a local socket");
  }
  return viaFd;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string wakeSocketPath(const std::string& dbPath) { return dbPath + "-wake"; }

Error sendWake(const std::string& dbPath, const std::string& payload) {
  int dirFd = -1;
  auto path = addressablePath(wakeSocketPath(dbPath), dirFd);
  if (!path.ok()) return wrapError("waking the server: ", path.err());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.value().data(), path.value().size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    closeFd(dirFd);
    return newError(std::string("waking the server: socket: ") + std::strerror(errno));
  }
  ssize_t n = ::sendto(fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  ::close(fd);
  closeFd(dirFd);
  // No socket, or nobody reading it: no server runs on this file.
  if (n < 0 && err != ENOENT && err != ECONNREFUSED) {
    return newError("waking the server at " + wakeSocketPath(dbPath) + ": " + std::strerror(err));
  }
  return nullptr;
}

WakeSocket::WakeSocket(const asio::any_io_executor& ex, Hub& hub, const Logger& log)
    : socket_(ex), hub_(hub), log_(log) {}

WakeSocket::~WakeSocket() { stop(); }

Error WakeSocket::start(const std::string& dbPath) {
  path_ = wakeSocketPath(dbPath);
  auto path = addressablePath(path_, dirFd_);
  if (!path.ok()) return wrapError("the wake-up socket: ", path.err());
  // A socket left by a server that did not stop cleanly is replaced.
  ::unlink(path.value().c_str());
  boost::system::error_code ec;
  socket_.open(asio::local::datagram_protocol(), ec);
  if (!ec) socket_.bind(asio::local::datagram_protocol::endpoint(path.value()), ec);
  if (ec) {
    stop();
    return newError("the wake-up socket " + path_ + ": " + ec.message());
  }
  bound_ = path.value();
  if (::chmod(bound_.c_str(), S_IRUSR | S_IWUSR) != 0) {
    stop();
    return newError("the wake-up socket " + path_ + ": chmod: " + std::strerror(errno));
  }
  receive();
  return nullptr;
}

void WakeSocket::stop() {
  if (socket_.is_open()) {
    boost::system::error_code ec;
    socket_.close(ec);
    if (!bound_.empty()) ::unlink(bound_.c_str());
  }
  bound_.clear();
  closeFd(dirFd_);
}

void WakeSocket::receive() {
  socket_.async_receive(asio::buffer(buffer_), [this](boost::system::error_code ec, size_t n) {
    if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
    if (!ec) {
      std::string payload(buffer_.data(), n);
      if (!applyWake(hub_, payload)) log_.debug("ignored a wake-up with the payload " + payload);
    }
    receive();
  });
}

}  // namespace qp::server
