#pragma once
// The port written in an endpoint URL, read from the URL's own text: the URL
// parser accepts "host:80a" as port 80, and resolvers take numbers past 65535
// modulo 65536.
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::jsonrpc {

struct EndpointPort {
  bool valid = true;              // false: written but not a number from 1 to 65535
  std::optional<uint16_t> port;   // none: not written, or written empty (the scheme's default)
};

EndpointPort ReadEndpointPort(std::string_view url);

// The port to dial: the one written, else the scheme's default.
std::string EndpointPortText(const EndpointPort& p, bool tls);
// The host to resolve and to name in TLS: an IPv6 address without brackets.
std::string EndpointHost(boost::urls::url_view u);
// The request target: the path ("/" when empty) and the query.
std::string EndpointTarget(boost::urls::url_view u);

}  // namespace tavrin::jsonrpc
