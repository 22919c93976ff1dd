/*
 * Matches requests against a list of routes by exact method and path, and decides before any
 * handler runs whether the request is answered at once. Decide works in a fixed order:
 * trailing-slash redirect, OPTIONS preflight, unknown path, then the token check for routes under
 * /api/. Only when all pass does it return the route, which Run then calls, turning exceptions
 * into a 500.
 */
#include "websrv/router.h"

#include "common/log.h"

#include <openssl/crypto.h>

namespace kor::websrv {

void AddCorsHeaders(Reply& reply) {
    reply.SetHeader("Access-Control-Allow-Origin", "*");
    reply.SetHeader("Access-Control-Allow-Credentials", "true");
    reply.SetHeader("Access-Control-Allow-Headers", "Origin, Content-Type, Accept, token");
    reply.SetHeader("Access-Control-Allow-Methods", "POST, GET, PUT");
}

Reply AuthenticationFailed() { return PlainObject(200, {{"status", 1}, {"msg", "Authentication failed"}}); }

bool ConstantTimeEquals(std::string_view given, std::string_view expected) {
    // An empty configured token matches nothing, so every request to an /api/ route is refused.
    // Texts of unequal length return before any byte comparison.
    if (expected.empty() || given.size() != expected.size()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

void Router::Add(Route route) { routes_.push_back(std::move(route)); }

const Route* Router::Find(std::string_view method, std::string_view path) const {
    // Linear scan: when two routes share a method and path, the first one added wins.
    for (const Route& route : routes_)
        if (route.method == method && route.path == path) return &route;
    return nullptr;
}

Router::Decision Router::Decide(Request& request) const {
    const Route* route = Find(request.method, request.path);

    // A path that differs from a route only by a trailing slash is redirected
    // before anything else runs.
    if (!route && request.method != "OPTIONS" && request.path.size() > 1) {
        // For example, a GET to /users/ with a /users route and query a=1 gets a 301 to
        // /users?a=1. Other methods get 307, which keeps the method and body. The redirect carries
        // no CORS headers.
        std::string other = request.path.back() == '/' ? request.path.substr(0, request.path.size() - 1)
                                                       : request.path + "/";
        if (Find(request.method, other)) {
            Reply redirect{request.method == "GET" ? 301 : 307, {}, {}};
            redirect.SetHeader("Location", request.query.empty() ? other : other + "?" + request.query);
            return {std::move(redirect), nullptr};
        }
    }

    Reply early;
    AddCorsHeaders(early);
    if (request.method == "OPTIONS") {
        early.status = 204;
        return {std::move(early), nullptr};
    }
    if (!route) {
        early.status = 404;
        early.SetHeader("Content-Type", "text/plain");
        early.body = "404 page not found";
        return {std::move(early), nullptr};
    }
    if (route->path.starts_with("/api/")) {
        // A missing token header counts as empty and fails. A successful check marks the request
        // with alias admin for the handler.
        if (!ConstantTimeEquals(request.Header("token").value_or(""), apiToken_)) {
            Reply refused = AuthenticationFailed();
            AddCorsHeaders(refused);
            return {std::move(refused), nullptr};
        }
        request.context["alias"] = "admin";
    }
    return {std::nullopt, route};
}

Reply Router::Run(const Route& route, Request& request) {
    Reply reply;
    // Any exception from a handler is logged with method and path and becomes a bare 500, and CORS
    // headers are added to that reply too.
    try {
        reply = route.handler(request);
    } catch (const std::exception& e) {
        log::Named("websrv")->error("panic recovered: {} {}: {}", request.method, request.path, e.what());
        reply = Reply{500, {}, {}};
    } catch (...) {
        log::Named("websrv")->error("panic recovered: {} {}", request.method, request.path);
        reply = Reply{500, {}, {}};
    }
    AddCorsHeaders(reply);
    return reply;
}

}  // namespace kor::websrv
