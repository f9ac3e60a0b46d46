/*
 * Builds a single HTML page from the figures of reportJson. reportHtml parses the JSON report back
 * and reads its summary, then writes summary cards and tables whose cells pass through htmlEscape.
 * It embeds the stylesheet and two scripts taken from the built-in web assets, and places the
 * summary in the page as a JSON data element for the charts. A missing asset, or a script that
 * cannot be placed inline, throws std::logic_error instead of producing a broken page.
 */
#include "ReportHtml.h"

#include "WebAssets.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace kx40::cli {

using Json = nlohmann::ordered_json;

namespace {

// Throws instead of returning empty text, so a build that lacks an asset fails loudly.
std::string asset(const char *name)
{
    const WebAsset *a = findWebAsset(name);
    if (!a)
        throw std::logic_error(std::string("the report was built without ") + name);
    return std::string(a->text());
}

// A script's text inside <script>, where "</script" would end the element
// and "<!--" change how the rest is read: the report is not written with a
// library that holds either.
std::string scriptSafe(std::string text)
{
    // The search runs on a lowercase copy so that "</SCRIPT" is caught as well; the text is
    // returned unchanged.
    std::string lower = text;
    for (char &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("</script") != std::string::npos || lower.find("<!--") != std::string::npos)
        throw std::logic_error("a script of the report can't be put inline");
    return text;
}

// null shows as "-", strings are escaped as they are, and numbers are dumped, so 3 becomes "3".
std::string cell(const Json &v)
{
    if (v.is_null())
        return "-";
    return htmlEscape(v.is_string() ? v.get<std::string>() : v.dump());
}

// null, which is a yield with no jobs, shows as "-"; 0.875 shows as "87.5%".
std::string percent(const Json &ratio)
{
    if (!ratio.is_number())
        return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", ratio.get<double>() * 100);
    return text;
}

// groups is one of the summary's by_* arrays, and key names the field that holds each group's
// name.
std::string tallyTable(const char *title, const char *head, const Json &groups, const char *key)
{
    std::string html = std::string("<section><h2>") + title + "</h2><table><thead><tr><th>" + head +
                       "</th><th class=\"num\">OK</th><th class=\"num\">Failed</th><th class=\"num\">Released</th>"
                       "<th class=\"num\">First-pass</th><th class=\"num\">Yield</th></tr></thead><tbody>\n";
    for (const auto &g : groups) {
        html += "<tr><td>" + cell(g[key]) + "</td><td class=\"num\">" + cell(g["ok"]) + "</td><td class=\"num\">" +
                cell(g["failed"]) + "</td><td class=\"num\">" + cell(g["released"]) + "</td><td class=\"num\">" +
                percent(g["first_pass_yield"]) + "</td><td class=\"num\">" + percent(g["final_yield"]) +
                "</td></tr>\n";
    }
    return html + "</tbody></table></section>\n";
}

} // namespace

// Escaping both quote characters as well as &, < and > makes the result usable inside attribute
// values with either quote.
std::string htmlEscape(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string reportHtml(const std::vector<StationRecord> &records)
{
    // The JSON report's summary is the one source of the figures.
    const Json s = Json::parse(reportJson(records))["summary"];
    // from is a string only when there were records, and to is set in that case too.
    std::string period = "No records";
    if (s["from"].is_string())
        period = "Records from " + s["from"].get<std::string>() + " to " + s["to"].get<std::string>() + " (UTC)";

    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>KX40 station report</title>\n<style>\n";
    html += asset("report.css");
    html += "</style>\n</head>\n<body>\n<h1>KX40 station report</h1>\n<p class=\"period\">";
    html += htmlEscape(period);
    html += "</p>\n<div class=\"cards\">\n";
    // cls and label are inserted without escaping, so only literal constants are passed for them.
    auto card = [&](const char *cls, const std::string &value, const char *label) {
        html += std::string("<div class=\"card ") + cls + "\"><b>" + htmlEscape(value) + "</b>" + label + "</div>\n";
    };
    // The counts are JSON numbers, so dump gives their plain digits.
    card("", s["units"].dump(), "units done");
    card("ok", s["ok"].dump(), "ok");
    card("failed", s["failed"].dump(), "failed");
    card("", s["released"].dump(), "released untouched");
    card("", percent(s["first_pass_yield"]), "first-pass yield");
    card("", percent(s["final_yield"]), "final yield");
    html += "</div>\n<div class=\"charts\">\n"
            "<figure><figcaption>Units per hour (UTC)</figcaption><div class=\"chart\"><canvas id=\"chart-hours\">"
            "</canvas></div></figure>\n"
            "<figure><figcaption>Yield per slot</figcaption><div class=\"chart\"><canvas id=\"chart-slots\">"
            "</canvas></div></figure>\n"
            "<figure><figcaption>Failures by step</figcaption><div class=\"chart\"><canvas id=\"chart-steps\">"
            "</canvas></div></figure>\n</div>\n<div class=\"tables\">\n";
    html += tallyTable("By station", "Station", s["by_station"], "station");
    html += tallyTable("By slot", "Slot", s["by_slot"], "slot");
    html += tallyTable("By firmware", "Firmware", s["by_firmware"], "firmware");
    html += "<section><h2>Failures by step</h2>";
    if (s["by_failed_step"].empty()) {
        html += "<p class=\"none\">None.</p>";
    } else {
        html += "<table><thead><tr><th>Step</th><th class=\"num\">Failures</th></tr></thead><tbody>\n";
        for (const auto &f : s["by_failed_step"])
            html += "<tr><td>" + cell(f["step"]) + "</td><td class=\"num\">" + cell(f["failures"]) + "</td></tr>\n";
        html += "</tbody></table>";
    }
    html += "</section>\n<section><h2>Units per hour (UTC)</h2><table><thead><tr><th>Hour</th>"
            "<th class=\"num\">Units</th><th class=\"num\">OK</th><th class=\"num\">Failed</th>"
            "<th class=\"num\">Released</th></tr></thead><tbody>\n";
    for (const auto &h : s["per_hour"])
        html += "<tr><td>" + cell(h["hour"]) + "</td><td class=\"num\">" + cell(h["units"]) + "</td><td class=\"num\">" +
                cell(h["ok"]) + "</td><td class=\"num\">" + cell(h["failed"]) + "</td><td class=\"num\">" +
                cell(h["released"]) + "</td></tr>\n";
    html += "</tbody></table></section>\n</div>\n<section><h2>Failures</h2>";
    if (s["failures"].empty()) {
        html += "<p class=\"none\">None.</p>";
    } else {
        html += "<table id=\"failures\"><thead><tr><th>Time (UTC)</th><th>Station</th><th>Slot</th><th>Serial</th>"
                "<th>Step</th><th>Message</th></tr></thead><tbody>\n";
        for (const auto &f : s["failures"])
            html += "<tr><td>" + cell(f["time"]) + "</td><td>" + cell(f["station"]) + "</td><td>" + cell(f["slot"]) +
                    "</td><td>" + cell(f["serial"]) + "</td><td>" + cell(f["failed_step"]) + "</td><td>" +
                    cell(f["message"]) + "</td></tr>\n";
        html += "</tbody></table>";
    }
    html += "</section>\n<footer>Written by kx40 report. Charts: Chart.js (MIT licence).</footer>\n";
    // The figures as data for the charts: "<" escaped, so nothing in a
    // record (a message, a station name) can end the element.
    std::string data = s.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string safe;
    for (const char c : data)
        safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
    // The type application/json keeps the browser from running this element as a script.
    html += "<script type=\"application/json\" id=\"report-data\">" + safe + "</script>\n";
    // Scripts run in document order, so the chart library is inlined before report.js.
    html += "<script>\n" + scriptSafe(asset("chart.umd.min.js")) + "\n</script>\n";
    html += "<script>\n" + scriptSafe(asset("report.js")) + "\n</script>\n</body>\n</html>\n";
    return html;
}

} // namespace kx40::cli
