/*
 * Tests the request router. Decide either returns an immediate reply (preflight, 404, slash
 * redirect or failed token) or picks a route. Router::Run then runs that route on the same request
 * and wraps its result or exception. Requests are built by hand, and the token travels only in a
 * "Token" header.
 */
#include "websrv/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kor::websrv {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// /socket passes false as the fourth field, and AcceptedTokenActsAsAdmin shows that route is
// reached without any token. The echo route returns the request's alias.
Router MakeRouter() {
    Router router(kToken);
    router.Add({"GET", "/api/echo", [](Request& r) { return Succeed(boost::json::string(r.Alias())); }});
    router.Add({"POST", "/api/post", [](Request&) { return Succeed(); }});
    router.Add({"GET", "/api/throws", [](Request&) -> Reply { throw std::runtime_error("boom"); }});
    router.Add({"GET", "/socket", [](Request&) { return Succeed(); }, false});
    return router;
}

Request Make(std::string method, std::string path, std::string token = "", std::string query = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    // An empty token adds no header at all, which is not the same as sending an empty one.
    if (!token.empty()) r.headers.emplace_back("Token", token);
    return r;
}

TEST(Router, ImmediateReplies) {
    const Router router = MakeRouter();
    // OPTIONS gets 204 with CORS headers whether or not a route exists, and a wrong method counts
    // as an unknown path. A trailing slash redirects without CORS headers: 301 for GET, and 307
    // for POST with the query kept. A failed token still answers 200 with a JSON status of 1. The
    // match is exact, so upper case, a query-only token and one extra character are all refused.
    struct Case {
        const char* name;
        Request request;
        int status;
        const char* location;  // "" when none
        const char* body;
        bool cors;
    } cases[] = {
        {"options on a route", Make("OPTIONS", "/api/echo"), 204, "", "", true},
        {"options on no route", Make("OPTIONS", "/nowhere", kToken), 204, "", "", true},
        {"unknown path", Make("GET", "/nowhere"), 404, "", "404 page not found", true},
        {"wrong method is unknown", Make("PUT", "/api/echo", kToken), 404, "", "404 page not found", true},
        {"trailing slash GET", Make("GET", "/api/echo/"), 301, "/api/echo", "", false},
        {"trailing slash POST keeps query", Make("POST", "/api/post/", "", "a=1"), 307, "/api/post?a=1", "", false},
        {"missing slash", Make("GET", "/socket/"), 301, "/socket", "", false},
        {"no token", Make("GET", "/api/echo"), 200, "", R"({"msg":"Authentication failed","status":1})", true},
        {"upper-case token", Make("GET", "/api/echo", "0123456789ABCDEF0123456789ABCDEF"), 200, "",
         R"({"msg":"Authentication failed","status":1})", true},
        {"token in query only", Make("GET", "/api/echo", "", std::string("token=") + kToken), 200, "",
         R"({"msg":"Authentication failed","status":1})", true},
        {"longer token", Make("GET", "/api/echo", std::string(kToken) + "0"), 200, "",
         R"({"msg":"Authentication failed","status":1})", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decision = router.Decide(c.request);
        ASSERT_TRUE(decision.reply.has_value());
        const Reply& reply = *decision.reply;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Returns the first header with this name, or "" when there is none, so absent headers
        // compare equal to "".
        auto header = [&](std::string_view name) {
            for (const auto& [k, v] : reply.headers)
                if (k == name) return v;
            return std::string();
        };
        EXPECT_EQ(header("Location"), c.location);
        EXPECT_EQ(header("Access-Control-Allow-Origin"), c.cors ? "*" : "");
        EXPECT_EQ(header("Access-Control-Allow-Headers"), c.cors ? "Origin, Content-Type, Accept, token" : "");
    }
}

TEST(Router, AcceptedTokenActsAsAdmin) {
    const Router router = MakeRouter();
    Request request = Make("GET", "/api/echo", kToken);
    auto decision = router.Decide(request);
    ASSERT_FALSE(decision.reply.has_value());
    ASSERT_NE(decision.route, nullptr);
    // Run is static and is given the route that Decide chose, together with the same request.
    // Decide set the alias to "admin" when it accepted the token.
    const Reply reply = Router::Run(*decision.route, request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":0,"msg":"","data":"admin"})");
    // The JSON content type is the first header in the reply.
    EXPECT_EQ(reply.headers.front().second, "application/json; charset=utf-8");

    Request socket = Make("GET", "/socket");
    decision = router.Decide(socket);
    ASSERT_NE(decision.route, nullptr) << "/socket is outside the token check";
    // Without a token check, Decide leaves the alias empty.
    EXPECT_EQ(socket.Alias(), "");
}

TEST(Router, FailingHandlerGives500WithCors) {
    const Router router = MakeRouter();
    Request request = Make("GET", "/api/throws", kToken);
    auto decision = router.Decide(request);
    ASSERT_NE(decision.route, nullptr);
    const Reply reply = Router::Run(*decision.route, request);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    // Only the number of headers is checked, not their names.
    EXPECT_EQ(reply.headers.size(), 4u);
}

TEST(Router, EmptyConfiguredTokenRefusesEverything) {
    // With an empty configured token, both a request with no token header and one sending "x" are
    // refused. An empty token does not match an empty token.
    Router router("");
    router.Add({"GET", "/api/echo", [](Request&) { return Succeed(); }});
    for (const char* token : {"", "x"}) {
        Request request = Make("GET", "/api/echo", token);
        auto decision = router.Decide(request);
        ASSERT_TRUE(decision.reply.has_value());
        EXPECT_EQ(decision.reply->body, R"({"msg":"Authentication failed","status":1})");
    }
}

TEST(Request, QueryTakesTheFirstDecodedValue) {
    Request request;
    // Both "%20" and "+" decode to a space, and the first of two "id" values wins. "empty=" is
    // present with an empty value, which differs from a missing key.
    request.query = "id=a%20b&id=second&name=x+y&empty=";
    EXPECT_EQ(request.Query("id"), "a b");
    EXPECT_EQ(request.Query("name"), "x y");
    EXPECT_EQ(request.Query("empty"), "");
    EXPECT_FALSE(request.Query("missing").has_value());
}

}  // namespace
}  // namespace kor::websrv
