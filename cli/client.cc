#include "cli/client.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/config.h"
#include "cli/version.h"

namespace qp {
namespace {

// Bytes of a response body that doRequest keeps; the rest is dropped.
constexpr size_t kResponseLimit = 4 << 20;
// Bytes of a token-creation response that createToken keeps.
constexpr size_t kTokenResponseLimit = 1 << 20;

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Appends c as "%XX" with upper-case hex digits.
void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xF];
}

// Form-encodes one query key or value: unreserved bytes kept, space as "+".
void appendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
}

}  // namespace

std::string apiError::message() const {
  if (Message.empty()) return formatf("server returned %d", {Status});
  return formatf("server returned %d: %s", {Status, Message});
}

Error errorFrom(int64_t status, std::string_view body) {
  std::string message;
  if (decodeJsonObject(body, {{"message", &message}})) message.clear();
  return makeError<apiError>(status, std::move(message));
}

std::string encodeQuery(const QueryValues& q) {
  std::string out;
  for (const auto& [key, values] : q) {  // std::map orders keys bytewise
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      appendQueryEscaped(out, key);
      out += '=';
      appendQueryEscaped(out, v);
    }
  }
  return out;
}

std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ':': case '=': case '@':
        out += static_cast<char>(c);
        break;
      default:
        if (isAlnum(c)) {
          out += static_cast<char>(c);
        } else {
          appendPercent(out, c);
        }
    }
  }
  return out;
}

namespace {

// The members of an AskRequest, in the record's order, into an open object.
void writeAskFields(JsonWriter& w, const AskRequest& r) {
  w.key("prompt").string(r.Prompt);
  if (!r.Options.empty()) w.key("options").stringList(r.Options);
  w.key("allowMultiple").boolean(r.AllowMultiple);
  w.key("timeoutSeconds").integer(r.TimeoutSeconds);
  w.key("tool").string(r.Tool);
  w.key("topic").string(r.Topic);
}

}  // namespace

std::string encodeAskRequest(const AskRequest& r) {
  JsonWriter w;
  w.beginObject();
  writeAskFields(w, r);
  w.endObject();
  return w.str();
}

std::string encodeAskRequest(const AskRequest& r, const QuestionKey& k) {
  JsonWriter w;
  w.beginObject();
  writeAskFields(w, r);
  if (!k.Key.empty()) w.key("key").string(k.Key);
  if (!k.Resume) w.key("resume").boolean(false);
  w.endObject();
  return w.str();
}

std::string encodeAnswer(const Answer& a) {
  JsonWriter w;
  w.beginObject();
  w.key("selected").stringList(a.Selected);
  w.key("text").string(a.Text);
  w.endObject();
  return w.str();
}

DoResult API::doRequest(Context& ctx, std::string_view method, std::string_view path, const QueryValues* query,
                        std::string_view token, const std::optional<std::string>& jsonBody) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  if (query != nullptr && !query->empty()) req.url += "?" + encodeQuery(*query);
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", std::string("quillpost-cli/") + version);
  if (jsonBody) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *jsonBody;
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.bodyLimit = kResponseLimit;

  Result<HttpResponse> resp = HTTP->send(ctx, req);
  DoResult out;
  if (!resp.ok()) {
    out.err = resp.err();
    return out;
  }
  out.status = resp.value().status;
  out.body = std::move(resp.value().body);
  out.err = resp.value().readErr;
  return out;
}

Result<NotifyResult> API::Notify(Context& ctx, std::string_view body, std::string_view tool,
                                 std::string_view topic) const {
  std::string reqBody = encodeJsonMap(
      {{"body", std::string(body)}, {"tool", std::string(tool)}, {"topic", std::string(topic)}});
  DoResult r = doRequest(ctx, "POST", "/notifications", nullptr, Token, reqBody);
  if (r.err) return r.err;
  if (r.status != 200) return errorFrom(r.status, r.body);
  NotifyResult out;
  if (Error err = decodeJsonObject(r.body, {{"id", &out.id}, {"delivered", &out.delivered}})) return err;
  return out;
}

namespace {

// POST /questions with the body given; the question id from a 200.
Result<std::string> postQuestion(const API& api, Context& ctx, std::string body) {
  DoResult r = api.doRequest(ctx, "POST", "/questions", nullptr, api.Token, body);
  if (r.err) return r.err;
  if (r.status != 200) return errorFrom(r.status, r.body);
  std::string id;
  if (decodeJsonObject(r.body, {{"id", &id}}) || id.empty()) return newError("server returned no question id");
  return id;
}

}  // namespace

Result<std::string> API::Ask(Context& ctx, const AskRequest& req) const {
  return postQuestion(*this, ctx, encodeAskRequest(req));
}

Result<std::string> API::Ask(Context& ctx, const AskRequest& req, const QuestionKey& key) const {
  return postQuestion(*this, ctx, encodeAskRequest(req, key));
}

PollResult API::PollAnswer(Context& ctx, std::string_view id, int64_t wait) const {
  const QueryValues query{{"wait", {std::to_string(wait)}}};
  std::string path = "/questions/" + escapePathSegment(id) + "/answer";
  DoResult r = doRequest(ctx, "GET", path, &query, Token, std::nullopt);
  PollResult out;
  if (r.err) {
    out.err = r.err;
    return out;
  }
  switch (r.status) {
    case 200: {
      Answer a;
      if (Error err = decodeJsonObject(r.body, {{"selected", &a.Selected}, {"text", &a.Text}})) {
        out.err = err;
        return out;
      }
      out.outcome = pollOutcome::pollAnswered;
      out.answer = std::move(a);
      return out;
    }
    case 204:
      return out;
    case 410:
      out.outcome = pollOutcome::pollExpired;
      return out;
    default:
      out.err = errorFrom(r.status, r.body);
      return out;
  }
}

Error API::Withdraw(Context& ctx, std::string_view id) const {
  DoResult r = doRequest(ctx, "DELETE", "/questions/" + escapePathSegment(id), nullptr, Token, std::nullopt);
  if (r.err) return r.err;
  if (r.status == 204 || r.status == 410) return nullptr;
  return errorFrom(r.status, r.body);
}

Error API::requestLoginCode(Context& ctx, std::string_view email) const {
  DoResult r = doRequest(ctx, "POST", "/auth/otp/request", nullptr, "", encodeJsonMap({{"email", std::string(email)}}));
  if (r.err) return r.err;
  if (r.status != 200) return errorFrom(r.status, r.body);
  return nullptr;
}

Result<std::string> API::verifyLoginCode(Context& ctx, std::string_view email, std::string_view code) const {
  std::string body = encodeJsonMap({{"email", std::string(email)}, {"code", std::string(code)}});
  DoResult r = doRequest(ctx, "POST", "/auth/otp/verify", nullptr, "", body);
  if (r.err) return r.err;
  if (r.status != 200) return errorFrom(r.status, r.body);
  std::string sessionId;
  if (decodeJsonObject(r.body, {{"sessionId", &sessionId}}) || sessionId.empty()) {
    return newError("server returned no session");
  }
  return sessionId;
}

Result<std::string> API::createToken(Context& ctx, std::string_view sessionId, std::string_view name) const {
  HttpRequest req;
  req.method = "POST";
  req.url = BaseURL + "/tokens";
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Token", std::string(sessionId));
  req.body = encodeJsonMap({{"name", std::string(name)}});
  req.bodyLimit = kTokenResponseLimit;

  Result<HttpResponse> resp = HTTP->send(ctx, req);
  if (!resp.ok()) return resp.err();
  // A failed read is not an error here: the bytes read before it decide.
  const HttpResponse& r = resp.value();
  if (r.status != 200) return errorFrom(r.status, r.body);
  std::string token;
  if (decodeJsonObject(r.body, {{"token", &token}}) || token.empty()) return newError("server returned no token");
  return token;
}

const Error errNotConfigured =
    newError("not configured: run `quillpost login` (or `quillpost configure --token <token>`)");

Result<API> newAPI(const Env& env, bool requireToken) {
  Result<Settings> s = loadConfig(env);
  if (!s.ok()) return s.err();
  if (requireToken && s.value().token.empty()) return errNotConfigured;
  API api;
  api.BaseURL = s.value().baseURL;
  api.Token = s.value().token;
  api.HTTP = env.httpClient;
  return api;
}

}  // namespace qp
