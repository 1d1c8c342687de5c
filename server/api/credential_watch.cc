/*
 * Keeps at most one background check per user: check() enters the user in running_ and starts a
 * coroutine, which takes the user's credentials from the hub, has one store call judge them and
 * gives the refused hashes back to the hub. Requests that arrive meanwhile only mark again_, so
 * however many come, one further pass follows. The two sets have no lock, so check() and the
 * coroutine must not run at the same time.
 */
#include "server/api/credential_watch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>
#include <utility>
#include <vector>

#include "server/api/gate.h"

namespace qp::server {

CredentialWatch::CredentialWatch(asio::any_io_executor ex, StoreExecutor& db, Hub& hub, const ServiceClock& clock,
                                 const Logger& log)
    : ex_(std::move(ex)), db_(db), hub_(hub), clock_(clock), log_(log) {
  hub_.setCredentialChecker([this](int64_t userId) { check(userId); });
}

CredentialWatch::~CredentialWatch() { hub_.setCredentialChecker(nullptr); }

void CredentialWatch::check(int64_t userId) {
  if (running_.count(userId) > 0) {
    again_.insert(userId);
    return;
  }
  running_.insert(userId);
  run(userId);
}

void CredentialWatch::run(int64_t userId) {
  // Captures nothing on purpose: the closure dies when run() returns, while parameters are copied
  // into the coroutine's frame and last as long as it does.
  auto work = [](CredentialWatch* self, std::weak_ptr<int> life, int64_t userId) -> asio::awaitable<void> {
    std::vector<std::pair<bool, std::string>> held = self->hub_.credentialsOf(userId);
    Millis now = self->clock_.wall();
    // Those that no longer admit this user.
    auto ended = co_await self->db_.call([&](Store& s) -> Result<std::vector<std::string>> {
      // Built inside the call, since a store call may run twice and the second run must start from
      // an empty list.
      std::vector<std::string> out;
      for (const auto& [cookie, hash] : held) {
        Credential c;
        c.kind = cookie ? Credential::Kind::Cookie : Credential::Kind::Token;
        c.hash = hash;
        // Whether it still stands at all: its scope was weighed when the
        // poll or stream began, and an agent token's held poll is its own.
        c.needs = Scope::Agent;
        auto who = Gate::admit(s, c, now);
        if (!who.ok()) return who.err();
        if (who.value().refused || who.value().userId != userId) out.push_back(hash);
      }
      return out;
    });
    // The watch may have been destroyed during the store call, so self must not be touched before
    // this test.
    if (life.expired()) co_return;
    if (!ended.ok()) {
      self->log_.error("checking held credentials again: " + ended.err().message());
    } else {
      for (const std::string& hash : ended.value()) self->hub_.endCredential(hash);
    }
    // The user stays in running_ across the new pass, so a check() in between still only marks
    // again_.
    if (self->again_.erase(userId) > 0) {
      self->run(userId);
    } else {
      self->running_.erase(userId);
    }
  };
  asio::co_spawn(ex_, work(this, life_, userId), asio::detached);
}

}  // namespace qp::server
