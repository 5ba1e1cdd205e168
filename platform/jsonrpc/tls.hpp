#pragma once
// TLS as every client transport sets it up: the system's trusted roots, a
// verified peer, and the endpoint's host sent as the server name and checked
// against the certificate.
#include <boost/asio/ssl.hpp>

#include <string>

namespace tavrin::jsonrpc {

// Without the system roots every handshake fails verification: the safe side.
inline void VerifyPeers(boost::asio::ssl::context& ctx) {
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
}

// False when OpenSSL refuses the name.
template <class Stream>
bool ExpectServerName(Stream& s, const std::string& host) {
  if (!SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) return false;
  s.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return true;
}

}  // namespace tavrin::jsonrpc
