// The configuration database through the unixODBC driver manager, loaded at run time
// ("libodbc.so", else "libodbc.so.2"). Data source forms: "/path/file.db" opens an
// SQLite file through the embedded SQLite ODBC driver; a text with "=" is a full
// connection string; any other text is a data source name. Each call holds the
// pool's lock; a transaction (begin .. commit) belongs to one caller at a time.
#pragma once

#include <memory>
#include <vector>

#include "base/zvstring.h"

#ifndef ZV_SQLITE_ODBC_DRIVER
#define ZV_SQLITE_ODBC_DRIVER "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so"
#endif

namespace zv {

class OdbcPool {
public:
    OdbcPool();
    ~OdbcPool();
    OdbcPool(const OdbcPool&) = delete;
    OdbcPool& operator=(const OdbcPool&) = delete;

    // Loads the driver manager and opens minConnections connections (at least 1).
    // 1 on success; 0 with the reason in error().
    int open(const char* dsn, int minConnections, int maxConnections);
    void close();
    bool isOpen() const;
    // Runs a query; each row is its columns as texts (NULL as empty). 1 on success.
    int query(const char* sql, std::vector<std::vector<string>>& rows);
    // The same with "?" markers, each bound to the text of params in order (never
    // part of the statement's text). 1 on success.
    int query(const char* sql, const std::vector<string>& params, std::vector<std::vector<string>>& rows);
    // Runs a statement without results (markers bound as above). 1 on success.
    int exec(const char* sql);
    int exec(const char* sql, const std::vector<string>& params);
    // Runs a statement with "?" markers once per row of texts, each bound as a
    // parameter (never part of the statement's text). 1 when every row ran.
    int execRows(const char* sql, const std::vector<std::vector<string>>& rows);
    // One transaction on the first connection: begin turns auto-commit off; commit
    // and rollback end the transaction and turn it on again. 1 on success.
    int begin();
    int commit();
    int rollback();
    // The reason of the last failure (of any caller).
    string error() const;
    // The data source's product name as its driver reports it ("SQLite",
    // "PostgreSQL"); empty when not open.
    string dbmsName();

    // The ODBC connection string for a data source text (see above).
    static string connectionString(const char* dsn);

private:
    struct Impl;
    int endTransaction(bool commit);
    int bind(void* statement, const std::vector<string>& params, std::vector<long>& lengths);
    std::unique_ptr<Impl> impl_;
    string error_;
};

}  // namespace zv
