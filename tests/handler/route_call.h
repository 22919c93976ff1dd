// Runs console route handlers in this process. Over HTTPS every caller acts
// as the administrator (the API token makes it so), so what other users may
// do is checked here, with the alias set as the access check would set it.
#pragma once

#include "websrv/router.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kor::handler {

// `target` is the path with an optional query; an empty alias is no user.
inline websrv::Reply CallRoute(const std::vector<websrv::Route>& routes, const std::string& method,
                               const std::string& target, const std::string& alias, const std::string& body = "",
                               websrv::MultipartForm form = {}) {
    const auto question = target.find('?');
    websrv::Request request{.method = method,
                            .path = target.substr(0, question),
                            .query = question == std::string::npos ? "" : target.substr(question + 1),
                            .body = body};
    if (!alias.empty()) request.context["alias"] = alias;
    request.form = std::move(form);
    for (const auto& route : routes)
        if (route.method == method && route.path == request.path) return route.handler(request);
    ADD_FAILURE() << "no route " << method << " " << request.path;
    return {};
}

// The reply's JSON body, or its text when it is not JSON.
inline boost::json::value ReplyJson(const websrv::Reply& reply) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(reply.body, ec);
    return ec ? boost::json::value(reply.body) : parsed;
}

}  // namespace kor::handler
