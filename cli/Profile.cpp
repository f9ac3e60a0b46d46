/*
 * Turns a stored configuration image into profile TOML text and reads such text back into
 * assignments. profileText writes the mode, then each setting of that mode whose stored byte is
 * valid, in the order modeDefs gives. loadProfile reads a file whole and hands it to parseProfile,
 * which parses the TOML, requires a mode key, puts the mode assignment first and leaves the
 * checking of keys and values to checkAssignments.
 */
#include "Profile.h"

#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kx40::cli {

std::string profileText(const ConfigImage &stored, std::vector<std::string> *skipped)
{
    const bool pgn = isPgnMode(stored);
    std::ostringstream out;
    out << "# KX40 profile: the operating mode and its settings, as the window shows them.\n";
    // One key at a time, so the file keeps the window's order (mode first);
    // the library quotes and escapes.
    auto put = [&](const char *key, const std::string &value) {
        toml::table one;
        one.insert(key, value);
        // With literal strings turned off, every value comes out as a basic double-quoted string,
        // with escapes where the text needs them.
        out << toml::toml_formatter(one, toml::toml_formatter::default_flags &
                                             ~toml::format_flags::allow_literal_strings)
            << "\n";
    };
    // Any mode byte but 0 runs the unit as PGN.
    put("mode", modeLabel(pgn));
    for (const auto &def : modeDefs(pgn)) {
        // A byte that is not a valid value for its setting, such as an erased one, is left out of
        // the text and named in skipped when the caller gave one.
        if (storedIsValid(def, stored[def.byte]))
            put(def.key, labelOf(def, stored[def.byte]));
        else if (skipped)
            skipped->push_back(def.key);
    }
    return out.str();
}

bool parseProfile(const std::string &text, const std::string &source,
                  std::vector<Assignment> &assignments, std::string &error)
{
    // Cleared first, so the result starts empty on every call.
    assignments.clear();
    toml::table table;
    try {
        table = toml::parse(text, source);
    } catch (const toml::parse_error &e) {
        std::ostringstream why;
        // The line comes from the start of the region the parse error points at.
        why << source << ": not a valid profile: " << e.description() << " (line "
            << e.source().begin.line << ")";
        error = why.str();
        return false;
    }
    if (!table.contains("mode")) {
        error = source + ": the profile names no mode";
        return false;
    }
    std::vector<Assignment> rest;
    for (const auto &[key, node] : table) {
        const std::string name(key.str());
        // Every value must be a TOML string: baud-rate = 9600, a number, fails here with the key
        // named.
        const auto value = node.value<std::string>();
        if (!value) {
            error = source + ": " + name + " must be a text in double quotes";
            return false;
        }
        // The mode is set apart so it ends up first whatever its place in the file; the others
        // follow in the table's iteration order.
        if (name == "mode")
            assignments.push_back({name, *value});
        else
            rest.push_back({name, *value});
    }
    assignments.insert(assignments.end(), rest.begin(), rest.end());
    if (std::string why = checkAssignments(assignments); !why.empty()) {
        error = source + ": " + why;
        return false;
    }
    return true;
}

bool loadProfile(const std::string &path, std::vector<Assignment> &assignments, std::string &error)
{
    std::error_code ec;
    std::ifstream in(path, std::ios::binary);
    // The error_code form keeps the directory test from throwing.
    if (!in || std::filesystem::is_directory(path, ec)) {
        error = "Can't open profile " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Reading through rdbuf takes the whole file; bad() tells a read error from a plain end of
    // file.
    if (in.bad()) {
        error = "Can't read profile " + path;
        return false;
    }
    return parseProfile(text.str(), path, assignments, error);
}

} // namespace kx40::cli
