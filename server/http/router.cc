/*
 * Splits patterns and request paths into segments the same way and compares them one by one, in
 * the order the routes were added. The first route that fits both path and method wins. A path
 * that fits only under other methods ends as 405 with those methods gathered, else as 404.
 */
#include "server/http/router.h"

#include "base/text.h"

namespace qp::server {
namespace {

// The segments of a path after its leading "/"; "/" alone gives one
// empty segment.
std::vector<std::string> segmentsOf(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return splitString(path, '/');
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler) {
  Route r;
  r.name = method + " " + pattern;
  r.segments = segmentsOf(pattern);
  r.method = std::move(method);
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  // May reallocate the table, which invalidates the Route pointers match() has handed out, so
  // routes belong in before matching starts.
  routes_.push_back(std::move(r));
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch m;
  m.status = 404;
  if (path.empty() || path.front() != '/') return m;
  std::vector<std::string> segs = segmentsOf(path);
  for (const Route& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    std::vector<std::string> params;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& p = r.segments[i];
      if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
        // A placeholder needs at least one character: "/questions//answer" does not fit
        // "/questions/{id}/answer".
        if (segs[i].empty()) ok = false;
        else params.push_back(*percentDecode(segs[i], false, false));
      } else if (p != segs[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    if (r.method == method || (method == "HEAD" && r.method == "GET")) {
      m.route = &r;
      m.status = 0;
      m.params = std::move(params);
      m.allow.clear();
      return m;
    }
    // Provisional: the scan goes on, and a later route with the right method still returns status
    // 0 and clears allow.
    m.status = 405;
    auto allow = [&m](std::string_view name) {
      if (m.allow.find(name) != std::string::npos) return;
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += name;
    };
    allow(r.method);
    if (r.method == "GET") allow("HEAD");
  }
  return m;
}

std::vector<std::string> Router::names() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const Route& r : routes_) out.push_back(r.name);
  return out;
}

}  // namespace qp::server
