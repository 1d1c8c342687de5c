// Questions: the program posts one and holds a poll for its answer; the
// phone answers or withdraws it. GET and POST of /questions/{id}/answer
// live here side by side.
#pragma once

#include "server/api/context.h"

namespace qp::server {

class QuestionsApi {
 public:
  explicit QuestionsApi(const ApiContext& ctx) : ctx_(ctx) {}
  // POST /questions, GET and POST /questions/{id}/answer,
  // DELETE /questions/{id}.
  void addRoutes(Router& router);

 private:
  asio::awaitable<Response> postQuestion(Request& req, Exchange& ex);
  asio::awaitable<Response> pollAnswer(Request& req, Exchange& ex);
  asio::awaitable<Response> postAnswer(Request& req, Exchange& ex);
  asio::awaitable<Response> deleteQuestion(Request& req, Exchange& ex);

  const ApiContext& ctx_;
};

}  // namespace qp::server
