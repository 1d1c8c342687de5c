// QR codes of sign-in links, made by libqrencode: the modules for the web
// app to draw, and text for a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qp::server {

// A QR code's modules, row by row, without the quiet zone.
struct QrCode {
  int size = 0;            // modules per side
  std::vector<bool> dark;  // size * size

  bool at(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};

// Encodes text as bytes with medium error correction. Fails when the text
// is too long for any QR code, or libqrencode fails (errno's reason).
Result<QrCode> makeQrCode(std::string_view text);

// The modules as one string of '1' (dark) and '0', row by row: what the
// web app draws.
std::string qrModules(const QrCode& qr);

// The code for a terminal: black on white by ANSI colours, two module rows
// to a line with half blocks, and a quiet zone of 4 modules.
std::string qrTerminalText(const QrCode& qr);

}  // namespace qp::server
