#include "base/http_policy.h"

#include <gtest/gtest.h>

#include <map>

namespace qp {
namespace {

TEST(HttpPolicy, UrlScheme) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/", "https"}, {"HTTP://x", "http"},   {"git+ssh://x", "git+ssh"},
      {"example.com/x", ""},             {"/notifications", ""}, {"://x", ""},
      {"1http://x", ""},                 {"ht tp://x", ""},      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(urlScheme(url), want) << url;
}

TEST(HttpPolicy, HeaderTexts) {
  for (const char* name : {"Content-Type", "X-A", "a!#$%&'*+-.^_`|~9"}) EXPECT_TRUE(validHeaderName(name)) << name;
  for (const char* name : {"", "X A", "X:A", "X\r\nB", "Ü"}) EXPECT_FALSE(validHeaderName(name)) << name;
  EXPECT_TRUE(validHeaderValue(""));
  EXPECT_TRUE(validHeaderValue("Bearer a b\tc"));
  for (const std::string& value : std::vector<std::string>{"1\r\nX-B: 2", "a\nb", "a\rb", std::string("a\0b", 3)}) {
    EXPECT_FALSE(validHeaderValue(value)) << value;
  }
  EXPECT_EQ(methodWord("POST"), "Post");
  EXPECT_EQ(methodWord("get"), "Get");
  EXPECT_EQ(methodWord(""), "Get");
}

TEST(HttpPolicy, Loopback) {
  for (const char* host : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.1.2.3", "127.255.255.255", "::1",
                           "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"api.localhost", "localhost.example.com", "example.com", "128.0.0.1", "126.255.255.255",
                           "10.0.0.1", "0.0.0.0", "::", "::2", "::ffff:10.0.0.1", "fe80::1", "127.0.0.1.nip.io", ""}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

TEST(HttpPolicy, NoProxyMatching) {
  struct Case {
    std::string noProxy;
    std::string host;
    int port;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "example.com", 443, false},
      {"*", "example.com", 443, true},
      {" * ", "10.0.0.1", 80, true},
      // Names: the host and its subdomains, with or without "." / "*.".
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "a.b.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil.net", 443, false},
      {".example.com", "api.example.com", 443, true},
      {".example.com", "example.com", 443, true},
      {".example.com", "badexample.com", 443, false},
      {"*.example.com", "api.example.com", 443, true},
      {"*.example.com", "example.com", 443, true},
      {"*.example.com", "badexample.com", 443, false},
      {"api.example.com", "example.com", 443, false},
      {"EXAMPLE.com", "example.com", 443, true},
      {"other.org, example.com ", "example.com", 443, true},
      {"other.org,,", "example.com", 443, false},
      {".", "example.com", 443, false},
      {"*.", "example.com", 443, false},
      // Ports.
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"example.com:x", "example.com", 443, false},
      {"example.com:", "example.com", 443, false},
      {".example.com:8443", "api.example.com", 8443, true},
      // IPv4 addresses and blocks.
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"10.1.2.3:80", "10.1.2.3", 80, true},
      {"10.1.2.3:80", "10.1.2.3", 81, false},
      {"10.0.0.0/8", "10.200.1.1", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.1.2.3/32", "10.1.2.3", 80, true},
      {"0.0.0.0/0", "192.0.2.1", 80, true},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      {"10.0.0.0/abc", "10.0.0.1", 80, false},
      {"10.0.0.0/", "10.0.0.1", 80, false},
      {"10.0.0.0/8", "example.com", 80, false},
      {"10.1.2.3", "10.1.2.3.example.com", 80, false},
      {"2.3", "10.1.2.3", 80, false},
      // IPv6 literals, with and without brackets and ports.
      {"2001:db8::1", "2001:db8::1", 443, true},
      {"2001:DB8::1", "2001:db8::1", 443, true},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1", 443, true},
      {"2001:db8::1", "2001:db8::2", 443, false},
      {"[2001:db8::1]", "2001:db8::1", 443, true},
      {"[2001:db8::1]:8443", "2001:db8::1", 8443, true},
      {"[2001:db8::1]:8443", "2001:db8::1", 443, false},
      {"[2001:db8::1]8443", "2001:db8::1", 8443, false},
      {"[2001:db8::1", "2001:db8::1", 443, false},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 8081, false},
      {"2001:db8::/32", "2001:db8:ffff::1", 443, true},
      {"2001:db8::/32", "2001:db9::1", 443, false},
      {"2001:db8::/129", "2001:db8::1", 443, false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", 443, false},
      {"2001:db8::1", "10.0.0.1", 443, false},
      {"2001:db8::1", "example.com", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.want)
        << "NO_PROXY=" << c.noProxy << " host=" << c.host << " port=" << c.port;
  }
}

TEST(HttpPolicy, ProxyChoice) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string scheme;
    std::string host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no variables", {}, "https", "api.example.com", ""},
      {"https proxy", {{"HTTPS_PROXY", "http://proxy:3128"}}, "https", "api.example.com", "http://proxy:3128"},
      {"lower case", {{"https_proxy", "http://lower:3128"}}, "https", "api.example.com", "http://lower:3128"},
      {"upper case first",
       {{"HTTPS_PROXY", "http://upper:3128"}, {"https_proxy", "http://lower:3128"}},
       "https",
       "api.example.com",
       "http://upper:3128"},
      {"empty upper case gives way", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:3128"}}, "https",
       "api.example.com", "http://lower:3128"},
      {"http proxy is not for https", {{"HTTP_PROXY", "http://proxy:3128"}}, "https", "api.example.com", ""},
      {"https proxy is not for http", {{"HTTPS_PROXY", "http://proxy:3128"}}, "http", "api.example.com", ""},
      {"http proxy", {{"HTTP_PROXY", "http://proxy:3128"}}, "http", "api.example.com", "http://proxy:3128"},
      {"no scheme means http", {{"HTTPS_PROXY", "proxy:3128"}}, "https", "api.example.com", "http://proxy:3128"},
      {"socks kept", {{"HTTPS_PROXY", "socks5://proxy:1080"}}, "https", "api.example.com", "socks5://proxy:1080"},
      {"no_proxy names it", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https", "api.example.com",
       ""},
      {"lower-case no_proxy", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "https",
       "api.example.com", ""},
      {"no_proxy names another", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org"}}, "https",
       "api.example.com", "http://p:1"},
      // The machine itself is never proxied, whatever the variables say.
      {"localhost", {{"HTTPS_PROXY", "http://p:1"}}, "https", "localhost", ""},
      {"127.0.0.1", {{"HTTP_PROXY", "http://p:1"}}, "http", "127.0.0.1", ""},
      {"127.9.9.9", {{"HTTP_PROXY", "http://p:1"}}, "http", "127.9.9.9", ""},
      {"::1", {{"HTTPS_PROXY", "http://p:1"}}, "https", "::1", ""},
      {"loopback with an unrelated NO_PROXY", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http",
       "127.0.0.1", ""},
      {"another local address is proxied", {{"HTTP_PROXY", "http://p:1"}}, "http", "10.0.0.1", "http://p:1"},
  };
  for (const auto& c : cases) {
    auto getenv = [&c](const std::string& name) {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? std::string() : it->second;
    };
    EXPECT_EQ(proxyFor(getenv, c.scheme, c.host, 443), c.want) << c.name;
  }
}

TEST(HttpPolicy, RedirectRules) {
  struct Case {
    std::string sub;
    std::string parent;
    bool want;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com", true},       {"api.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},   {"badexample.com", "example.com", false},
      {"example.com", "api.example.com", false},  {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "0.0.1", false},               {"2001:db8::1", "db8::1", false},
      {"::1", "::1", true},                       {"example.com.evil.net", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDomainOrSubdomain(c.sub, c.parent), c.want) << c.sub << " of " << c.parent;

  for (long s : {301L, 302L, 303L, 307L, 308L}) EXPECT_TRUE(isRedirectStatus(s)) << s;
  for (long s : {200L, 300L, 304L, 305L, 306L, 309L}) EXPECT_FALSE(isRedirectStatus(s)) << s;
  EXPECT_TRUE(redirectBecomesGet(301, "POST"));
  EXPECT_TRUE(redirectBecomesGet(303, "PUT"));
  EXPECT_FALSE(redirectBecomesGet(302, "GET"));
  EXPECT_FALSE(redirectBecomesGet(302, "HEAD"));
  EXPECT_FALSE(redirectBecomesGet(307, "POST"));
  EXPECT_FALSE(redirectBecomesGet(308, "POST"));
}

}  // namespace
}  // namespace qp
