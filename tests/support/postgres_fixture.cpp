/*
 * Creates and runs a throwaway PostgreSQL server by passing shell commands to the postgres
 * account. The constructor goes through initdb and pg_ctl start in order, stopping at the first
 * failure with the reason in why_; each command's output goes to a file in dir_, which must
 * outlive the object because the destructor writes there too.
 */
#include "postgres_fixture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "child.h"
#include "testsupport.h"

namespace zvtest {

bool PostgresCluster::available() {
    return ::getpwnam("postgres") && ::access((std::string(kBin) + "/initdb").c_str(), X_OK) == 0 &&
           ::access(kDriver, R_OK) == 0;
}

// Runs args as a shell command line under the uid, gid and groups of postgres, since initdb and
// the server refuse to run as root. Gives the exit code, or -1 when the user is missing or 120
// seconds pass.
int PostgresCluster::asPostgres(const std::string& args, const std::string& out) {
    struct passwd* pg = ::getpwnam("postgres");
    if (!pg) return -1;
    std::vector<std::string> a = {"/usr/bin/setpriv",
                                  "--reuid=" + std::to_string(pg->pw_uid),
                                  "--regid=" + std::to_string(pg->pw_gid),
                                  "--init-groups",
                                  "/bin/sh",
                                  "-c",
                                  args};
    Child c(a, {"PATH=/usr/bin:/bin"}, dir_ + "/" + out);
    return c.exitCode(std::chrono::seconds(120));
}

PostgresCluster::PostgresCluster(const std::string& dir) : dir_(dir), pgdir_(dir + "/pg") {
    struct passwd* pg = ::getpwnam("postgres");
    if (!available() || !pg) {
        why_ = "PostgreSQL 15 (postgresql-15) and its ODBC driver (odbc-postgresql)";
        return;
    }
    // postgres must reach its directory through the test's.
    struct stat st {};
    // Keeps the permission bits and adds search for all: 0700 becomes 0711.
    if (::stat(dir_.c_str(), &st) == 0) ::chmod(dir_.c_str(), (st.st_mode & 07777) | 0111);
    ::mkdir(pgdir_.c_str(), 0755);
    if (::chown(pgdir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
        why_ = "cannot give " + pgdir_ + " to postgres";
        return;
    }
    const std::string bin = kBin;
    if (asPostgres(bin + "/initdb -D " + pgdir_ + "/data -U postgres -A trust --no-sync", "initdb.out") !=
        0) {
        why_ = "initdb failed: " + readFile(dir_ + "/initdb.out");
        return;
    }
    port_ = freePort();
    // Set before the start, so that the destructor also stops a server that came up although
    // pg_ctl reported failure or timed out.
    started_ = true;
    // The escaped quotes make the server options one -o argument. With no TCP listener the port
    // only names the socket file: port 5433 gives .s.PGSQL.5433 in pgdir_.
    if (asPostgres(bin + "/pg_ctl -D " + pgdir_ + "/data -w -l " + pgdir_ + "/log -o \"-k " + pgdir_ +
                       " -p " + std::to_string(port_) + " -c listen_addresses=''\" start",
                   "pgstart.out") != 0) {
        why_ = "pg_ctl start failed: " + readFile(dir_ + "/pgstart.out") + readFile(pgdir_ + "/log");
        return;
    }
    ok_ = true;
}

PostgresCluster::~PostgresCluster() {
    if (started_)
        asPostgres(std::string(kBin) + "/pg_ctl -D " + pgdir_ + "/data -m immediate stop", "pgstop.out");
}

std::string PostgresCluster::connectionString() const {
    // Servername is the socket directory, not a host: a value starting with a slash is taken as a
    // path. No password is needed because initdb ran with -A trust.
    return std::string("DRIVER=") + kDriver + ";Servername=" + pgdir_ + ";Port=" + std::to_string(port_) +
           ";Database=postgres;Username=postgres;";
}

}  // namespace zvtest
