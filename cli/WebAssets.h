#pragma once

// The station page's files and the chart library, built into the program
// (generated from web/ and the npm package at build time): nothing is
// fetched at run time, by the page or by the report.

#include <cstddef>
#include <string_view>

namespace kx40::cli {

struct WebAsset {
    const char *name; // "index.html", "chart.umd.min.js", ...
    const char *type; // its Content-Type
    const unsigned char *data;
    size_t size;

    std::string_view text() const { return {reinterpret_cast<const char *>(data), size}; }
};

// The asset of that name, or null.
const WebAsset *findWebAsset(std::string_view name);

} // namespace kx40::cli
