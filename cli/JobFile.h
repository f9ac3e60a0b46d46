#pragma once

// A station's job as a file for the line, so nobody retypes it and a file
// swapped under the station is noticed by its SHA-256:
//
//     update = "firmware.kxu"
//     update-sha256 = "…"
//     apply = "studio.toml"
//     apply-sha256 = "…"
//     verify = true
//     retries = 1
//     slots = "slots.toml"
//
// Relative paths are relative to the job file's folder.

#include <string>

namespace kx40::cli {

struct JobFile {
    std::string update, updateSha256; // empty: not part of the job / no hash named
    std::string apply, applySha256;
    bool verify = false;
    int retries = 0;
    std::string slots;
};

// Reads a job file; its relative paths come back joined to its folder.  False
// with a one-line reason naming the file.
bool loadJobFile(const std::string &path, JobFile &job, std::string &error);
bool parseJobFile(const std::string &text, const std::string &source, JobFile &job, std::string &error);

// The job's TOML text.  Paths inside `jobPath`'s folder are written relative
// to it, others absolute, so the file means the same from anywhere.
std::string jobFileText(const JobFile &job, const std::string &jobPath);

// Writes the file whole or not at all (a temporary file beside it, synced,
// then renamed over it).
bool saveJobFile(const std::string &path, const std::string &text, std::string &error);

} // namespace kx40::cli
