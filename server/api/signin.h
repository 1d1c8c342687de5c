// Sign-in and browser sessions: a code e-mailed on request, its check
// (which gives a short sign-in session), the browser session cookie made
// from that, and logging out. The limits on asking for codes live here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/api/context.h"
#include "server/mail/mailer.h"
#include "server/ratelimit.h"

namespace qp::server {

// Runs a blocking job off the event loop (mail).
using BackgroundRunner = std::function<void(std::function<void()>)>;

// Where sign-in codes go (no mailer: codes cannot be sent, requests still
// answer 200), and where mailing runs.
struct MailSetup {
  Mailer* mailer = nullptr;
  BackgroundRunner runner;
};

// The limits on asking for sign-in codes: 5 an hour per e-mail address
// and 20 an hour per client address (only allowed requests count, against
// both), and on trying codes: 30 an hour per client address. Kept by the
// store (so that every instance counts together, and `quillpost-server
// limits clear` can forget them: signInLimitKeys).
class SignInLimits {
 public:
  explicit SignInLimits(const ApiContext& ctx);
  // Counts a request for a code to email from client, or gives the 429
  // that refuses it (or the 500 of a failed store call).
  asio::awaitable<std::optional<Response>> take(const std::string& client, const std::string& email);
  // Counts one try of a code from client (30 an hour, whatever addresses
  // it names), or gives the 429 that refuses it.
  asio::awaitable<std::optional<Response>> takeTry(const std::string& client);

 private:
  // Counts against the limits, or gives the 429 (or 500).
  asio::awaitable<std::optional<Response>> takeAll(std::vector<WindowLimit> limits);

  static constexpr int kPerAddress = 5;
  static constexpr int kPerClient = 20;
  static constexpr int kTriesPerClient = 30;
  static constexpr Millis kWindow = 3600LL * 1000;

  const ApiContext& ctx_;
};

// The store's keys of the sign-in limits that name `who`: an e-mail
// address (the codes sent to it, and the device links of its user when
// there is one), or a client address (its code requests and tries; an
// IPv6 address stands for its /64). Empty when who is neither.
std::vector<std::string> signInLimitKeys(std::string_view who, std::optional<int64_t> userOfWho);

class SignInApi {
 public:
  // secret: the server secret that keys the codes' digests.
  SignInApi(const ApiContext& ctx, MailSetup mail, std::string secret);
  // POST /auth/otp/request, /auth/otp/verify, /auth/session, /auth/logout,
  // /auth/link; GET /auth/sessions, DELETE /auth/sessions/{id}.
  void addRoutes(Router& router);

 private:
  asio::awaitable<Response> requestCode(Request& req, Exchange& ex);
  // After a code request was answered: mails a code when the address may
  // sign in (failures are logged). life tells this still exists.
  asio::awaitable<void> sendCode(std::string email, std::weak_ptr<int> life);
  asio::awaitable<Response> verifyCode(Request& req, Exchange& ex);
  asio::awaitable<Response> startSession(Request& req, Exchange& ex);
  asio::awaitable<Response> logout(Request& req, Exchange& ex);
  // GET /auth/sessions: the user's browser sessions, the request's own
  // marked current; DELETE /auth/sessions/{id} ends one.
  asio::awaitable<Response> listSessions(Request& req, Exchange& ex);
  asio::awaitable<Response> endSession(Request& req, Exchange& ex);
  // POST /auth/link: a one-time link (with its QR code) that signs
  // another browser in; a signed-in browser only, limited like codes.
  asio::awaitable<Response> deviceLink(Request& req, Exchange& ex);

  const ApiContext& ctx_;
  MailSetup mail_;
  std::string secret_;
  SignInLimits limits_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qp::server
