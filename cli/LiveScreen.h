#pragma once

// The live rows on a terminal, for `update` and `station` alike: a head, one
// row per unit, and an event area below them, redrawn in place.  Every line
// is cut to the terminal's width and the whole to its height, so a redraw
// never scrolls.

#include "CliInternal.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kx40::cli {

struct UnitRun;

// What one row shows.
struct Row {
    std::string slot; // a station with slots: the slot's number; empty: no column
    std::string serial;
    int percent = -1; // -1: no bar
    std::string step = "-";
    std::string result = "-";
    std::string time;
    std::string message;
};

// A unit's row from its run.
Row rowOf(const UnitRun &run);

// The column heads and a row, as the live view and the summaries print them;
// with a SLOT column first for a station with slots.
std::string rowHeader(bool slots = false);
std::string rowText(const Row &row);

// `text` cut to `columns` characters (UTF-8 aware).
std::string cutToWidth(const std::string &text, size_t columns);

class LiveScreen {
public:
    static constexpr size_t kEventLines = 5;

    explicit LiveScreen(Console &con) : m_con(con) {}

    // An event for the area below the rows; from any thread.
    void event(const std::string &text);

    // Redraws the head lines, the rows and the newest events.  Rows that do
    // not fit are left out from the top, with a line saying how many.
    void draw(const std::vector<std::string> &head, const std::vector<Row> &rows);

private:
    Console &m_con;
    std::mutex m_mutex;
    std::deque<std::string> m_events;
};

} // namespace kx40::cli
