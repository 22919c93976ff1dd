// The route table and the steps every request passes before its handler:
// the trailing-slash redirect, CORS, and the access-token check of "/api".
#pragma once

#include "websrv/http.h"

#include <string>
#include <vector>

namespace kor::websrv {

struct Route {
    std::string method;
    std::string path;
    Handler handler;
    bool blocking = true;  // runs on the worker pool, off the I/O threads
    bool multipart = false;  // its body is a multipart form, read as a stream into Request::form
};

class Router {
public:
    explicit Router(std::string apiToken) : apiToken_(std::move(apiToken)) {}

    void Add(Route route);

    // What the request gets before any handler runs: either a reply at once
    // (redirect, OPTIONS, unknown path, refused token) or the route to run.
    struct Decision {
        std::optional<Reply> reply;
        const Route* route = nullptr;
    };
    Decision Decide(Request& request) const;

    // Runs the route's handler; an exception becomes a 500 with an empty body.
    static Reply Run(const Route& route, Request& request);

private:
    const Route* Find(std::string_view method, std::string_view path) const;

    std::string apiToken_;
    std::vector<Route> routes_;
};

// The four CORS headers every reply (but a redirect) carries.
void AddCorsHeaders(Reply& reply);
// {"msg": "Authentication failed", "status": 1} with HTTP 200.
Reply AuthenticationFailed();
// Compares in time independent of where the texts differ; an empty expected token matches nothing.
bool ConstantTimeEquals(std::string_view given, std::string_view expected);

}  // namespace kor::websrv
