// Which network addresses push endpoints may reach: a subscription must not
// make the server send requests inside its own network, so loopback,
// private, link-local and other non-public addresses are refused unless
// the service is told to allow them (tests, private push services).
#pragma once

#include <string>
#include <string_view>

#include <sys/socket.h>

namespace qp::push {

// Whether ip (a numeric IPv4 or IPv6 address) is one that only reaches the
// local machine or a private network: unspecified, loopback, RFC 1918,
// shared (100.64/10), link-local, unique-local, multicast, reserved and
// documentation ranges, IPv4-mapped and NAT64 forms of these. Text that is
// not a numeric address counts as private (refuse what we cannot judge).
bool isPrivateAddress(std::string_view ip);

// The same for a socket address (AF_INET or AF_INET6; others are private).
bool isPrivateAddress(const struct sockaddr* addr);

// The host of an https:// URL without brackets, in lower case ("" when the
// URL has none).
std::string urlHost(std::string_view url);

}  // namespace qp::push
