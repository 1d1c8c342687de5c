// The phone web app's routes: the page at "/" and its files under
// /static/, served from the copies built into the binary, with the
// page's security headers and ETag revalidation.
#pragma once

#include "server/http/router.h"

namespace qp::server {

// Adds GET / and GET /static/{file} to router.
void addWebAppRoutes(Router& router);

// The response for an embedded file at path given the request's
// If-None-Match: 200 with the file, 304 when the ETag matches, 404 when
// there is no such file.
Response webAppResponse(std::string_view path, std::string_view ifNoneMatch);

}  // namespace qp::server
