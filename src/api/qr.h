// QR codes for the release screen (private to the api unit), drawn by
// libqrencode and written as SVG, which the screen shows as a picture.
#pragma once

#include <string>
#include <string_view>

namespace tp::api {

// The QR code of `text` (byte mode, error correction level M) as an SVG
// document: black squares on white with the standard quiet zone of four
// modules, scaled by the viewer. Empty when the text cannot be encoded
// (too long for a QR code).
std::string qrSvg(std::string_view text);

// The same as a data: address ("data:image/svg+xml;base64,...") for an
// <img>; empty when the text cannot be encoded.
std::string qrDataUri(std::string_view text);

}  // namespace tp::api
