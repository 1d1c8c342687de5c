#include "base/http.h"

namespace qp {

struct HttpClient::Impl {};
void httpGlobalInit() {}
HttpClient::HttpClient(std::function<std::string(const std::string&)>) : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;
Result<HttpResponse> HttpClient::send(Context&, const HttpRequest&) { return newError("not built yet"); }

}  // namespace qp
