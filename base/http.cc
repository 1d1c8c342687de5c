// The HTTP client: libcurl does the protocol work (connections, TLS,
// HTTP/2, gzip), this file drives it: redirects, the body limit,
// cancellation and the error texts. The rules that need no transport
// (proxy choice, header checks, redirect credentials) are in http_policy.
//
// Each call runs on the caller's thread and drives a libcurl multi handle
// with curl_multi_poll; a waker on the context interrupts the poll at once
// when the context is cancelled, and the poll timeout follows the
// context's deadline. Multi handles (each with one reusable easy handle
// and its own connection cache) are kept in a small pool: a call takes one,
// uses it alone, and gives it back, so successive calls reuse the idle
// connections of the one before, and concurrent calls never share a
// handle.
#include "base/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/http_policy.h"
#include "base/text.h"

namespace qp {
namespace {

// Requests sent for one call, counting the first: the tenth redirect in a
// row ends the call.
constexpr int kMaxRequests = 10;
constexpr long kConnectTimeoutMs = 30000;
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
// Bytes of a redirect response's body read (and dropped) so that its
// connection can be reused; a longer body is cut and its connection closed.
constexpr size_t kRedirectBodySlurp = 2048;
// The longest single wait in curl_multi_poll when nothing else bounds it.
constexpr long kIdlePollCap = 3600L * 1000;
// Idle multi handles kept for later calls.
constexpr size_t kMaxIdleSlots = 4;

// s with ASCII letters in lower case.
std::string toLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}


// Owns a CURLU (libcurl's parsed URL).
class UrlHandle {
 public:
  UrlHandle() : u_(curl_url()) {}
  explicit UrlHandle(CURLU* u) : u_(u) {}
  ~UrlHandle() {
    if (u_ != nullptr) curl_url_cleanup(u_);
  }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  CURLU* get() const { return u_; }

  // One part of the URL, or "" when it has none.
  std::string part(CURLUPart what, unsigned flags = 0) const {
    char* s = nullptr;
    if (curl_url_get(u_, what, &s, flags) != CURLUE_OK || s == nullptr) return "";
    std::string out(s);
    curl_free(s);
    return out;
  }

 private:
  CURLU* u_;
};

// A URL that can be sent: its text, parsed form, scheme, host and port.
struct Target {
  std::string text;  // as shown in error texts
  std::unique_ptr<UrlHandle> url;
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  int port = 0;
};

// Fills in scheme, host and port from t.url; the scheme must be http or
// https, or the cause is "unsupported protocol scheme".
std::string finishTarget(Target& t) {
  t.scheme = toLower(t.url->part(CURLUPART_SCHEME));
  if (t.scheme != "http" && t.scheme != "https") return "unsupported protocol scheme " + quote(t.scheme);
  t.host = toLower(t.url->part(CURLUPART_HOST));
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = std::atoi(t.url->part(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  return "";
}

// Trims trailing white space (libcurl's messages may end in a newline).
std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Frees a curl_slist.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends one line to a header list (left unchanged when out of memory).
void slistAppend(Slist& list, const std::string& line) {
  curl_slist* n = curl_slist_append(list.get(), line.c_str());
  if (n != nullptr) {
    (void)list.release();  // n is the list now (the same head unless it was empty)
    list.reset(n);
  }
}

// What the callbacks learn about the response of one request.
struct Exchange {
  CURL* easy = nullptr;
  bool headersDone = false;  // a final (non-1xx) status and its headers arrived
  long status = 0;
  std::string location;   // the first Location header of the final response
  bool redirect = false;  // the response is a redirect that will be followed
  std::string* body = nullptr;
  size_t limit = 0;
  bool limitHit = false;   // the body went past the limit; the transfer was cut
  size_t discarded = 0;    // redirect body bytes dropped
  bool connected = false;  // the connection (TLS included) is up; the request goes out
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest response so far
};

// Header callback: notes the final status, when its headers end, and its
// Location. 1xx responses and trailers are passed over.
size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  if (x->headersDone) return len;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    x->location.clear();
    x->headers.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      x->headersDone = true;
      x->status = code;
      x->redirect = isRedirectStatus(code) && !x->location.empty();
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
  }
  if (colon != std::string_view::npos && x->location.empty() && equalFoldASCII(line.substr(0, colon), "location")) {
    x->location = std::string(trimSpace(line.substr(colon + 1)));
  }
  return len;
}

// Body callback (bytes already inflated): keeps the body up to the limit
// and ends the transfer past it; drains a redirect's body briefly.
size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  size_t len = size * n;
  if (x->redirect) {
    x->discarded += len;
    return x->discarded > kRedirectBodySlurp ? 0 : len;
  }
  size_t room = x->limit - x->body->size();
  if (len > room) {
    // Keep what fits and end the transfer: the rest is dropped unread.
    x->body->append(data, room);
    x->limitHit = true;
    return 0;
  }
  x->body->append(data, len);
  return len;
}

// Pre-request callback: the connection, TLS included, is ready.
int onConnected(void* userp, char*, char*, int, int) {
  static_cast<Exchange*>(userp)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// A multi handle with the easy handle that runs on it; one call at a time.
// Shared with the context waker, so that a late wake-up never touches a
// freed handle.
struct HttpSlot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The sockets opened for the current request and not yet closed: the
  // first one found connected starts the TLS handshake clock.
  std::vector<curl_socket_t> newSockets;
  // The client's address filter (may be empty), consulted before each connect.
  const std::function<bool(const sockaddr*)>* allowAddress = nullptr;
  bool refusedAddress = false;  // the filter refused an address of the current request

  HttpSlot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~HttpSlot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  HttpSlot(const HttpSlot&) = delete;
  HttpSlot& operator=(const HttpSlot&) = delete;
};

// Socket callbacks: libcurl keeps them with the connection, which may
// outlive the call, so they point at the slot, which owns the connections.
curl_socket_t onOpenSocket(void* userp, curlsocktype, curl_sockaddr* addr) {
  auto* slot = static_cast<HttpSlot*>(userp);
  if (slot->allowAddress != nullptr && *slot->allowAddress && !(*slot->allowAddress)(&addr->addr)) {
    slot->refusedAddress = true;
    return CURL_SOCKET_BAD;
  }
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) slot->newSockets.push_back(fd);
  return fd;
}

// Closes a socket of libcurl's and forgets it.
int onCloseSocket(void* userp, curl_socket_t fd) {
  auto& v = static_cast<HttpSlot*>(userp)->newSockets;
  v.erase(std::remove(v.begin(), v.end(), fd), v.end());
  return ::close(fd);
}

// Reports whether one of the sockets has finished its TCP connect.
bool anyConnected(const std::vector<curl_socket_t>& fds) {
  for (curl_socket_t fd : fds) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

}  // namespace

struct HttpClient::Impl {
  std::function<std::string(const std::string&)> getenv;
  std::function<bool(const sockaddr*)> allowAddress;
  std::mutex mu;
  std::vector<std::shared_ptr<HttpSlot>> idle;

  // An idle slot, or a new one; null when libcurl cannot make one.
  std::shared_ptr<HttpSlot> acquire() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_shared<HttpSlot>();
    if (s->multi == nullptr || s->easy == nullptr) return nullptr;
    s->allowAddress = &allowAddress;
    return s;
  }

  // Keeps s, with its open connections, for a later call.
  void release(std::shared_ptr<HttpSlot> s) {
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(s));
  }
};

namespace {

// How one request on the easy handle ended.
struct Outcome {
  CURLcode code = CURLE_OK;
  Error ctxErr;  // the context ended first; the transfer was stopped
  bool handshakeTimeout = false;
};

// Runs the configured easy handle on the slot's multi handle until the
// transfer ends, the context ends, the TLS handshake takes too long, or
// the multi handle itself fails (its words then in the slot's errbuf).
Outcome drive(HttpSlot& slot, Context& ctx, const Exchange& x, bool tls) {
  Outcome out;
  if (Error err = ctx.err()) {
    out.ctxErr = err;
    return out;
  }
  slot.newSockets.clear();
  if (CURLMcode mc = curl_multi_add_handle(slot.multi, slot.easy); mc != CURLM_OK) {
    out.code = CURLE_FAILED_INIT;
    std::snprintf(slot.errbuf, sizeof slot.errbuf, "%s", curl_multi_strerror(mc));
    return out;
  }
  std::optional<TimePoint> handshakeStart;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot.multi, &running);
    if (mc != CURLM_OK) {
      out.code = CURLE_FAILED_INIT;
      std::snprintf(slot.errbuf, sizeof slot.errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot.easy) {
        done = true;
        out.code = msg->data.result;
      }
    }
    if (done) break;
    if (Error err = ctx.err()) {
      out.ctxErr = err;
      break;
    }

    // curl_multi_poll also wakes for libcurl's own timers, for socket
    // activity and for a cancel (curl_multi_wakeup), so the wait is bounded
    // only by the context's deadline: an idle held poll costs no wake-ups.
    TimePoint now = ctx.now();
    auto wait = std::chrono::milliseconds(kIdlePollCap);
    if (auto dl = ctx.deadline()) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*dl - now));
    }
    // The handshake bound runs from the moment a new socket is seen
    // connected until libcurl is ready to send the request (a proxy's
    // CONNECT exchange, when there is one, falls inside it). A reused
    // connection opens no socket and has no handshake.
    if (tls && !x.connected && !x.headersDone) {
      if (!handshakeStart && anyConnected(slot.newSockets)) handshakeStart = now;
      if (handshakeStart) {
        TimePoint limit = *handshakeStart + kTlsHandshakeTimeout;
        if (now >= limit) {
          out.handshakeTimeout = true;
          break;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(limit - now));
      }
    }
    wait = std::max(wait, std::chrono::milliseconds(0));
    // A failed poll (poll(2) itself failing, not a timeout or a signal)
    // would fail again at once: retrying would spin until the deadline.
    if (CURLMcode mc = curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      out.code = CURLE_FAILED_INIT;
      std::snprintf(slot.errbuf, sizeof slot.errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    if (Error err = ctx.err()) {
      out.ctxErr = err;
      break;
    }
  }
  curl_multi_remove_handle(slot.multi, slot.easy);
  return out;
}

// Where the trusted certificates of one request come from.
struct TrustSources {
  const char* file = nullptr;  // a PEM file read whole before the handshake, or none
  std::string dir;             // hashed directories (colon-separated; "" for none), each certificate read when needed
};

// The trusted certificates for SSL_CERT_FILE and SSL_CERT_DIR ("" when
// unset). Each adds to the system's store or takes the place of its own
// half of it, as libcurl's defaults would have it (a file: the system's
// bundle; a directory: the system's hashed directory), except that the
// system's store is always read through its hashed directory and never
// through the bundle, which holds the same certificates: parsing the whole
// bundle (some 140 certificates, before every connection) would cost more
// than all the rest of a request. Where libcurl knows no system directory,
// its defaults stay as they are.
TrustSources trustSources(const std::string& caFile, const std::string& caDir) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const std::string systemDir = info->capath != nullptr ? info->capath : "";
  TrustSources t;
  t.file = !caFile.empty() ? caFile.c_str() : systemDir.empty() ? info->cainfo : nullptr;
  t.dir = caDir.empty() ? systemDir : caDir;
  if (caFile.empty() && !caDir.empty() && !systemDir.empty()) t.dir += ":" + systemDir;
  return t;
}

// The header lists of one request; they must outlive its transfer.
struct HeaderLists {
  Slist server;
  Slist proxy;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Sets every option of one request on the slot's freshly reset easy
// handle: callbacks into x, the URL t, the method, body and headers, the
// proxy ("" for none) and the trusted certificates ("" for the defaults).
HeaderLists configure(HttpSlot& slot, Exchange& x, const Target& t, const std::string& method,
                      const std::optional<std::string>& body, const HeaderPairs& headers, const std::string& proxy,
                      const std::string& caFile, const std::string& caDir) {
  CURL* e = slot.easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot.errbuf);
  curl_easy_setopt(e, CURLOPT_CURLU, t.url->get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &slot);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &slot);

  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);

  const TrustSources trust = trustSources(caFile, caDir);
  curl_easy_setopt(e, CURLOPT_CAINFO, trust.file);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, trust.file);
  const char* dir = trust.dir.empty() ? nullptr : trust.dir.c_str();
  curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, dir);

  if (body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The caller's headers exactly; "Name;" sends an empty value, and
  // "Name:" keeps libcurl from adding a header of its own.
  HeaderLists lists;
  auto has = [&headers](const char* name) {
    return std::any_of(headers.begin(), headers.end(), [name](const auto& h) { return equalFoldASCII(h.first, name); });
  };
  for (const auto& [name, value] : headers) {
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    slistAppend(lists.server, line);
  }
  if (!has("Accept")) slistAppend(lists.server, "Accept:");
  if (!has("Content-Type")) slistAppend(lists.server, "Content-Type:");
  if (!has("Expect")) slistAppend(lists.server, "Expect:");
  if (!has("Proxy-Connection")) slistAppend(lists.server, "Proxy-Connection:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, lists.server.get());
  slistAppend(lists.proxy, "Proxy-Connection:");
  curl_easy_setopt(e, CURLOPT_PROXYHEADER, lists.proxy.get());
  return lists;
}

// The transport's words for a failed transfer.
std::string transportWords(const HttpSlot& slot, CURLcode code) {
  std::string words = trimRight(slot.errbuf);
  if (slot.refusedAddress && code == CURLE_COULDNT_CONNECT) words = "connecting to a refused address";
  return words.empty() ? curl_easy_strerror(code) : words;
}

// Whether a transfer that libcurl failed had in fact received its whole
// response, ended by the server with RST_STREAM(NO_ERROR) while the
// request body was still going out. RFC 9113 section 8.1 lets a server
// answer before reading the request and then stop the upload that way
// (nginx does, for every early answer to a POST), and the client must not
// discard that response; libcurl 7.88 does, with CURLE_HTTP2_STREAM and
// no message of its own, once its receiving side has already seen the
// stream close cleanly. A stream reset with any other code comes with a
// message, and a body shorter than its Content-Length is still cut.
bool completeBeforeCleanReset(const HttpSlot& slot, CURLcode code, const Exchange& x) {
  if (code != CURLE_HTTP2_STREAM || slot.errbuf[0] != '\0' || !x.headersDone) return false;
  long version = 0;
  if (curl_easy_getinfo(slot.easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version != CURL_HTTP_VERSION_2_0) {
    return false;
  }
  curl_off_t length = -1;
  curl_off_t received = 0;
  if (curl_easy_getinfo(slot.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      curl_easy_getinfo(slot.easy, CURLINFO_SIZE_DOWNLOAD_T, &received) != CURLE_OK) {
    return false;
  }
  return length < 0 || received == length;
}

}  // namespace

namespace {
std::atomic<bool> skipCryptoErrorTexts{false};
}  // namespace

void httpSkipCryptoErrorTexts() { skipCryptoErrorTexts = true; }

void httpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The texts of the TLS library's own errors load with it all the same.
    if (skipCryptoErrorTexts) OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    // OpenSSL reads its configuration file only when OPENSSL_CONF names
    // one: the system's default file sets nothing a client needs (trust
    // comes from the system store, SSL_CERT_FILE and SSL_CERT_DIR, as
    // before), and reading it is a good part of a call's start-up.
    if (std::getenv("OPENSSL_CONF") == nullptr) {
      OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

HttpClient::HttpClient(std::function<std::string(const std::string&)> getenv,
                       std::function<bool(const sockaddr*)> allowAddress)
    : impl_(std::make_unique<Impl>()) {
  impl_->getenv = std::move(getenv);
  impl_->allowAddress = std::move(allowAddress);
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(Context& ctx, const HttpRequest& req) {
  // libcurl and TLS start on the first request, so a call that sends none
  // never pays for them.
  httpGlobalInit();
  const std::string op = methodWord(req.method);
  auto fail = [&op](const std::string& url, Error cause) {
    return wrapError(op + " " + quote(url) + ": ", std::move(cause));
  };

  Target target;
  target.text = req.url;
  if (urlScheme(req.url).empty()) return fail(req.url, newError("unsupported protocol scheme \"\""));
  target.url = std::make_unique<UrlHandle>();
  if (target.url->get() == nullptr) return fail(req.url, newError("out of memory"));
  if (CURLUcode uc = curl_url_set(target.url->get(), CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
    return newError("parse " + quote(req.url) + ": " + curl_url_strerror(uc));
  }
  if (std::string cause = finishTarget(target); !cause.empty()) return fail(req.url, newError(cause));
  for (const auto& [name, value] : req.headers) {
    if (!validHeaderName(name)) return fail(req.url, newError("invalid header field name " + quote(name)));
    if (!validHeaderValue(value)) return fail(req.url, newError("invalid header field value for " + quote(name)));
  }

  std::shared_ptr<HttpSlot> slot = impl_->acquire();
  if (!slot) return fail(req.url, newError("cannot set up libcurl"));
  struct Release {
    Impl* impl;
    std::shared_ptr<HttpSlot>& slot;
    ~Release() {
      curl_easy_reset(slot->easy);  // drops the pointers into this call's frame
      impl->release(std::move(slot));
    }
  } release{impl_.get(), slot};
  // Wakes the poll at once when the context is cancelled. Declared after
  // release, so it is removed before the slot goes back to the pool.
  WakerRegistration waker = ctx.addWaker([s = slot] { curl_multi_wakeup(s->multi); });

  std::string method = req.method.empty() ? "GET" : req.method;
  std::optional<std::string> body = req.body;
  HeaderPairs headers = req.headers;
  const std::string firstHost = target.host;
  bool authDropped = false;

  for (int sent = 1;; sent++) {
    CURL* e = slot->easy;
    curl_easy_reset(e);
    slot->errbuf[0] = '\0';
    slot->refusedAddress = false;
    HttpResponse resp;
    Exchange x;
    x.easy = e;
    x.body = &resp.body;
    x.limit = req.bodyLimit;

    HeaderLists lists = configure(*slot, x, target, method, body, headers,
                                  proxyFor(impl_->getenv, target.scheme, target.host, target.port),
                                  impl_->getenv("SSL_CERT_FILE"), impl_->getenv("SSL_CERT_DIR"));

    Outcome out = drive(*slot, ctx, x, target.scheme == "https");

    if (!x.headersDone) {
      if (out.ctxErr) return fail(target.text, out.ctxErr);
      if (out.handshakeTimeout) return fail(target.text, newError("TLS handshake timeout"));
      return fail(target.text, newError(transportWords(*slot, out.code)));
    }

    if (!x.redirect) {
      resp.status = x.status;
      resp.headers = std::move(x.headers);
      if (out.ctxErr && !x.limitHit) {
        resp.readErr = out.ctxErr;
      } else if (out.code != CURLE_OK && !x.limitHit && !completeBeforeCleanReset(*slot, out.code, x)) {
        resp.readErr = newError(transportWords(*slot, out.code));
      }
      return resp;
    }

    // A redirect: the body read above is dropped, whatever happened to it.
    // The tenth one in a row ends the call, named by its Location as given.
    if (sent >= kMaxRequests) return fail(x.location, newError("stopped after 10 redirects"));
    Target next;
    CURLU* dup = curl_url_dup(target.url->get());
    if (dup == nullptr) return fail(target.text, newError("out of memory"));
    next.url = std::make_unique<UrlHandle>(dup);
    if (CURLUcode uc = curl_url_set(dup, CURLUPART_URL, x.location.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
      return fail(target.text,
                  newError("failed to parse Location header " + quote(x.location) + ": " + curl_url_strerror(uc)));
    }
    next.text = next.url->part(CURLUPART_URL);
    if (std::string cause = finishTarget(next); !cause.empty()) return fail(next.text, newError(cause));

    // After 301, 302 and 303 anything but GET and HEAD is repeated as a
    // GET without a body (nor its Content-Type); 307 and 308 keep both.
    if (redirectBecomesGet(x.status, method)) {
      method = "GET";
      body.reset();
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const auto& h) { return equalFoldASCII(h.first, "Content-Type"); }),
                    headers.end());
    }
    // Credentials go only to the first host and its subdomains, never
    // from https to http, and once dropped they stay dropped.
    if (!authDropped &&
        (!isDomainOrSubdomain(next.host, firstHost) || (target.scheme == "https" && next.scheme == "http"))) {
      authDropped = true;
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const auto& h) { return equalFoldASCII(h.first, "Authorization"); }),
                    headers.end());
    }
    target = std::move(next);
  }
}

}  // namespace qp
