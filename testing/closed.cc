#include "testing/closed.h"

#include <sys/socket.h>

#include "testing/http_call.h"

namespace qp::testing {

bool closedWithout(int fd, std::string& seen, const std::string& text, int timeoutMs) {
  if (readUntil(fd, seen, text, timeoutMs)) return false;
  // readUntil gave up: at the end of the stream a read gives 0 at once,
  // after a mere timeout it would block.
  char c = 0;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace qp::testing
