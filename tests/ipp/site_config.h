// The configuration most IPP tests run on: a hold queue, a queue written
// with letters outside ASCII and a space, a direct queue on a colour
// printer, and a queue whose printer is a mono printer.
#pragma once

namespace tp::test {

inline constexpr const char* kSiteJson = R"({
  "site": "Head office",
  "tls_listen": "off",
  "printers": [
    {"id": "mono", "name": "Mono laser", "uri": "ipp://127.0.0.1:9/ipp/print",
     "formats": ["application/pdf"], "colour": false},
    {"id": "colour", "name": "Colour copier", "uri": "ipp://127.0.0.1:9/ipp/print",
     "formats": ["application/pdf", "image/urf", "image/pwg-raster"], "colour": true}
  ],
  "queues": [
    {"name": "office", "mode": "hold"},
    {"name": "B\u00fcro 2", "mode": "hold", "printer": "mono"},
    {"name": "direct", "mode": "direct", "printer": "colour"},
    {"name": "raster", "mode": "hold", "printer": "colour"}
  ]
})";

}  // namespace tp::test
