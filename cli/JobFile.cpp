/*
 * Reads, checks and writes a station's job file in TOML. parseJobFile accepts only the seven known
 * keys, checks each value's type and range, and stores the SHA-256 hashes in lowercase.
 * loadJobFile reads the whole file, parses it, then joins relative paths to the job file's folder.
 * jobFileText does the reverse, writing paths inside that folder as relative paths, and
 * saveJobFile stores the text with mode 0644 through writeFileWhole.
 */
#include "JobFile.h"
#include "TextFile.h"

#include <toml++/toml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace kx40::cli {

namespace fs = std::filesystem;

namespace {

bool isSha256(const std::string &text)
{
    // regex_match must cover the whole string: exactly 64 hex digits of either case, so a 63- or
    // 65-digit value fails.
    static const std::regex form("[0-9a-fA-F]{64}");
    return std::regex_match(text, form);
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

bool parseJobFile(const std::string &text, const std::string &source, JobFile &job, std::string &error)
{
    // Reset first, so any key the text leaves out keeps its default value.
    job = {};
    toml::table table;
    try {
        table = toml::parse(text, source);
    } catch (const toml::parse_error &e) {
        std::ostringstream why;
        // The error names the source, the parser's description and the line where the faulty text
        // begins.
        why << source << ": not a valid job file: " << e.description() << " (line " << e.source().begin.line << ")";
        error = why.str();
        return false;
    }
    static const std::set<std::string> known{"update", "update-sha256", "apply", "apply-sha256",
                                             "verify", "retries",       "slots"};
    // Rejects any key outside the known seven, reporting the first one found in the table's
    // iteration order.
    for (const auto &[key, node] : table) {
        const std::string name(key.str());
        if (!known.count(name)) {
            error = source + ": unknown key " + name +
                    " (a job file holds update, update-sha256, apply, apply-sha256, verify, retries, slots)";
            return false;
        }
        (void)node;
    }
    // An absent key leaves the field empty and passes; a present key must be a non-empty string,
    // so an integer or "" is refused.
    auto textOf = [&](const char *key, std::string &into) {
        const toml::node *node = table.get(key);
        if (!node)
            return true;
        const auto value = node->value<std::string>();
        if (!value || value->empty()) {
            error = source + ": " + key + " must be a text in double quotes";
            return false;
        }
        into = *value;
        return true;
    };
    if (!textOf("update", job.update) || !textOf("update-sha256", job.updateSha256) ||
        !textOf("apply", job.apply) || !textOf("apply-sha256", job.applySha256) || !textOf("slots", job.slots))
        return false;
    // Checked only when given; a valid hash is stored lowercase, so "AB12…" becomes "ab12…".
    for (auto [key, hash] : {std::pair{"update-sha256", &job.updateSha256}, {"apply-sha256", &job.applySha256}}) {
        if (hash->empty())
            continue;
        if (!isSha256(*hash)) {
            error = source + ": " + key + " must be 64 hex digits";
            return false;
        }
        *hash = lower(*hash);
    }
    // A hash is meaningful only with the file it guards.
    if (!job.updateSha256.empty() && job.update.empty()) {
        error = source + ": update-sha256 without update";
        return false;
    }
    if (!job.applySha256.empty() && job.apply.empty()) {
        error = source + ": apply-sha256 without apply";
        return false;
    }
    if (const toml::node *node = table.get("verify")) {
        if (!node->is_boolean()) {
            error = source + ": verify must be true or false";
            return false;
        }
        job.verify = node->value_or(false);
    }
    if (const toml::node *node = table.get("retries")) {
        // value_exact accepts only a TOML integer, so 1.0 or "1" is refused, as is anything
        // outside 0 to 10.
        const auto n = node->value_exact<int64_t>();
        if (!n || *n < 0 || *n > 10) {
            error = source + ": retries must be a whole number from 0 to 10";
            return false;
        }
        job.retries = int(*n);
    }
    // A job must do at least one of update and apply.
    if (job.update.empty() && job.apply.empty()) {
        error = source + ": the job names neither update nor apply";
        return false;
    }
    return true;
}

bool loadJobFile(const std::string &path, JobFile &job, std::string &error)
{
    std::error_code ec;
    std::ifstream in(path, std::ios::binary);
    // Opening a folder as an ifstream may succeed, so folders are refused explicitly.
    if (!in || fs::is_directory(path, ec)) {
        error = "Can't open job file " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = "Can't read job file " + path;
        return false;
    }
    if (!parseJobFile(text.str(), path, job, error))
        return false;
    const fs::path folder = fs::path(path).parent_path();
    // Absolute paths are kept as they are; for /etc/kx40/job.toml, "studio.toml" becomes
    // "/etc/kx40/studio.toml". The hashes are not paths and are left alone.
    for (std::string *p : {&job.update, &job.apply, &job.slots})
        if (!p->empty() && fs::path(*p).is_relative())
            *p = (folder / *p).string();
    return true;
}

std::string jobFileText(const JobFile &job, const std::string &jobPath)
{
    std::error_code ec;
    // Both sides are made absolute and normalized so that lexically_relative compares like with
    // like.
    const fs::path folder = fs::absolute(fs::path(jobPath), ec).parent_path().lexically_normal();
    auto place = [&](const std::string &p) {
        const fs::path full = fs::absolute(fs::path(p), ec).lexically_normal();
        const fs::path rel = full.lexically_relative(folder);
        // A relative path that starts with ".." lies outside the folder; with folder /etc/kx40,
        // /etc/kx40/fw/a.kxu gives "fw/a.kxu", while /srv/a.kxu keeps its absolute form, as does a
        // path with no relative form (an empty rel).
        const bool inside = !rel.empty() && *rel.begin() != "..";
        return inside ? rel.string() : full.string();
    };
    std::ostringstream out;
    out << "# The station's job: kx40 station --job FILE.  Paths are relative to this file's folder;\n"
           "# a file whose SHA-256 differs from the one named here stops the station.\n";
    // One key at a time, in the documented order; the library quotes and escapes.
    auto put = [&](const char *key, auto value) {
        // One single-key table per key keeps the keys in this order; with allow_literal_strings
        // cleared, strings are written as double-quoted basic strings.
        toml::table one;
        one.insert(key, value);
        out << toml::toml_formatter(one, toml::toml_formatter::default_flags &
                                             ~toml::format_flags::allow_literal_strings)
            << "\n";
    };
    if (!job.update.empty()) {
        put("update", place(job.update));
        put("update-sha256", job.updateSha256);
    }
    if (!job.apply.empty()) {
        put("apply", place(job.apply));
        put("apply-sha256", job.applySha256);
    }
    put("verify", job.verify);
    put("retries", int64_t(job.retries));
    if (!job.slots.empty())
        put("slots", place(job.slots));
    return out.str();
}

bool saveJobFile(const std::string &path, const std::string &text, std::string &error)
{
    // Readable by the station's service user, like any file under /etc.
    if (writeFileWhole(path, text, error, 0644))
        return true;
    // Prefixes the reason from writeFileWhole with the path of the file.
    error = "Can't write job file " + path + ": " + error;
    return false;
}

} // namespace kx40::cli
