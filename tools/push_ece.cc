// Web Push payload encryption from the command line, so that an
// independent implementation can check ours in both directions:
//
//   push_ece encrypt P256DH AUTH    stdin payload -> stdout message (base64url)
//   push_ece decrypt PRIVATE AUTH   stdin message (base64url) -> stdout payload
//
// Keys are base64url: the receiver's 65-byte point, its 32-byte private
// scalar, the 16-byte auth secret. Exit 1 on any failure, 2 on bad usage.
#include <iostream>
#include <iterator>
#include <string>

#include "base/base64.h"
#include "server/push/ece.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: push_ece encrypt P256DH AUTH | decrypt PRIVATE AUTH\n";
    return 2;
  }
  std::string mode = argv[1];
  auto key = qp::base64UrlDecode(argv[2]);
  auto auth = qp::base64UrlDecode(argv[3]);
  if (!key || !auth) {
    std::cerr << "push_ece: keys must be base64url\n";
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (mode == "encrypt") {
    auto msg = qp::push::encryptPushPayload(input, {*key, *auth});
    if (!msg.ok()) {
      std::cerr << "push_ece: " << msg.err().message() << "\n";
      return 1;
    }
    std::cout << qp::base64UrlEncode(msg.value()) << "\n";
    return 0;
  }
  if (mode == "decrypt") {
    auto priv = qp::push::P256Key::fromPrivateBytes(*key);
    while (!input.empty() && (input.back() == '\n' || input.back() == '\r')) input.pop_back();
    auto msg = qp::base64UrlDecode(input);
    if (!priv.ok() || !msg) {
      std::cerr << "push_ece: bad key or message\n";
      return 1;
    }
    auto plain = qp::push::decryptPushPayload(*msg, priv.value(), *auth);
    if (!plain.ok()) {
      std::cerr << "push_ece: " << plain.err().message() << "\n";
      return 1;
    }
    std::cout << plain.value();
    return 0;
  }
  std::cerr << "push_ece: unknown mode " << mode << "\n";
  return 2;
}
