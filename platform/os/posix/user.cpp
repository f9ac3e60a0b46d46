/*
 * Finds the user's state folder, login name, host name and process id from the environment, the
 * password database and system calls, each with a fallback.
 */
#include "os_user.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace kx40::os {

std::string userStateFolder()
{
    namespace fs = std::filesystem;
    const char *state = std::getenv("XDG_STATE_HOME");
    // A relative or empty XDG_STATE_HOME is ignored, and the home folder's .local/state is used
    // instead.
    if (state && *state && fs::path(state).is_absolute())
        return state;
    const char *home = std::getenv("HOME");
    std::string homeDir = home && *home ? home : "";
    if (homeDir.empty()) {
        if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
            homeDir = pw->pw_dir;
    }
    if (homeDir.empty())
        return {};
    return (fs::path(homeDir) / ".local" / "state").string();
}

const char *userStateVariable() { return "XDG_STATE_HOME"; }

std::string loginName()
{
    // The account the program runs as; $USER is only what the shell was told.
    if (const passwd *pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name)
        return pw->pw_name;
    if (const char *user = std::getenv("USER"); user && *user)
        return user;
    return "uid " + std::to_string(geteuid());
}

std::string hostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is held back, so the name stays terminated even if gethostname truncates it without
    // a NUL.
    if (gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

long processId() { return long(::getpid()); }

} // namespace kx40::os
