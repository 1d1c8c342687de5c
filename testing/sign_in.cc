#include "testing/sign_in.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "testing/http_call.h"

namespace qp::testing {

std::string signInSession(ServerProcess& server, const std::string& email) {
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(server.mailDir(), ignored)) {
    std::filesystem::remove(e.path(), ignored);
  }
  std::string body = R"({"email":")" + email + R"("})";
  if (httpCall(server.port(), "POST", "/auth/otp/request", {}, &body).status != 200) return "";
  std::string code;
  for (int i = 0; i < 500 && code.empty(); ++i) {
    code = latestMailedCode(server.mailDir());
    if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  body = R"({"email":")" + email + R"(","code":")" + code + R"("})";
  HttpReply r = httpCall(server.port(), "POST", "/auth/otp/verify", {}, &body);
  std::string session;
  if (r.status == 200) (void)decodeJsonObject(r.body, {{"sessionId", &session}});
  return session;
}

std::string browserCookie(ServerProcess& server, const std::string& email, const std::string& userAgent) {
  std::string session = signInSession(server, email);
  if (session.empty()) return "";
  std::string empty = "{}";
  std::vector<std::pair<std::string, std::string>> headers{{"Token", session}, {"Origin", server.url()}};
  if (!userAgent.empty()) headers.emplace_back("User-Agent", userAgent);
  HttpReply r = httpCall(server.port(), "POST", "/auth/session", headers, &empty);
  std::string set = r.header("Set-Cookie");
  size_t eq = set.find('=');
  size_t semi = set.find(';');
  if (r.status != 204 || eq == std::string::npos || semi == std::string::npos) return "";
  return set.substr(eq + 1, semi - eq - 1);
}

}  // namespace qp::testing
