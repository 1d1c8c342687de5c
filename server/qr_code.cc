#include "server/qr_code.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.h"

namespace qp::server {

Result<QrCode> makeQrCode(std::string_view text) {
  errno = 0;
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      QRcode_free);
  if (!code) {
    if (errno == ERANGE) return newError("QR code: the text is too long");
    return newError(std::string("QR code: ") + std::strerror(errno != 0 ? errno : EINVAL));
  }
  QrCode qr;
  qr.size = code->width;
  qr.dark.resize(static_cast<size_t>(qr.size) * qr.size);
  // libqrencode marks a dark module with the lowest bit of its byte.
  for (size_t i = 0; i < qr.dark.size(); ++i) qr.dark[i] = (code->data[i] & 1) != 0;
  return qr;
}

std::string qrModules(const QrCode& qr) {
  std::string out;
  out.reserve(qr.dark.size());
  for (bool d : qr.dark) out.push_back(d ? '1' : '0');
  return out;
}

std::string qrTerminalText(const QrCode& qr) {
  constexpr int kQuiet = 4;
  const int side = qr.size + 2 * kQuiet;
  auto dark = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    return x >= 0 && y >= 0 && x < qr.size && y < qr.size && qr.at(x, y);
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    out += "\x1b[30;47m";
    for (int x = 0; x < side; ++x) {
      bool top = dark(x, y);
      bool bottom = dark(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace qp::server
