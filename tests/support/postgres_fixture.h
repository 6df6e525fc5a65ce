// A private PostgreSQL 15 cluster for the tests of the configuration database: made
// with Debian's initdb in a directory of the test, started with pg_ctl as the
// "postgres" user on a free port with its Unix socket in that directory (no TCP
// listener), stopped (immediate) when the object goes. connectionString() is the
// full ODBC connection string through the odbc-postgresql driver. Needs root.
#pragma once

#include <string>

namespace zvtest {

class PostgresCluster {
public:
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
    static constexpr const char* kDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";

    // dir: an existing directory of the test (made searchable by all); the cluster
    // lives in dir/pg.
    explicit PostgresCluster(const std::string& dir);
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // The server, its driver and the postgres user are installed.
    static bool available();
    // False (with why()) when the cluster could not be made or started.
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    int port() const { return port_; }
    std::string connectionString() const;

private:
    int asPostgres(const std::string& args, const std::string& out);
    std::string dir_, pgdir_;
    int port_ = 0;
    bool started_ = false, ok_ = false;
    std::string why_;
};

}  // namespace zvtest
