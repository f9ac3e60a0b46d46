/*
 * Builds the text of the station's live display. rowOf turns a UnitRun into a Row of ready-made
 * strings, and rowText lays that Row out in the fixed columns rowHeader names. LiveScreen keeps
 * the latest event lines under a mutex. draw fits the head, the rows and those events into the
 * terminal's size and hands the frame to the console.
 */
#include "LiveScreen.h"

#include "UnitRun.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace kx40::cli {

namespace {

constexpr int kBarWidth = 10;
constexpr int kDefaultColumns = 80, kDefaultLines = 24;

// A negative percent means no bar at all; for 45, the fill is 45*10/100 = 4 marks, giving
// "[####......]  45%". Values above 100 fill the bar but print their own number.
std::string bar(int percent)
{
    if (percent < 0)
        return {};
    const int filled = std::clamp(percent, 0, 100) * kBarWidth / 100;
    char text[32];
    std::snprintf(text, sizeof text, "] %3d%%", percent);
    std::string shown(1, '[');
    shown.append(size_t(filled), '#').append(size_t(kBarWidth - filled), '.').append(text);
    return shown;
}

} // namespace

Row rowOf(const UnitRun &run)
{
    Row row;
    row.serial = run.serial;
    row.percent = run.percent();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", run.elapsed());
    row.time = seconds;
    if (!run.finished) {
        row.step = run.stepText();
        return row;
    }
    // A failure shows FAILED and the step that failed; other finished outcomes show their word
    // with an empty step.
    row.result = run.outcome == Outcome::Failed ? "FAILED" : outcomeWord(run.outcome);
    if (run.outcome == Outcome::Failed)
        row.step = run.failedStep;
    row.message = oneLine(run.message);
    return row;
}

constexpr int kSlotWidth = 5;

std::string rowHeader(bool slots)
{
    std::ostringstream s;
    if (slots)
        s << std::left << std::setw(kSlotWidth) << "SLOT";
    // The widths match rowText's, so the header lines up with the rows.
    s << std::left << std::setw(11) << "SERIAL" << std::setw(kBarWidth + 9) << "PROGRESS" << std::setw(20)
      << "STEP" << std::setw(10) << "RESULT" << std::setw(9) << "TIME" << "MESSAGE";
    return s.str();
}

std::string rowText(const Row &row)
{
    std::ostringstream s;
    if (!row.slot.empty())
        s << std::left << std::setw(kSlotWidth) << row.slot;
    s << std::left << std::setw(11) << row.serial << std::setw(kBarWidth + 9) << bar(row.percent) << std::setw(20)
      << row.step << std::setw(10) << row.result << std::setw(9) << row.time << row.message;
    // Trailing padding is trimmed when the last columns are empty.
    return trimEnd(s.str());
}

// Counts characters by UTF-8 lead bytes, skipping 10xxxxxx continuation bytes, and cuts before the
// start of the character after `columns` characters, so no multibyte character is split; "añbc" at
// 3 gives "añb".
std::string cutToWidth(const std::string &text, size_t columns)
{
    size_t shown = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue; // a continuation byte: same character
        if (shown == columns)
            return text.substr(0, i);
        ++shown;
    }
    return text;
}

void LiveScreen::event(const std::string &text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(oneLine(text));
    // Keeps at most kEventLines lines, dropping the oldest first.
    while (m_events.size() > kEventLines)
        m_events.pop_front();
}

void LiveScreen::draw(const std::vector<std::string> &head, const std::vector<Row> &rows)
{
    auto [columns, height] = m_con.env().terminalSize ? m_con.env().terminalSize()
                                                      : std::pair<int, int>(kDefaultColumns, kDefaultLines);
    // Sizes too small to be real fall back to 80 by 24.
    if (columns < 20)
        columns = kDefaultColumns;
    if (height < 4)
        height = kDefaultLines;

    std::vector<std::string> lines = head;
    std::deque<std::string> events;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        events = m_events;
    }
    // One line stays free for the cursor below the frame; the events get at
    // most a third of what is left after the head, the rows the rest.
    const size_t room = size_t(height) - 1;
    const size_t eventRoom = room > lines.size() ? (room - lines.size()) / 3 : 0;
    while (events.size() > eventRoom)
        events.pop_front();
    const size_t forRows = room > lines.size() + events.size() ? room - lines.size() - events.size() : 0;
    size_t first = 0;
    if (rows.size() > forRows) {
        // On overflow, the newest forRows-1 rows are shown, plus the notice line; with room for 5
        // and 8 rows, first is 4, so "4 more above" and rows 4 to 7 are shown. With no room at
        // all, only the notice appears.
        first = rows.size() - (forRows ? forRows - 1 : 0);
        lines.push_back("... " + std::to_string(first) + " more above");
    }
    for (size_t i = first; i < rows.size(); ++i)
        lines.push_back(rowText(rows[i]));
    lines.insert(lines.end(), events.begin(), events.end());

    std::ostringstream frame;
    for (const auto &line : lines)
        frame << "\r\x1b[2K" << cutToWidth(line, size_t(columns) - 1) << "\n";
    m_con.frame(frame.str(), lines.size());
}

} // namespace kx40::cli
