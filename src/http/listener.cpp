// Opening a listening socket for an address text: shared by the HTTP
// servers and the scan receiver.
#include <netdb.h>

#include <charconv>

#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "http/address.h"
#include "http/asio_server.h"

namespace tp::http::detail {

namespace {

Result<uint16_t> parsePort(const std::string& listen, const std::string& port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size()) {
    if (v > 65535) return Error(fmt::format("listen tcp {}: invalid port", listen), ErrorKind::Invalid);
    return static_cast<uint16_t>(v);
  }
  // A service name ("http") as /etc/services knows it.
  struct servent se{};
  struct servent* found = nullptr;
  char buf[1024];
  if (!port.empty() && getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) == 0 && found) {
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return Error(fmt::format("listen tcp {}: unknown port", listen), ErrorKind::Invalid);
}

// The addresses to try, best first.
Result<std::vector<Tcp::endpoint>> listenEndpoints(asio::io_context& ioc, const std::string& listen) {
  auto hp = splitHostPort(listen);
  if (!hp) return hp.error().wrapAs(fmt::format("listen tcp {}: {}", listen, hp.error().message()));
  auto port = parsePort(listen, hp->second);
  if (!port) return port.error();
  const std::string& host = hp->first;
  if (host.empty()) {
    // Every address: one dual-stack IPv6 socket, IPv4 alone where IPv6 is off.
    return std::vector<Tcp::endpoint>{{Tcp::v6(), *port}, {Tcp::v4(), *port}};
  }
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<Tcp::endpoint>{{literal, *port}};
  Tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(*port), Tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Error(fmt::format("listen tcp {}: lookup {}: {}", listen, host, ec ? ec.message() : "no address"),
                 ErrorKind::NotFound);
  }
  // Like the usual servers, a name binds one of its addresses, IPv4 first.
  std::vector<Tcp::endpoint> v4, v6;
  for (const auto& r : results) (r.endpoint().address().is_v4() ? v4 : v6).push_back(r.endpoint());
  if (!v4.empty()) return std::vector<Tcp::endpoint>{v4.front()};
  return std::vector<Tcp::endpoint>{v6.front()};
}

}  // namespace

Result<Listening> openListener(asio::io_context& ioc, const asio::any_io_executor& ex, const std::string& listen) {
  auto eps = listenEndpoints(ioc, listen);
  if (!eps) return eps.error();
  for (const auto& ep : *eps) {
    Tcp::acceptor acc(ex);
    boost::system::error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec == asio::error::address_family_not_supported && eps->size() > 1) continue;
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
    std::string step = "bind";
    if (!ec) acc.bind(ep, ec);
    if (!ec) {
      step = "listen";
      acc.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      return Error::fromErrno(ec.value()).wrapAs(fmt::format("listen tcp {}: {}: {}", listen, step, ec.message()));
    }
    auto local = acc.local_endpoint(ec);
    std::string address = local.address().is_v6() && local.address().is_unspecified()
                              ? fmt::format("[::]:{}", local.port())
                              : endpointText(local);
    return Listening{std::move(acc), std::move(address), local.port()};
  }
  return Error(fmt::format("listen tcp {}: no usable address", listen));
}

}  // namespace tp::http::detail
