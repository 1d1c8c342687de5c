// The key under which a client is rate limited and bounded, from its
// address.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

namespace qp {

// An IPv4 address as it is (also one written as IPv6, ::ffff:a.b.c.d), an
// IPv6 address as its /64 ("2001:db8:1:2::/64"), since one host commonly
// holds a whole /64. Text that is no address is its own key.
std::string clientKey(std::string_view address);
// The same for an address already parsed (a connection's peer).
std::string clientKey(const boost::asio::ip::address& address);

}  // namespace qp
