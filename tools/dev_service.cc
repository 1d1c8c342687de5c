// A local stand-in for the quillpost service, for demos and benchmarks:
// it speaks the same protocol over HTTP on 127.0.0.1, keeps questions in
// memory and answers them itself after a delay, or when told to.
//
//   quillpost-dev-service [--port N] [--token T] [--answer-after MS]
//                         [--never-answer] [--pending-polls N]
//
// --answer-after MS   answer a question by itself MS after it was asked
//                     (default 3000), releasing a held poll at once;
// --never-answer      never answer: every poll is held for its full wait,
//                     then reported pending;
// --pending-polls N   report the first N polls of each question pending at
//                     once (204, no hold) and answer the one after them.
//
// It prints "listening on http://127.0.0.1:PORT" once ready. Besides the
// service's own paths it offers, for scripts and benchmarks:
//   POST /questions/<id>/answer  (body: the answer JSON) answers a held poll;
//   GET /stats                   counters since start or the last reset, as
//                                JSON: "requests" and "connections" (distinct
//                                client address and port pairs) over the
//                                service's own paths, "holding" (polls held
//                                now), "holds" (polls that began a hold), and
//                                for the last answered poll "answeredAt"
//                                (when the service had the answer) and
//                                "releasedAt" (when the response was written),
//                                in seconds of CLOCK_MONOTONIC;
//   POST /stats/reset            clears those counters.
// Like the real service it takes questions back (DELETE /questions/<id>),
// gives the id of an equal question back while it is pending or its answer
// has not been polled yet (asking again resumes), and lists questions
// newest first with GET /inbox ({"questions":[{id, prompt, tool, topic,
// state}]}).
#include <httplib.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

// Seconds on CLOCK_MONOTONIC, the clock a script on the same machine
// reads as its monotonic time.
double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Question {
  std::string prompt, tool, topic;
  std::vector<std::string> options;
  bool allowMultiple = false;
  bool withdrawn = false;  // DELETE took it back: polls get 410
  bool delivered = false;  // a poll has carried its answer out
  bool answered = false;
  std::string answerJSON;
  std::chrono::steady_clock::time_point askedAt;
  int polls = 0;          // polls seen so far
  double answeredAt = 0;  // when the service had the answer (monotonic seconds)
};

// What /stats reports; guarded by Service::mu.
struct Stats {
  long requests = 0;
  std::set<std::string> connections;  // "address:port" of each client connection
  long holding = 0;
  long holds = 0;
  double answeredAt = 0;
  double releasedAt = 0;
};

struct Service {
  std::string token;
  long answerAfterMs = 3000;
  bool neverAnswer = false;
  int pendingPolls = -1;  // below 0: off
  std::mutex mu;
  Stats stats;
  std::condition_variable cv;
  std::map<std::string, Question> questions;
  std::atomic<int> next{1};

  bool authorized(const httplib::Request& req, httplib::Response& res) {
    if (token.empty() || req.get_header_value("Authorization") == "Bearer " + token) return true;
    res.status = 401;
    res.set_content(R"({"message":"invalid token"})", "application/json");
    return false;
  }

  // The automatic answer: the first option, or a short text.
  static std::string autoAnswer(const Question& q) {
    qp::JsonWriter w;
    w.beginObject().key("selected").stringList(q.options.empty() ? std::vector<std::string>{}
                                                                  : std::vector<std::string>{q.options[0]});
    w.key("text").string(q.options.empty() ? "ok" : "").endObject();
    return w.str();
  }
};

int flagInt(int argc, char** argv, const std::string& name, int def) {
  for (int i = 1; i + 1 < argc; i++) {
    if (name == argv[i]) return std::atoi(argv[i + 1]);
  }
  return def;
}

std::string flagString(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; i++) {
    if (name == argv[i]) return argv[i + 1];
  }
  return "";
}

bool flagSet(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; i++) {
    if (name == argv[i]) return true;
  }
  return false;
}

// Whether a request is one of the service's own, not /stats nor the
// answering by hand that scripts use.
bool servicePath(const httplib::Request& req) {
  if (req.path.rfind("/stats", 0) == 0) return false;
  const std::string questions = "/questions/";
  bool answerByHand = req.method == "POST" && req.path.rfind(questions, 0) == 0 &&
                      req.path.find('/', questions.size()) != std::string::npos;
  return !answerByHand;
}

}  // namespace

int main(int argc, char** argv) {
  Service svc;
  svc.token = flagString(argc, argv, "--token");
  svc.answerAfterMs = flagInt(argc, argv, "--answer-after", 3000);
  svc.neverAnswer = flagSet(argc, argv, "--never-answer");
  svc.pendingPolls = flagInt(argc, argv, "--pending-polls", -1);
  int port = flagInt(argc, argv, "--port", 0);
  // A client that goes away leaves its poll held until the wait ends.
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  // Each connection keeps a worker, and a poll whose client was interrupted
  // keeps one until its wait ends, so there are plenty.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Like a real service, keep a client's connection open across many
  // requests and the pauses between its polls.
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(60);
  // The status line and headers go out in one write and the body in
  // another; without this, Nagle holds the body back until the client's
  // delayed acknowledgement of the headers (some 40 ms).
  server.set_tcp_nodelay(true);

  // Counts the requests of the service's own paths and their connections.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    if (servicePath(req)) {
      std::lock_guard<std::mutex> lock(svc.mu);
      svc.stats.requests++;
      svc.stats.connections.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Runs once a response has been written: the moment an answer left.
  server.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    if (req.method == "GET" && res.status == 200 && req.path.rfind("/questions/", 0) == 0) {
      double now = monotonicSeconds();
      std::lock_guard<std::mutex> lock(svc.mu);
      svc.stats.releasedAt = now;
    }
  });

  server.Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(svc.mu);
    char times[96];
    std::snprintf(times, sizeof times, R"("answeredAt":%.6f,"releasedAt":%.6f)", svc.stats.answeredAt,
                  svc.stats.releasedAt);
    res.set_content("{\"requests\":" + std::to_string(svc.stats.requests) +
                        ",\"connections\":" + std::to_string(svc.stats.connections.size()) +
                        ",\"holding\":" + std::to_string(svc.stats.holding) +
                        ",\"holds\":" + std::to_string(svc.stats.holds) + "," + times + "}",
                    "application/json");
  });
  server.Post("/stats/reset", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(svc.mu);
    long holding = svc.stats.holding;
    svc.stats = Stats{};
    svc.stats.holding = holding;
    res.set_content("{}", "application/json");
  });

  server.Post("/notifications", [&](const httplib::Request& req, httplib::Response& res) {
    if (!svc.authorized(req, res)) return;
    res.set_content(R"({"id":"n)" + std::to_string(svc.next++) + R"(","delivered":1})", "application/json");
  });

  server.Post("/questions", [&](const httplib::Request& req, httplib::Response& res) {
    if (!svc.authorized(req, res)) return;
    Question q;
    std::string prompt;
    bool multiple = false;
    int64_t timeout = 0;
    if (qp::decodeJsonObject(req.body, {{"prompt", &prompt}, {"options", &q.options}, {"allowMultiple", &multiple},
                                        {"timeoutSeconds", &timeout}})) {
      res.status = 400;
      res.set_content(R"({"message":"bad question"})", "application/json");
      return;
    }
    (void)qp::decodeJsonObject(req.body, {{"tool", &q.tool}, {"topic", &q.topic}});
    q.prompt = prompt;
    q.allowMultiple = multiple;
    q.askedAt = std::chrono::steady_clock::now();
    std::string id;
    {
      std::lock_guard<std::mutex> lock(svc.mu);
      for (const auto& [oldId, old] : svc.questions) {
        if (old.prompt == q.prompt && old.options == q.options && old.allowMultiple == q.allowMultiple &&
            old.tool == q.tool && old.topic == q.topic && !old.withdrawn && !(old.answered && old.delivered)) {
          id = oldId;
        }
      }
      if (id.empty()) {
        id = "q" + std::to_string(svc.next++);
        svc.questions[id] = q;
      }
    }
    res.set_content(R"({"id":")" + id + R"("})", "application/json");
  });

  server.Get(R"(/questions/([^/]+)/answer)", [&](const httplib::Request& req, httplib::Response& res) {
    if (!svc.authorized(req, res)) return;
    std::string id = req.matches[1];
    int wait = std::atoi(req.get_param_value("wait").c_str());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::clamp(wait, 0, 25));
    std::unique_lock<std::mutex> lock(svc.mu);
    auto it = svc.questions.find(id);
    if (it == svc.questions.end()) {
      res.status = 404;
      res.set_content(R"({"message":"no such question"})", "application/json");
      return;
    }
    Question& q = it->second;
    q.polls++;
    if (svc.pendingPolls >= 0 && !q.answered) {
      if (q.polls <= svc.pendingPolls || svc.neverAnswer) {
        res.status = 204;
        return;
      }
      q.answered = true;
      q.answerJSON = Service::autoAnswer(q);
      q.answeredAt = monotonicSeconds();
    }
    bool held = false;
    for (;;) {
      if (q.withdrawn) {
        if (held) svc.stats.holding--;
        res.status = 410;
        res.set_content(R"({"message":"question withdrawn"})", "application/json");
        return;
      }
      auto autoAt = q.askedAt + std::chrono::milliseconds(svc.answerAfterMs);
      if (!q.answered && !svc.neverAnswer && svc.pendingPolls < 0 && std::chrono::steady_clock::now() >= autoAt) {
        q.answered = true;
        q.answerJSON = Service::autoAnswer(q);
        q.answeredAt = monotonicSeconds();
      }
      if (q.answered) {
        if (held) svc.stats.holding--;
        svc.stats.answeredAt = q.answeredAt;
        q.delivered = true;
        res.set_content(q.answerJSON, "application/json");
        return;
      }
      if (!held) {
        held = true;
        svc.stats.holding++;
        svc.stats.holds++;
      }
      auto wake = svc.neverAnswer ? until : std::min(until, autoAt);
      if (svc.cv.wait_until(lock, wake) == std::cv_status::timeout && std::chrono::steady_clock::now() >= until) {
        svc.stats.holding--;
        res.status = 204;
        return;
      }
    }
  });

  server.Post(R"(/questions/([^/]+)/answer)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(svc.mu);
    auto it = svc.questions.find(req.matches[1]);
    if (it == svc.questions.end()) {
      res.status = 404;
      return;
    }
    it->second.answered = true;
    it->second.answerJSON = req.body;
    it->second.answeredAt = monotonicSeconds();
    svc.cv.notify_all();
    res.set_content("{}", "application/json");
  });

  server.Delete(R"(/questions/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!svc.authorized(req, res)) return;
    std::lock_guard<std::mutex> lock(svc.mu);
    auto it = svc.questions.find(req.matches[1]);
    if (it == svc.questions.end()) {
      res.status = 404;
      res.set_content(R"({"message":"no such question"})", "application/json");
      return;
    }
    if (it->second.answered) {
      res.status = 409;
      res.set_content(R"({"message":"question already answered"})", "application/json");
      return;
    }
    it->second.withdrawn = true;
    svc.cv.notify_all();
    res.status = 204;
  });

  server.Get("/inbox", [&](const httplib::Request& req, httplib::Response& res) {
    if (!svc.authorized(req, res)) return;
    std::lock_guard<std::mutex> lock(svc.mu);
    std::vector<std::pair<int, const std::string*>> order;
    for (const auto& [id, q] : svc.questions) order.emplace_back(std::atoi(id.c_str() + 1), &id);
    std::sort(order.rbegin(), order.rend());
    std::string out = R"({"questions":[)";
    for (const auto& [n, id] : order) {
      const Question& q = svc.questions[*id];
      qp::JsonWriter w;
      w.beginObject().key("id").string(*id).key("prompt").string(q.prompt).key("tool").string(q.tool);
      w.key("topic").string(q.topic).key("state").string(q.answered ? "answered" : q.withdrawn ? "expired" : "pending");
      w.endObject();
      if (out.back() != '[') out += ',';
      out += w.str();
    }
    res.set_content(out + "]}", "application/json");
  });

  server.Post("/auth/otp/request", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.Post("/auth/otp/verify", [&](const httplib::Request& req, httplib::Response& res) {
    std::string code, email;
    (void)qp::decodeJsonObject(req.body, {{"code", &code}, {"email", &email}});
    if (code != "123456") {
      res.status = 401;
      res.set_content(R"json({"message":"wrong code (the dev service takes 123456)"})json", "application/json");
      return;
    }
    res.set_content(R"({"sessionId":"dev-session"})", "application/json");
  });
  server.Post("/tokens", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Token") != "dev-session") {
      res.status = 401;
      res.set_content(R"({"message":"no session"})", "application/json");
      return;
    }
    res.set_content(R"({"token":")" + (svc.token.empty() ? std::string("dev-token") : svc.token) + R"("})",
                    "application/json");
  });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
