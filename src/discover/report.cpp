/*
 * Turns the machines a search found into two texts: compact JSON for the portal and a padded table
 * for the console. The table takes two steps: discoveryTable writes tab-separated lines from
 * scrubbed cells, then alignColumns measures and pads them. No state outlives a call.
 */
#include "discover/report.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_writer.h"

namespace tp {

namespace {

// Characters of UTF-8 text (continuation bytes not counted).
size_t widthOf(std::string_view s) {
  // "é" is the bytes C3 A9: C3 counts, A9 is a continuation byte and does not, so the width is 1.
  return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The pieces are views into s, which must outlive them. Empty pieces are kept: "a\n" split at '\n'
// gives "a" and "", and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A cell may not break the table: its tabs and line ends become spaces.
std::string cell(std::string_view s) {
  std::string out(s);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return out;
}

}  // namespace

std::string encodeDiscoveryReport(Time at, std::string_view phase, const std::vector<DiscoveredPrinter>& printers) {
  JsonWriter w;
  w.beginObject().field("scanned_at", formatTimeSeconds(at)).field("phase", phase).key("printers").beginArray();
  for (const DiscoveredPrinter& p : printers) {
    w.beginObject()
        .field("ip", p.ip)
        .field("uri", p.uri)
        .field("name", p.name)
        .field("make", p.make)
        .field("model", p.model)
        .field("location", p.location)
        .field("serial", p.serial)
        .field("colour", p.colour)
        .field("duplex", p.duplex)
        .field("formats", p.formats, true)
        .field("ipp", p.ipp)
        .field("port9100", p.port9100)
        .field("snmp", p.snmp)
        .field("source", p.source)
        .key("windows_queue");
    // The key is already written, so both branches must write exactly one value.
    if (p.windowsQueue) w.string(*p.windowsQueue);
    else w.null();
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

std::string alignColumns(std::string_view tabbed) {
  std::vector<std::vector<std::string_view>> rows;
  for (std::string_view line : split(tabbed, '\n')) rows.push_back(split(line, '\t'));
  // The '\n' that ends the last line leaves one empty piece behind it; dropping it avoids an extra
  // blank line. Blank lines further up stay.
  if (!rows.empty() && rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  std::vector<size_t> widths;
  for (const auto& r : rows) {
    // A line's last cell is not measured, so a long one does not widen its column for other lines.
    for (size_t i = 0; i + 1 < r.size(); i++) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], widthOf(r[i]));
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); i++) {
      out += r[i];
      // The same bound as in the measuring pass, so widths[i] exists and is no smaller than this
      // cell. In a column 8 wide, "IP" gets 8 - 2 + 2 = 8 spaces.
      if (i + 1 < r.size()) out.append(widths[i] - widthOf(r[i]) + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string discoveryTable(const std::vector<DiscoveredPrinter>& printers) {
  std::string tabbed = "IP\tMAKE\tMODEL\tCOLOUR\t2-SIDED\tADDRESS\tSOURCE\tQUEUE ON THIS COMPUTER\n";
  for (const DiscoveredPrinter& p : printers) {
    tabbed += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", cell(p.ip), cell(p.make.empty() ? "?" : p.make),
                          cell(p.model.empty() ? p.name : p.model), p.colour ? "yes" : "no", p.duplex ? "yes" : "no",
                          cell(p.uri), cell(p.source), cell(p.windowsQueue.value_or("")));
  }
  return alignColumns(tabbed);
}

}  // namespace tp
