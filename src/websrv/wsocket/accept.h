// Hands an HTTPS connection whose request passed the checks of "/socket"
// over to the WebSocket channel. Only the web server includes this.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace kor::websrv::wsocket {

void AcceptClient(boost::beast::ssl_stream<boost::beast::tcp_stream>&& stream,
                  boost::beast::http::request<boost::beast::http::string_body>&& request);

}  // namespace kor::websrv::wsocket
