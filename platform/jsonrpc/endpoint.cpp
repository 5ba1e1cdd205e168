/*
 * Takes the port from an endpoint URL's raw text, and the host and request target from its parsed
 * view.
 */
#include "platform/jsonrpc/endpoint.hpp"

namespace tavrin::jsonrpc {

EndpointPort ReadEndpointPort(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  // Cut before the searches below, so that an '@' or ':' in the path or query is not taken for
  // userinfo or a port.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  size_t hostEnd = 0;
  // The colons inside an IPv6 literal do not start a port: for "[::1]:80" the rest is ":80".
  if (!authority.empty() && authority.front() == '[') {
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return {};
    hostEnd++;
  } else {
    hostEnd = authority.find(':');
    if (hostEnd == std::string_view::npos) return {};
  }
  std::string_view rest = authority.substr(hostEnd);
  if (rest.empty()) return {};
  if (rest.front() != ':') return {false, {}};
  rest.remove_prefix(1);
  if (rest.empty()) return {};
  uint32_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return {false, {}};
    n = n * 10 + uint32_t(c - '0');
    // Checked after each digit, so n never exceeds 655359 and cannot wrap, however long the digits
    // run.
    if (n > 65535) return {false, {}};
  }
  if (n == 0) return {false, {}};
  return {true, uint16_t(n)};
}

std::string EndpointPortText(const EndpointPort& p, bool tls) {
  return p.port ? std::to_string(*p.port) : std::string(tls ? "443" : "80");
}

std::string EndpointHost(boost::urls::url_view u) {
  if (u.host_type() == boost::urls::host_type::ipv6) return u.host_ipv6_address().to_string();
  return std::string(u.host_address());
}

std::string EndpointTarget(boost::urls::url_view u) {
  std::string target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  // Also true for a bare "?", which therefore stays in the target.
  if (u.has_query()) {
    target += '?';
    target += u.encoded_query();
  }
  return target;
}

}  // namespace tavrin::jsonrpc
