/*
 * Pins the exact text of the two outputs made from DiscoveredPrinter records: the JSON report and
 * the aligned table. Each test builds a sparse record and a fuller one by hand and compares whole
 * strings, so key order, defaults, escaping and padding all count. Nothing is probed; the records
 * go straight into encodeDiscoveryReport and discoveryTable.
 */
#include <gtest/gtest.h>

// Records are written with designated initializers; the fields left out
// are meant to keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "discover/report.h"

namespace tp {
namespace {

TEST(DiscoveryReport, KeysInOrderEmptyListsAndNulls) {
  // The fraction is cut, not rounded: 10:00:00.75 must come out as 10:00:00Z, where rounding would
  // give second 01.
  Time at = *parseTime("2026-12-15T10:00:00.75Z");
  EXPECT_EQ(encodeDiscoveryReport(at, "installed", {}),
            R"({"scanned_at":"2026-12-15T10:00:00Z","phase":"installed","printers":[]})");
  DiscoveredPrinter net{.ip = "10.0.0.5", .uri = "socket://10.0.0.5:9100", .name = "10.0.0.5", .port9100 = true,
                        .source = "network"};
  DiscoveredPrinter both{.ip = "10.0.0.6", .uri = "ipp://10.0.0.6/ipp/print", .name = "A<B", .make = "HP",
                         .model = "M607", .location = "Hall", .serial = "S1", .colour = true, .duplex = true,
                         .formats = {"application/pdf"}, .ipp = true, .snmp = true, .source = "both",
                         .windowsQueue = "Office"};
  EXPECT_EQ(encodeDiscoveryReport(at, "full", {net, both}),
            R"({"scanned_at":"2026-12-15T10:00:00Z","phase":"full","printers":[)"
            R"({"ip":"10.0.0.5","uri":"socket://10.0.0.5:9100","name":"10.0.0.5","make":"","model":"","location":"",)"
            R"("serial":"","colour":false,"duplex":false,"formats":[],"ipp":false,"port9100":true,"snmp":false,)"
            R"("source":"network","windows_queue":null},)"
            R"({"ip":"10.0.0.6","uri":"ipp://10.0.0.6/ipp/print","name":"A\u003cB","make":"HP","model":"M607",)"
            R"("location":"Hall","serial":"S1","colour":true,"duplex":true,"formats":["application/pdf"],"ipp":true,)"
            R"("port9100":false,"snmp":true,"source":"both","windows_queue":"Office"}]})");
}

TEST(DiscoveryTable, ColumnsAlignedWithPlaceholders) {
  DiscoveredPrinter raw{.ip = "10.0.0.5", .uri = "socket://10.0.0.5:9100", .name = "10.0.0.5", .port9100 = true,
                        .source = "network"};
  // The tab in the model must become a space, or it would break the alignment.
  DiscoveredPrinter q{.ip = "10.0.0.16", .uri = "ipp://10.0.0.16/ipp/print", .name = "Büro", .make = "Kyocera",
                      .model = "TASKalfa\t3253ci", .colour = true, .source = "both", .windowsQueue = "Büro"};
  EXPECT_EQ(discoveryTable({raw, q}),
            "IP         MAKE     MODEL            COLOUR  2-SIDED  ADDRESS                    SOURCE   QUEUE ON THIS COMPUTER\n"
            "10.0.0.5   ?        10.0.0.5         no      no       socket://10.0.0.5:9100     network  \n"
            "10.0.0.16  Kyocera  TASKalfa 3253ci  yes     no       ipp://10.0.0.16/ipp/print  both     Büro\n");
}

}  // namespace
}  // namespace tp
