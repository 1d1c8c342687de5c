#include "server/push/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "server/push/vapid.h"

namespace qp::push {
namespace {

bool privateV4(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8)      // "this" network
         || in(0x0A000000, 8)   // 10/8
         || in(0x64400000, 10)  // 100.64/10 shared (carrier-grade NAT)
         || in(0x7F000000, 8)   // loopback
         || in(0xA9FE0000, 16)  // link-local
         || in(0xAC100000, 12)  // 172.16/12
         || in(0xC0000000, 24)  // IETF protocol assignments
         || in(0xC0000200, 24)  // TEST-NET-1
         || in(0xC0A80000, 16)  // 192.168/16
         || in(0xC6120000, 15)  // benchmarking
         || in(0xC6336400, 24)  // TEST-NET-2
         || in(0xCB007100, 24)  // TEST-NET-3
         || in(0xE0000000, 4)   // multicast
         || in(0xF0000000, 4);  // reserved, broadcast
}

bool privateV6(const unsigned char* b) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const unsigned char kNat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  static const unsigned char kZero[12] = {};
  auto v4 = [b] { return uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15]; };
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) return privateV4(v4());
  if (std::memcmp(b, kZero, 12) == 0) return true;  // ::, ::1 and the old IPv4-compatible form
  if ((b[0] & 0xFE) == 0xFC) return true;           // fc00::/7 unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // fec0::/10 old site-local
  if (b[0] == 0xFF) return true;                            // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true;  // documentation
  return false;
}

}  // namespace

bool isPrivateAddress(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return privateV4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return privateV6(v6.s6_addr);
  return true;
}

bool isPrivateAddress(const struct sockaddr* addr) {
  if (addr == nullptr) return true;
  if (addr->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    return privateV4(ntohl(in.sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    return privateV6(in6.sin6_addr.s6_addr);
  }
  return true;
}

std::string urlHost(std::string_view url) {
  auto origin = httpsOrigin(url);
  if (!origin.ok()) return "";
  std::string host = origin.value().substr(std::string_view("https://").size());
  if (!host.empty() && host[0] == '[') return host.substr(1, host.find(']') - 1);
  return host.substr(0, host.find(':'));
}

}  // namespace qp::push
