#pragma once

// A profile: a unit's mode and the settings of that mode by key, as a TOML
// file a person can read and edit:
//
//     mode = "KX40 PGN"
//     interface = "RS232"
//     baud-rate = "9600"
//     ...

#include "Settings.h"

#include <string>
#include <vector>

namespace kx40::cli {

// The TOML text of a stored (raw) image: the mode and every setting of that
// mode whose stored byte is a valid value.  The keys left out (erased or
// unknown bytes) go to *skipped.
std::string profileText(const ConfigImage &stored, std::vector<std::string> *skipped = nullptr);

// Reads a profile.  False with the reason in `error` when the file can't be
// read, is not TOML, lacks the mode, or holds a key or value that its mode
// does not allow.  The assignments come mode first.
bool loadProfile(const std::string &path, std::vector<Assignment> &assignments, std::string &error);
bool parseProfile(const std::string &text, const std::string &source,
                  std::vector<Assignment> &assignments, std::string &error);

} // namespace kx40::cli
