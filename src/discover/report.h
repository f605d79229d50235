// The report of one search as the portal takes it, and the console table
// of the discover command.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "discover/printer.h"

namespace tp {

// {"scanned_at": <at, whole seconds, UTC>, "phase": phase, "printers": [...]}
// compact, each printer's keys in the order of DiscoveredPrinter; empty
// lists are [], a missing windows_queue is null.
std::string encodeDiscoveryReport(Time at, std::string_view phase, const std::vector<DiscoveredPrinter>& printers);

// The discover command's table: a header line and one line per machine,
// columns padded with spaces, at least two between them.
std::string discoveryTable(const std::vector<DiscoveredPrinter>& printers);

// Lines of tab-separated cells laid out in columns: each cell padded to its
// column's widest cell (in characters) plus two spaces; the last cell of a
// line is not padded. Cells are separated by '\t', lines end with '\n'.
std::string alignColumns(std::string_view tabbed);

}  // namespace tp
