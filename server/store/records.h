// The service's records as the store keeps them and clients see them:
// users, tokens, questions with their answers, notifications and events,
// with their JSON forms (the inbox's and the event stream's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp::server {

// Milliseconds since the Unix epoch, the store's unit of time.
using Millis = int64_t;

struct User {
  int64_t id = 0;
  std::string email;
  Millis createdAt = 0;
};

// What a credential may do. An agent token may only notify, ask, wait
// for its answers and withdraw its questions; a full token and a browser
// session may do everything the user may.
enum class Scope { Agent, Full };

const char* scopeName(Scope s);
// The scope named "agent" or "full", or nothing.
std::optional<Scope> parseScope(std::string_view name);

// A token as listed: never the token itself.
struct TokenInfo {
  std::string name;
  Millis createdAt = 0;
  Millis lastUsedAt = 0;  // 0 when never used
  Scope scope = Scope::Agent;
};

// Whom a live credential (token or browser session) stands for: the user,
// what it may do, its name in records (the token's name, or the browser
// session's device), and when it ends by itself (a browser session's
// expiry; 0 for a token, which lasts until it is revoked).
struct Bearer {
  int64_t userId = 0;
  Scope scope = Scope::Agent;
  std::string label;
  Millis expiresAt = 0;

  bool operator==(const Bearer&) const = default;
};

// A browser session as its user's list shows it: never the cookie, and
// its id only a short part of the cookie's hash.
struct BrowserSessionInfo {
  std::string id;
  std::string device;
  Millis createdAt = 0;  // 0 for a session begun before this was kept
  Millis expiresAt = 0;
};

// The state a client sees. A pending question past its expiry reads as
// expired (stateAt).
enum class QuestionState { Pending, Answered, Expired };

const char* stateName(QuestionState s);

// A browser's push subscription; keys as raw bytes.
struct PushSubscriptionRecord {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
  // The SHA-256 of the credential that made it (a browser session's cookie
  // or a full token); it lives only as long as that credential. Empty for
  // the subscriptions made before they were tied to one.
  std::string credential;
};

// What putting a push subscription did.
enum class PutSubscription {
  kStored,  // new, or the user's own with its keys renewed
  kOthers,  // the endpoint is another user's, left as it is
  kFull,    // the user has as many as allowed; nothing stored
};

struct Answer {
  std::vector<std::string> selected;
  std::string text;
};

// What a client asks: the question record of the program, with what only
// an agent's hook sends: a key (empty: none), which alone finds the
// question again, and whether an equal unkeyed question may be resumed.
struct NewQuestion {
  std::string prompt;
  std::vector<std::string> options;
  bool allowMultiple = false;
  int64_t timeoutSeconds = 0;
  std::string tool;
  std::string topic;
  std::string key;
  bool resume = true;
};

// A mark a user puts on their items: seen (questions and notifications),
// or dismissed (notifications only; a dismissed one counts as seen).
enum class ItemMark { Seen, Dismissed };

// The items a mark is for: those named, or, with upTo, every one made by
// an event up to that id.
struct ItemSelection {
  std::vector<std::string> ids;
  std::optional<int64_t> upTo;
};

struct Question {
  std::string id;
  int64_t userId = 0;
  NewQuestion q;
  Millis createdAt = 0;
  Millis expiresAt = 0;
  QuestionState state = QuestionState::Pending;  // as stored
  std::optional<Answer> answer;
  bool received = false;  // a poll's 200 with the answer reached a connected client
  bool withdrawn = false;  // closed by its asker (DELETE), not by its expiry
  Millis answeredAt = 0;   // when answered (0 when not)
  std::string answeredBy;  // who answered: the token's name or the browser's device
  int64_t seq = 0;        // the order of creation among the user's items
  bool seen = false;      // it has been on one of the user's screens

  // The state at now: stored pending past expiresAt is expired.
  QuestionState stateAt(Millis now) const;
  // What a 410 says of it: withdrawn, or expired.
  const char* goneMessage() const;
};

struct Notification {
  std::string id;
  int64_t userId = 0;
  std::string body;
  std::string tool;
  std::string topic;
  Millis createdAt = 0;
  int64_t seq = 0;
  bool seen = false;  // it has been on one of the user's screens
};

// One entry of a user's event stream: kind ("question", "answered",
// "expired", "notification"; "seen" and "dismissed" for marks on items),
// and data, the record's JSON when it happened.
struct Event {
  int64_t seq = 0;
  std::string kind;
  std::string data;
};

// A time as RFC 3339 UTC with seconds ("2026-01-02T03:04:05Z").
std::string rfc3339(Millis t);

// {"selected":[…],"text":"…"}: the answer as polls and answers return it.
std::string answerJson(const Answer& a);
// The question in the inbox's form, with its state at now.
std::string questionJson(const Question& q, Millis now);
// The notification in the inbox's form.
std::string notificationJson(const Notification& n);

// A list of texts as one blob, as the stores keep options and selections:
// each item as its length in decimal digits, ':' and its bytes. unpackList
// gives the items before the first malformed one (a length that is not
// digits, or longer than what is left), never failing.
std::string packList(const std::vector<std::string>& items);
std::vector<std::string> unpackList(std::string_view blob);

// What checking a sign-in code against its stored row decides: whether the
// code signs in (it matches, unexpired), and whether the row goes (used,
// expired or out of tries) rather than counting one more try.
struct CodeVerdict {
  bool valid = false;
  bool drop = false;
};
CodeVerdict judgeCode(std::string_view stored, std::string_view digest, Millis expiresAt, int64_t tries, Millis now,
                      int maxTries);

}  // namespace qp::server
