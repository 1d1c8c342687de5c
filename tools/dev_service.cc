// A local stand-in for the quillpost service, for demos and benchmarks:
// it speaks the same protocol over HTTP on 127.0.0.1, keeps questions in
// memory and answers them itself after a delay, or when told to.
//
//   quillpost-dev-service [--port N] [--token T] [--answer-after MS] [--never-answer]
//
// It prints "listening on http://127.0.0.1:PORT" once ready. Besides the
// service's own paths it offers POST /questions/<id>/answer (body: the
// answer JSON) so a script can answer a held poll by hand.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/json.h"

namespace {

struct Question {
  std::vector<std::string> options;
  bool answered = false;
  std::string answerJSON;
  std::chrono::steady_clock::time_point askedAt;
};

struct Service {
  std::string token;
  long answerAfterMs = 3000;
  bool neverAnswer = false;
  std::mutex mu;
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

}  // namespace

int main(int argc, char** argv) {
  Service svc;
  svc.token = flagString(argc, argv, "--token");
  svc.answerAfterMs = flagInt(argc, argv, "--answer-after", 3000);
  svc.neverAnswer = flagSet(argc, argv, "--never-answer");
  int port = flagInt(argc, argv, "--port", 0);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };

  server.Post("/notifications", [&](const httplib::Request& req, httplib::Response& res) {
    if (!svc.authorized(req, res)) return;
    res.set_content("{\"id\":\"n" + std::to_string(svc.next++) + "\",\"delivered\":1}", "application/json");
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
    q.askedAt = std::chrono::steady_clock::now();
    std::string id = "q" + std::to_string(svc.next++);
    {
      std::lock_guard<std::mutex> lock(svc.mu);
      svc.questions[id] = q;
    }
    res.set_content("{\"id\":\"" + id + "\"}", "application/json");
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
    for (;;) {
      Question& q = svc.questions[id];
      auto autoAt = q.askedAt + std::chrono::milliseconds(svc.answerAfterMs);
      if (!q.answered && !svc.neverAnswer && std::chrono::steady_clock::now() >= autoAt) {
        q.answered = true;
        q.answerJSON = Service::autoAnswer(q);
      }
      if (q.answered) {
        res.set_content(q.answerJSON, "application/json");
        return;
      }
      auto wake = svc.neverAnswer ? until : std::min(until, autoAt);
      if (svc.cv.wait_until(lock, wake) == std::cv_status::timeout && std::chrono::steady_clock::now() >= until) {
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
    svc.cv.notify_all();
    res.set_content("{}", "application/json");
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
    res.set_content("{\"token\":\"" + (svc.token.empty() ? std::string("dev-token") : svc.token) + "\"}",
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
