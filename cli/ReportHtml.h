#pragma once

// `kx40 report --format html`: the summary and the failures as one HTML
// file, with its charts, styles and the chart library inside, so it opens
// anywhere with no network.

#include "Report.h"

#include <string>
#include <vector>

namespace kx40::cli {

std::string reportHtml(const std::vector<StationRecord> &records);

// Text safe inside HTML elements and attribute values.
std::string htmlEscape(const std::string &text);

} // namespace kx40::cli
