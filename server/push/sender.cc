#include "server/push/sender.h"

#include <algorithm>
#include <ctime>

#include "base/text.h"
#include "server/push/ece.h"
#include "server/push/netaddr.h"
#include "server/push/vapid.h"

namespace qp::push {
namespace {

// The smallest payload worth sending after a 413.
constexpr size_t kMinPayload = 256;

// Retry-After in seconds (the delta form; an HTTP date counts as a minute).
Duration retryAfter(const HttpResponse& r) {
  for (const auto& [name, value] : r.headers) {
    if (!equalFoldASCII(name, "Retry-After")) continue;
    if (!value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos)
      return std::chrono::seconds(std::stol(value));
    return std::chrono::minutes(1);
  }
  return std::chrono::seconds(10);
}

}  // namespace

PushSender::PushSender(P256Key key, PushSenderOptions options,
                       std::function<std::string(const std::string&)> getenv)
    : key_(std::move(key)),
      options_(std::move(options)),
      http_(std::move(getenv), options_.allowPrivate ? std::function<bool(const sockaddr*)>()
                                                      : [](const sockaddr* a) { return !isPrivateAddress(a); }) {
  if (!options_.unixNow) options_.unixNow = [] { return static_cast<int64_t>(std::time(nullptr)); };
  for (int i = 0; i < std::max(options_.workers, 1); i++) workers_.emplace_back([this] { work(); });
}

PushSender::~PushSender() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  root_->cancel();
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  for (auto& item : queue_) item.done(PushResult::kFailed);
}

void PushSender::send(PushJob job, Done done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t& mine = queued_[job.owner];
    if (!stopping_ && mine < options_.maxQueuedPerOwner) {
      ++mine;
      queue_.push_back(Item{std::move(job), std::move(done), Clock::now(), 0, kMaxPushPayload});
      cv_.notify_one();
      return;
    }
    if (mine == 0) queued_.erase(job.owner);
  }
  done(PushResult::kFailed);
}

std::deque<PushSender::Item>::iterator PushSender::next() {
  auto best = queue_.end();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (inFlight_.count(it->job.owner) != 0) continue;
    if (best == queue_.end() || it->due < best->due) best = it;
  }
  return best;
}

void PushSender::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    auto it = next();
    if (it == queue_.end()) {
      cv_.wait(lock);
      continue;
    }
    if (it->due > Clock::now()) {
      cv_.wait_until(lock, it->due);
      continue;
    }
    Item item = std::move(*it);
    queue_.erase(it);
    int64_t owner = item.job.owner;
    inFlight_.insert(owner);
    lock.unlock();
    bool finished = attempt(item);
    lock.lock();
    inFlight_.erase(owner);
    if (!finished && !stopping_) {
      queue_.push_back(std::move(item));
    } else {
      if (auto q = queued_.find(owner); q != queued_.end() && --q->second == 0) queued_.erase(q);
      if (!finished) {
        lock.unlock();
        item.done(PushResult::kFailed);
        lock.lock();
      }
    }
    // The owner may send again, and a wait may have a nearer due time.
    cv_.notify_all();
  }
}

void PushSender::finish(Item& item, PushResult r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string& endpoint = item.job.subscription.endpoint;
    if (r == PushResult::kFailed && !root_->done()) {
      if (++failing_[endpoint] >= options_.dropAfterFailures) {
        failing_.erase(endpoint);
        r = PushResult::kGone;
      }
    } else {
      failing_.erase(endpoint);
    }
  }
  item.done(r);
}

bool PushSender::attempt(Item& item) {
  auto finish = [&](PushResult r) {
    this->finish(item, r);
    return true;
  };
  item.attempts++;
  const PushJob& job = item.job;
  auto body = encryptPushPayload(pushPayload(job.content, item.limit),
                                 {job.subscription.p256dh, job.subscription.auth});
  auto auth = vapidAuthorization(key_, job.subscription.endpoint, options_.contact, options_.unixNow());
  if (!body.ok() || !auth.ok()) return finish(PushResult::kFailed);

  HttpRequest req;
  req.method = "POST";
  req.url = job.subscription.endpoint;
  req.headers = {
      {"Authorization", auth.value()},
      {"Content-Encoding", "aes128gcm"},
      {"Content-Type", "application/octet-stream"},
      {"TTL", std::to_string(job.ttlSeconds)},
      {"Urgency", pushUrgency(job.content)},
      {"Topic", pushTopic(job.content.id)},
  };
  req.body = std::move(body.value());
  req.bodyLimit = 4096;
  auto ctx = Context::withTimeout(root_, options_.requestTimeout);
  auto res = http_.send(*ctx, req);
  ctx->cancel();

  bool lastTry = item.attempts >= options_.maxAttempts;
  if (!res.ok()) {
    // A push service that does not answer in time is not waited for again.
    bool timedOut = ctx->deadline() && Clock::now() >= *ctx->deadline();
    if (lastTry || timedOut || root_->done()) return finish(PushResult::kFailed);
    item.due = Clock::now() + options_.retryDelay;
    return false;
  }
  long status = res.value().status;
  if (status >= 200 && status < 300) return finish(PushResult::kAccepted);
  if (status == 404 || status == 410) return finish(PushResult::kGone);
  if (lastTry) return finish(PushResult::kFailed);
  if (status == 413 && item.limit > kMinPayload) {
    item.limit = std::max(kMinPayload, item.limit / 2);
    item.due = Clock::now();
    return false;
  }
  if (status == 429) {
    Duration wait = retryAfter(res.value());
    if (wait > options_.maxRetryAfter) return finish(PushResult::kFailed);
    item.due = Clock::now() + wait;
    return false;
  }
  if (status >= 500) {
    item.due = Clock::now() + options_.retryDelay;
    return false;
  }
  return finish(PushResult::kFailed);
}

}  // namespace qp::push
