#pragma once

// A real PostgreSQL server (Debian's `postgresql` package) for the tests, in
// a folder of its own under /tmp, listening only on a private Unix socket
// there.  It refuses to run as root, so under root (CI, containers) initdb
// and postgres run as the unprivileged `nobody`, which gets the folder.
// Password authentication (scram-sha-256) is on, so the password in a URL
// really is used.

#include <libpq-fe.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

class PgServer {
public:
    static constexpr const char *kUser = "kx40";
    static constexpr const char *kPassword = "p@ss:w/rd-kx40"; // as a URI writes it: p%40ss%3Aw%2Frd-kx40
    static constexpr const char *kPasswordInUrl = "p%40ss%3Aw%2Frd-kx40";
    static constexpr const char *kDatabase = "factory";

    ~PgServer()
    {
        stop();
        if (!m_root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_root, ec);
        }
    }

    // The newest version's bin folder that holds initdb and postgres; empty
    // when PostgreSQL is not installed.
    static std::string binDir()
    {
        namespace fs = std::filesystem;
        std::string best;
        int bestVersion = -1;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
            const std::string name = entry.path().filename().string();
            const int version = std::atoi(name.c_str());
            const fs::path bin = entry.path() / "bin";
            if (version > bestVersion && fs::exists(bin / "initdb") && fs::exists(bin / "postgres")) {
                bestVersion = version;
                best = bin.string();
            }
        }
        return best;
    }

    // Makes the cluster (once) and starts the server; false with the reason.
    bool start(std::string &why)
    {
        if (m_pid > 0)
            return true;
        if (m_root.empty())
            return init(why); // which starts it
        m_pid = spawn({m_bin + "/postgres", "-D", m_data, "-k", m_root, "-c", "listen_addresses=", "-c", "fsync=off",
                       "-c", "full_page_writes=off", "-c", "synchronous_commit=off"},
                      m_root + "/server.log");
        if (m_pid <= 0) {
            why = "can't start postgres";
            return false;
        }
        const std::string ping = url("postgres");
        for (int i = 0; i < 1500; ++i) {
            if (PQping(ping.c_str()) == PQPING_OK)
                return true;
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                why = "postgres ended at once: " + log();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why = "postgres did not answer within 30 s: " + log();
        stop();
        return false;
    }

    // A fast shutdown: open connections are cut, as when a server goes away.
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGINT);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    bool running() const { return m_pid > 0; }

    // postgresql://kx40:PASSWORD@/DATABASE?host=SOCKET_FOLDER
    std::string url(const std::string &database = kDatabase, bool withPassword = true) const
    {
        return std::string("postgresql://") + kUser + (withPassword ? std::string(":") + kPasswordInUrl : "") + "@/" +
               database + "?host=" + m_root;
    }

    const std::string &socketDir() const { return m_root; }

    std::string log() const
    {
        std::ifstream in(m_root + "/server.log");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
    }

private:
    bool init(std::string &why)
    {
        m_bin = binDir();
        if (m_bin.empty()) {
            why = "no PostgreSQL server in /usr/lib/postgresql/*/bin";
            return false;
        }
        char root[] = "/tmp/kx40-pg-XXXXXX";
        if (!::mkdtemp(root)) {
            why = "can't make a folder for the server";
            return false;
        }
        m_root = root;
        m_data = m_root + "/data";
        const std::string pwfile = m_root + "/pw";
        std::ofstream(pwfile) << kPassword << "\n";
        if (::geteuid() == 0) {
            const passwd *nobody = ::getpwnam("nobody");
            if (!nobody) {
                why = "running as root, and there is no user nobody to run the server as";
                return false;
            }
            m_uid = nobody->pw_uid;
            m_gid = nobody->pw_gid;
            if (::chown(m_root.c_str(), m_uid, m_gid) != 0 || ::chown(pwfile.c_str(), m_uid, m_gid) != 0) {
                why = "can't give the server's folder to nobody";
                return false;
            }
        }
        const pid_t pid = spawn({m_bin + "/initdb", "-D", m_data, "-U", kUser, "--auth=scram-sha-256",
                                 "--pwfile=" + pwfile, "--no-sync", "--no-instructions", "-E", "UTF8", "--locale=C"},
                                m_root + "/initdb.log");
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::ifstream in(m_root + "/initdb.log");
            why = "initdb failed: " +
                  std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return false;
        }
        std::string error;
        if (!start(error)) {
            why = error;
            return false;
        }
        PGconn *c = PQconnectdb(url("postgres").c_str());
        PGresult *r = PQexec(c, "CREATE DATABASE factory");
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok)
            why = std::string("can't create the database: ") + PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
        return ok;
    }

    // Starts a server program (as nobody under root) with its output in `log`.
    pid_t spawn(const std::vector<std::string> &args, const std::string &log) const
    {
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const bool root = ::geteuid() == 0;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        // The child: only calls that are safe after fork until exec.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(m_gid) != 0 || ::setuid(m_uid) != 0))
            ::_exit(126);
        // A test that crashes or is killed takes its server with it (set
        // after setuid, which clears it).
        ::prctl(PR_SET_PDEATHSIG, SIGINT);
        if (::getppid() != parent)
            ::_exit(125);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    std::string m_bin, m_root, m_data;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    pid_t m_pid = -1;
};
