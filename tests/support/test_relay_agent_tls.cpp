// The test relay's agent endpoint over TLS (wss), with the test CA's server
// certificate.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/test_relay_session.h"

using namespace test_relay;

void TestRelay::Impl::serve_tls_agent(tcp::socket socket) {
  auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), tls);
  auto self = shared_from_this();
  stream->async_handshake(asio::ssl::stream_base::server, [self, stream](beast::error_code failed) {
    if (!failed) read_handshake(self, stream);
  });
}
