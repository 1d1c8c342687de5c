// The service client: the request core, its error model and every service
// call (notifications, questions and answers, sign-in, token creation).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/http.h"
#include "base/result.h"

namespace qp {

// A response status the call does not accept, with the service's message.
class apiError final : public ErrorBase {
 public:
  apiError(int64_t status, std::string message) : Status(status), Message(std::move(message)) {}
  // "server returned %d: %s", or "server returned %d" without a message.
  std::string message() const override;
  int64_t Status;
  std::string Message;
};

// The body of a new question; encodes with its keys in this order, and
// without "options" when Options is empty.
struct AskRequest {
  std::string Prompt;
  std::vector<std::string> Options;
  bool AllowMultiple = false;
  int64_t TimeoutSeconds = 0;
  std::string Tool;
  std::string Topic;
};
std::string encodeAskRequest(const AskRequest& r);

// What an agent's hook adds to a new question, never sent by the program:
// Key (1 to 200 bytes) finds the same user's question asked with this key
// again, and only that one; Resume false (without a key) always makes a new
// question instead of resuming an equal one.
struct QuestionKey {
  std::string Key;
  bool Resume = true;
};
// The AskRequest's body followed by "key" when Key is set and "resume"
// when Resume is false.
std::string encodeAskRequest(const AskRequest& r, const QuestionKey& k);

// The user's answer; Selected is always a list, never absent.
struct Answer {
  std::vector<std::string> Selected;
  std::string Text;
};
std::string encodeAnswer(const Answer& a);

// What one answer poll found.
enum class pollOutcome { pollPending, pollAnswered, pollExpired };

// The result of one poll; when err is set, outcome and answer mean nothing.
struct PollResult {
  pollOutcome outcome = pollOutcome::pollPending;
  Answer answer;
  Error err;
};

// The result of doRequest: status 0 and an error when no response came;
// otherwise the status, at most 4 MiB of body and a read error, if any.
struct DoResult {
  int64_t status = 0;
  std::string body;
  Error err;
};

// What Notify gives: the notification id and the delivered count.
struct NotifyResult {
  std::string id;
  int64_t delivered = 0;
};

using QueryValues = std::map<std::string, std::vector<std::string>>;

// The client record: base URL without trailing "/", bearer token (may be
// empty) and the process's shared HTTP client, which it does not own.
struct API {
  std::string BaseURL;
  std::string Token;
  HttpClient* HTTP = nullptr;

  // Sends one request (the service protocol's "do"): URL = BaseURL + path
  // (+ "?" + encoded query), the program's own headers, the JSON body if
  // given. Never judges the status.
  DoResult doRequest(Context& ctx, std::string_view method, std::string_view path, const QueryValues* query,
                     std::string_view token, const std::optional<std::string>& jsonBody) const;

  // POST /notifications. Fails with the decoder's error on a bad 200 body,
  // or an apiError for any status but 200.
  Result<NotifyResult> Notify(Context& ctx, std::string_view body, std::string_view tool,
                              std::string_view topic) const;
  // POST /questions; gives the question id or "server returned no question id".
  Result<std::string> Ask(Context& ctx, const AskRequest& req) const;
  // The same with the hook's key or resume rule in the body.
  Result<std::string> Ask(Context& ctx, const AskRequest& req, const QuestionKey& key) const;
  // GET /questions/<id>/answer?wait=<wait>.
  PollResult PollAnswer(Context& ctx, std::string_view id, int64_t wait) const;
  // DELETE /questions/<id>: withdraws a pending question so that no one is
  // left to answer it. 204, or 410 (it had expired already), succeed; any
  // other status is an apiError (409 when it was answered meanwhile).
  Error Withdraw(Context& ctx, std::string_view id) const;

  // POST /auth/otp/request with {"email"}.
  Error requestLoginCode(Context& ctx, std::string_view email) const;
  // POST /auth/otp/verify; gives the session id or "server returned no session".
  Result<std::string> verifyLoginCode(Context& ctx, std::string_view email, std::string_view code) const;
  // POST /tokens with its own headers and a 1 MiB limit; gives the token or
  // "server returned no token".
  Result<std::string> createToken(Context& ctx, std::string_view sessionId, std::string_view name) const;
};

// The apiError for a status the call does not accept; the message comes
// from the body's "message" when it decodes, else it is empty.
Error errorFrom(int64_t status, std::string_view body);

// Query string: keys in byte order, one pair per value, form-encoded.
std::string encodeQuery(const QueryValues& q);

// Escapes s as one path segment ("/" becomes %2F).
std::string escapePathSegment(std::string_view s);

// "not configured: run `quillpost login` (or `quillpost configure --token <token>`)".
extern const Error errNotConfigured;

// The client from the settings in force; errNotConfigured when a token is
// required and none is set.
Result<API> newAPI(const Env& env, bool requireToken);

}  // namespace qp
