/*
 * Reads the configuration from a database over ODBC and keeps two side tables there, for the
 * configuration's generation and for registered hosts. OdbcPool loads the driver manager at run
 * time, holds the connections and returns results as rows of text. Its statements run on the first
 * connection, which is what puts begin(), the statements after it and commit() into one
 * transaction. The ZvConfig methods reach it through db_, which initDBConnectionPool() must have
 * opened. A pool call that fails returns 0 and leaves its reason in error_, and a mutex guards the
 * shared handles one call at a time.
 */
#include "config/ZvConfigDB.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigError.h"

namespace zv {

// The ODBC headers supply the types, while the functions are looked up with dlsym(), so the
// program starts without libodbc installed. The mutex has to be recursive because open() calls
// close() while holding it.
struct OdbcPool::Impl {
    // Serialises the pool's users (the master's and the resource manager's threads).
    std::recursive_mutex lock;
    void* lib = nullptr;
    // Parent of the connections, so it is allocated before them and freed after them.
    SQLHENV env = SQL_NULL_HENV;
    // Holds connected handles only; a handle that failed to connect never enters. An empty list is
    // what the other methods take for a closed pool.
    std::vector<SQLHDBC> conns;

    // clang-format off
    SQLRETURN (*AllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*) = nullptr;
    SQLRETURN (*FreeHandle)(SQLSMALLINT, SQLHANDLE) = nullptr;
    SQLRETURN (*SetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
    SQLRETURN (*DriverConnect)(SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*,
                               SQLUSMALLINT) = nullptr;
    SQLRETURN (*Disconnect)(SQLHDBC) = nullptr;
    SQLRETURN (*ExecDirect)(SQLHSTMT, SQLCHAR*, SQLINTEGER) = nullptr;
    SQLRETURN (*NumResultCols)(SQLHSTMT, SQLSMALLINT*) = nullptr;
    SQLRETURN (*Fetch)(SQLHSTMT) = nullptr;
    SQLRETURN (*GetData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) = nullptr;
    SQLRETURN (*GetDiagRec)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR*, SQLSMALLINT,
                            SQLSMALLINT*) = nullptr;
    SQLRETURN (*SetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
    SQLRETURN (*EndTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT) = nullptr;
    SQLRETURN (*Prepare)(SQLHSTMT, SQLCHAR*, SQLINTEGER) = nullptr;
    SQLRETURN (*BindParameter)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN, SQLSMALLINT,
                               SQLPOINTER, SQLLEN, SQLLEN*) = nullptr;
    SQLRETURN (*Execute)(SQLHSTMT) = nullptr;
    SQLRETURN (*GetInfo)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*) = nullptr;
    // clang-format on

    template <class F>
    bool sym(F& f, const char* name) {
        // F is deduced from the member passed in, so the address is cast to exactly that member's
        // signature. A missing function leaves null and answers false.
        f = reinterpret_cast<F>(dlsym(lib, name));
        return f != nullptr;
    }

    // Returns the first diagnostic record of the handle. It must be called before the handle is
    // freed or used for another ODBC call, since either one discards the record.
    string diag(SQLSMALLINT type, SQLHANDLE h) {
        SQLCHAR state[6] = {0}, msg[512] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        if (GetDiagRec && GetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len) == SQL_SUCCESS)
            return string::format("[%s] %s", reinterpret_cast<char*>(state), reinterpret_cast<char*>(msg));
        return string("unknown ODBC error");
    }
};

OdbcPool::OdbcPool() : impl_(std::make_unique<Impl>()) {}
// impl_ is destroyed after this body, so close() can still take the lock inside it.
OdbcPool::~OdbcPool() { close(); }

string OdbcPool::error() const {
    std::lock_guard<std::recursive_mutex> hold(impl_->lock);
    return error_;
}

bool OdbcPool::isOpen() const {
    std::lock_guard<std::recursive_mutex> hold(impl_->lock);
    return !impl_->conns.empty();
}

// Accepts three forms. A path such as /tmp/a.db becomes a DRIVER/Database string, a text with an
// equals sign such as DSN=x;UID=y is used as it stands, and a bare name x becomes DSN=x;. The path
// is tested first, so an equals sign within a path does no harm.
string OdbcPool::connectionString(const char* dsn) {
    if (!dsn) return string();
    if (dsn[0] == '/') return string::format("DRIVER=%s;Database=%s;", ZV_SQLITE_ODBC_DRIVER, dsn);
    if (std::strchr(dsn, '=')) return string(dsn);
    return string::format("DSN=%s;", dsn);
}

// Ends with all the wanted connections and 1, or with none and 0. Connections from an earlier
// open() are closed first, even if the new attempt then fails.
int OdbcPool::open(const char* dsn, int minConnections, int maxConnections) {
    std::lock_guard<std::recursive_mutex> hold(impl_->lock);
    close();
    Impl& I = *impl_;
    I.lib = dlopen("libodbc.so", RTLD_NOW | RTLD_LOCAL);
    // The plain name often comes only with the development package; the numbered one is the name
    // of the runtime library.
    if (!I.lib) I.lib = dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!I.lib) {
        error_ = string::format("cannot load libodbc.so: %s", dlerror());
        return 0;
    }
    if (!I.sym(I.AllocHandle, "SQLAllocHandle") || !I.sym(I.FreeHandle, "SQLFreeHandle") ||
        !I.sym(I.SetEnvAttr, "SQLSetEnvAttr") || !I.sym(I.DriverConnect, "SQLDriverConnect") ||
        !I.sym(I.Disconnect, "SQLDisconnect") || !I.sym(I.ExecDirect, "SQLExecDirect") ||
        !I.sym(I.NumResultCols, "SQLNumResultCols") || !I.sym(I.Fetch, "SQLFetch") ||
        !I.sym(I.GetData, "SQLGetData") || !I.sym(I.GetDiagRec, "SQLGetDiagRec") ||
        !I.sym(I.SetConnectAttr, "SQLSetConnectAttr") || !I.sym(I.EndTran, "SQLEndTran") ||
        !I.sym(I.Prepare, "SQLPrepare") || !I.sym(I.BindParameter, "SQLBindParameter") ||
        !I.sym(I.Execute, "SQLExecute") || !I.sym(I.GetInfo, "SQLGetInfo")) {
        // close() can run here although some function pointers may be null: there is no connection
        // or environment yet, so it calls none of them.
        error_ = string("libodbc.so lacks a required function");
        close();
        return 0;
    }
    if (!SQL_SUCCEEDED(I.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &I.env))) {
        error_ = string("cannot allocate an ODBC environment");
        close();
        return 0;
    }
    // ODBC requires the version to be set before a connection is allocated from the environment;
    // without it the allocation below fails.
    I.SetEnvAttr(I.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    string cs = connectionString(dsn);
    // At least one connection is opened, and a positive maximum caps the number: a minimum of 0
    // gives 1, and a minimum of 8 with a maximum of 4 gives 4. A maximum of 0 or less sets no cap.
    int n = minConnections < 1 ? 1 : minConnections;
    if (maxConnections > 0 && n > maxConnections) n = maxConnections;
    for (int i = 0; i < n; ++i) {
        SQLHDBC dbc = SQL_NULL_HDBC;
        if (!SQL_SUCCEEDED(I.AllocHandle(SQL_HANDLE_DBC, I.env, &dbc))) {
            error_ = string("cannot allocate an ODBC connection");
            close();
            return 0;
        }
        SQLRETURN rc =
            I.DriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(cs.c_str())), SQL_NTS,
                            nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) {
            // The message is taken before the handle goes. The handle is freed here because it is
            // not yet in conns, where close() would find it.
            error_ = I.diag(SQL_HANDLE_DBC, dbc);
            I.FreeHandle(SQL_HANDLE_DBC, dbc);
            close();
            return 0;
        }
        I.conns.push_back(dbc);
    }
    return 1;
}

// ODBC wants this order: disconnect, free the connection, then free the environment. The handles
// are reset afterwards, so a second call finds nothing to release.
void OdbcPool::close() {
    std::lock_guard<std::recursive_mutex> hold(impl_->lock);
    Impl& I = *impl_;
    for (SQLHDBC c : I.conns) {
        I.Disconnect(c);
        I.FreeHandle(SQL_HANDLE_DBC, c);
    }
    I.conns.clear();
    if (I.env != SQL_NULL_HENV) I.FreeHandle(SQL_HANDLE_ENV, I.env);
    I.env = SQL_NULL_HENV;
    // The driver manager stays loaded: drivers keep process-wide state and handlers.
    I.lib = nullptr;
}

// Answers an empty text when the pool is closed or the driver gives no name, which backendOf()
// maps to Backend::Other.
string OdbcPool::dbmsName() {
    std::lock_guard<std::recursive_mutex> hold(impl_->lock);
    Impl& I = *impl_;
    if (I.conns.empty()) return string();
    char name[128] = {0};
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(I.GetInfo(I.conns[0], SQL_DBMS_NAME, name, sizeof name, &len))) return string();
    return string(name);
}

// Runs through query() and drops the rows, so errors and statements that touch no row are treated
// the same way in both.
int OdbcPool::exec(const char* sql) {
    std::vector<std::vector<string>> rows;
    return query(sql, rows);
}

int OdbcPool::exec(const char* sql, const std::vector<string>& params) {
    std::vector<std::vector<string>> rows;
    return query(sql, params, rows);
}

// ODBC keeps the addresses of the texts and lengths and reads them at Execute. Both params and
// lengths must therefore stay alive and unchanged until the statement has run, which is why the
// caller supplies lengths.
int OdbcPool::bind(void* statement, const std::vector<string>& params, std::vector<long>& lengths) {
    Impl& I = *impl_;
    SQLHSTMT st = static_cast<SQLHSTMT>(statement);
    static_assert(sizeof(long) == sizeof(SQLLEN), "SQLLEN is a long here");
    // Sized in full before any address is taken, since growing the vector later would move the
    // elements already bound.
    lengths.assign(params.size(), 0);
    for (size_t c = 0; c < params.size(); ++c) {
        lengths[c] = static_cast<long>(params[c].length());
        // A column size of 0 can be refused for a VARCHAR, so an empty text declares 1; its real
        // length of 0 still goes in lengths[c].
        SQLULEN size = params[c].length() > 0 ? static_cast<SQLULEN>(params[c].length()) : 1;
        if (!SQL_SUCCEEDED(I.BindParameter(st, static_cast<SQLUSMALLINT>(c + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                           SQL_VARCHAR, size, 0, const_cast<char*>(params[c].c_str()),
                                           lengths[c], reinterpret_cast<SQLLEN*>(&lengths[c])))) {
            error_ = I.diag(SQL_HANDLE_STMT, st);
            return 0;
        }
    }
    return 1;
}

// Prepares the statement once and runs it for each row, stopping at the first failure. Rows
// already executed are not undone here; a caller that needs all or nothing puts begin() before it
// and rollback() after a failure. With no rows the statement is just prepared.
int OdbcPool::execRows(const char* sql, const std::vector<std::vector<string>>& rows) {
    std::lock_guard<std::recursive_mutex> hold(impl_->lock);
    Impl& I = *impl_;
    if (I.conns.empty()) {
        error_ = string("no database connection");
        return 0;
    }
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(I.AllocHandle(SQL_HANDLE_STMT, I.conns[0], &st))) {
        error_ = I.diag(SQL_HANDLE_DBC, I.conns[0]);
        return 0;
    }
    int ok =
        SQL_SUCCEEDED(I.Prepare(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS)) ? 1 : 0;
    if (!ok) error_ = I.diag(SQL_HANDLE_STMT, st);
    std::vector<long> lens;
    for (size_t r = 0; ok && r < rows.size(); ++r) {
        // Binding again replaces the addresses of the previous row, whose execution is over by
        // then.
        ok = bind(st, rows[r], lens);
        if (ok && !SQL_SUCCEEDED(I.Execute(st))) {
            error_ = I.diag(SQL_HANDLE_STMT, st);
            ok = 0;
        }
    }
    I.FreeHandle(SQL_HANDLE_STMT, st);
    return ok;
}

// Turning autocommit off is all it takes: ODBC starts the transaction with the next statement on
// this connection. commit() or rollback() must follow, as they turn autocommit on again.
int OdbcPool::begin() {
    std::lock_guard<std::recursive_mutex> hold(impl_->lock);
    Impl& I = *impl_;
    if (I.conns.empty()) {
        error_ = string("no database connection");
        return 0;
    }
    if (!SQL_SUCCEEDED(I.SetConnectAttr(I.conns[0], SQL_ATTR_AUTOCOMMIT,
                                        reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
        error_ = I.diag(SQL_HANDLE_DBC, I.conns[0]);
        return 0;
    }
    return 1;
}

int OdbcPool::endTransaction(bool commit) {
    std::lock_guard<std::recursive_mutex> hold(impl_->lock);
    Impl& I = *impl_;
    if (I.conns.empty()) {
        error_ = string("no database connection");
        return 0;
    }
    int ok = SQL_SUCCEEDED(I.EndTran(SQL_HANDLE_DBC, I.conns[0], commit ? SQL_COMMIT : SQL_ROLLBACK)) ? 1 : 0;
    // The message is read before the next call on the same connection, which would replace the
    // diagnostics.
    if (!ok) error_ = I.diag(SQL_HANDLE_DBC, I.conns[0]);
    I.SetConnectAttr(I.conns[0], SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    return ok;
}

int OdbcPool::commit() { return endTransaction(true); }
int OdbcPool::rollback() { return endTransaction(false); }

int OdbcPool::query(const char* sql, std::vector<std::vector<string>>& rows) {
    return query(sql, std::vector<string>(), rows);
}

// Runs one statement and collects its result as text. The rows are cleared first, so a failure
// before fetching leaves none behind. Success with no rows is normal for statements that return no
// result set, and a NULL column arrives as an empty text.
int OdbcPool::query(const char* sql, const std::vector<string>& params,
                    std::vector<std::vector<string>>& rows) {
    std::lock_guard<std::recursive_mutex> hold(impl_->lock);
    Impl& I = *impl_;
    rows.clear();
    if (I.conns.empty()) {
        error_ = string("no database connection");
        return 0;
    }
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(I.AllocHandle(SQL_HANDLE_STMT, I.conns.front(), &st))) {
        error_ = I.diag(SQL_HANDLE_DBC, I.conns.front());
        return 0;
    }
    SQLRETURN rc;
    // Declared outside the branch below because the bound lengths must still exist when Execute
    // reads them.
    std::vector<long> lens;
    if (params.empty()) {
        rc = I.ExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
    } else {
        rc = I.Prepare(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
        if (SQL_SUCCEEDED(rc)) {
            if (!bind(st, params, lens)) {
                I.FreeHandle(SQL_HANDLE_STMT, st);
                return 0;
            }
            rc = I.Execute(st);
        }
    }
    // ODBC 3 reports SQL_NO_DATA for an UPDATE or DELETE that matches no row. That is not an error
    // here, and deregisterHost() relies on it.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
        error_ = I.diag(SQL_HANDLE_STMT, st);
        I.FreeHandle(SQL_HANDLE_STMT, st);
        return 0;
    }
    SQLSMALLINT cols = 0;
    I.NumResultCols(st, &cols);
    // A statement without a result set has 0 columns, and fetching from it would be an error, so
    // the loop is not entered.
    while (cols > 0 && SQL_SUCCEEDED(I.Fetch(st))) {
        std::vector<string> row;
        for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
            string v;
            char buf[1024];
            SQLLEN ind = 0;
            // A long value comes in pieces, one per call, with ind giving the length still left
            // before that call. For 2500 characters ind is 2500, 1477 and 454, and the pieces are
            // 1023, 1023 and 454 long.
            for (;;) {
                SQLRETURN g = I.GetData(st, c, SQL_C_CHAR, buf, sizeof buf, &ind);
                if (g == SQL_NO_DATA || !SQL_SUCCEEDED(g) || ind == SQL_NULL_DATA) break;
                // One byte of buf goes to the terminating zero. A length of 1023 therefore still
                // fits, while 1024 or an unknown total means that the buffer came back full with
                // 1023 characters.
                size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf))
                                 ? sizeof buf - 1
                                 : static_cast<size_t>(ind);
                v.append(buf, got);
                if (g == SQL_SUCCESS) break;
            }
            row.push_back(std::move(v));
        }
        rows.push_back(std::move(row));
    }
    I.FreeHandle(SQL_HANDLE_STMT, st);
    return 1;
}

}  // namespace zv

// Schema: zv_schema(version INTEGER); zv_config(seq INTEGER, stanza_type TEXT,
// stanza_name TEXT, keyword TEXT, value TEXT). Global settings have an empty type.
int ZvConfig::initDBConnectionPool(const char* dsn, int minConnections, int maxConnections) {
    // An existing pool object is reused, and its open() drops the old connections. After a failure
    // db_ stays set but closed, so a non-null db_ does not prove that there is a connection.
    if (!db_) db_ = std::make_unique<zv::OdbcPool>();
    if (!db_->open(dsn, minConnections, maxConnections)) {
        dprintfx(D_ALWAYS, "%s: Unable to open the configuration database %s: %s\n", dprintf_command(),
                 dsn ? dsn : "", db_->error().c_str());
        return 0;
    }
    return 1;
}

void ZvConfig::terminateDBConnectionPool() {
    if (db_) db_->close();
    db_.reset();
}

// Answers the stored version minus DB_SCHEMA_VERSION: 0 for a match, negative for an older
// database, positive for a newer one. A version that can't be read counts as 0, giving
// -DB_SCHEMA_VERSION.
int ZvConfig::verifyDBVersion() {
    std::vector<std::vector<string>> rows;
    if (!db_ || !db_->query("SELECT MAX(version) FROM zv_schema", rows) || rows.empty() || rows[0].empty() ||
        !rows[0][0].isint())
        return -DB_SCHEMA_VERSION;
    return rows[0][0].toint() - DB_SCHEMA_VERSION;
}

// The rows are taken in seq order, and neighbours with the same type and name share one header.
// Rows (machine, m1, A, 1) and (machine, m1, B, 2) become the header [machine m1] followed by the
// lines A = 1 and B = 2. Failures throw; the result is always 0.
int ZvConfig::getRawConfigFromDB(char*) {
    std::vector<std::vector<string>> rows;
    if (!db_ ||
        !db_->query("SELECT stanza_type, stanza_name, keyword, value FROM zv_config ORDER BY seq", rows))
        zv::throwConfigError(string::format("%s: Unable to read the configuration from the database: %s\n",
                                            dprintf_command(), db_ ? db_->error().c_str() : "no connection"));
    // Rebuild the file form and parse it, so both sources obey the same rules.
    string text;
    string lastType = "", lastName = "";
    bool first = true;
    for (const auto& r : rows) {
        if (r.size() != 4) continue;
        // The text is split into lines again by the parser, so a line break inside a field would
        // turn its remainder into a line of its own, even a stanza header.
        for (const auto& f : r)
            if (f.find('\n') >= 0 || f.find('\r') >= 0)
                zv::throwConfigError(
                    string::format("%s: configuration database: a field of %s %s holds a line break.\n",
                                   dprintf_command(), r[0].c_str(), r[1].c_str()));
        // In the text form a setting belongs to the header above it. A global setting is therefore
        // accepted only while no header has been written; later it would slip into the last
        // stanza.
        if (r[0].empty() || r[0] == "global") {
            if (!first && !lastType.empty())
                zv::throwConfigError(
                    string::format("%s: configuration database: global setting %s after stanzas.\n",
                                   dprintf_command(), r[2].c_str()));
        } else if (first || r[0] != lastType || r[1] != lastName) {
            text += string::format("[%s %s]\n", r[0].c_str(), r[1].c_str());
            lastType = r[0];
            lastName = r[1];
            first = false;
        }
        // A row with an empty keyword adds no setting but has already produced its header, so a
        // stanza without settings can be stored too.
        if (!r[2].empty()) text += string::format("%s = %s\n", r[2].c_str(), r[3].c_str());
    }
    parseText(text, "configuration database");
    return 0;
}

bool ZvConfig::hasDBConnectionPool() const { return db_ && db_->isOpen(); }

// The generation of zv_config: one row in zv_config_generation that triggers on
// zv_config raise in the writing transaction itself, whoever writes. A reader that
// takes the generation before the rows has rows at least as new as that generation.
namespace {

// Other stands for databases for which no triggers are defined here; no generation is kept for
// them.
enum class Backend { Other, Sqlite, Postgres };

Backend backendOf(zv::OdbcPool* db) {
    string name = db->dbmsName();
    if (std::strstr(name.c_str(), "SQLite")) return Backend::Sqlite;
    if (std::strstr(name.c_str(), "PostgreSQL")) return Backend::Postgres;
    return Backend::Other;
}

// The table is meant to hold exactly one row: ensureConfigGeneration() restores that state and
// configGeneration() accepts no other.
const char* const kGenerationTable = "CREATE TABLE IF NOT EXISTS zv_config_generation (n BIGINT NOT NULL)";

// Each trigger once by name; all of them must be in place for the generation to count.
const char* const kSqliteTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS zv_config_bump_i AFTER INSERT ON zv_config BEGIN UPDATE "
    "zv_config_generation SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS zv_config_bump_u AFTER UPDATE ON zv_config BEGIN UPDATE "
    "zv_config_generation SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS zv_config_bump_d AFTER DELETE ON zv_config BEGIN UPDATE "
    "zv_config_generation SET n = n + 1; END",
};
// The schema version moves with every change of a table or trigger (one dropped and
// created again, or a table replaced, while rows changed unseen).
const char* const kSqliteCheck =
    "SELECT g.n, (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'zv_config' AND "
    "name IN ('zv_config_bump_i', 'zv_config_bump_u', 'zv_config_bump_d')), (SELECT schema_version FROM "
    "pragma_schema_version()) FROM zv_config_generation g";
// Must agree with the triggers created above and with the names listed in kSqliteCheck; a trigger
// added to just one of them makes configGeneration() answer an empty text or miss its absence.
constexpr int kSqliteTriggerCount = 3;

// This trigger fires once per statement, the SQLite ones once per row. The difference doesn't
// matter, since n only has to change, not to count anything.
const char* const kPostgresTriggers[] = {
    "CREATE OR REPLACE FUNCTION zv_config_bump() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN UPDATE "
    "zv_config_generation SET n = n + 1; RETURN NULL; END $$",
    "CREATE OR REPLACE TRIGGER zv_config_bump AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON zv_config FOR "
    "EACH STATEMENT EXECUTE FUNCTION zv_config_bump()",
};
// The tables' and the trigger's row identities move when a table is replaced or the
// trigger is created again, disabled or enabled (rows may have changed unseen).
const char* const kPostgresCheck =
    "SELECT g.n, COUNT(t.oid), MIN(c.oid::text || '/' || t.xmin::text || '/' || "
    "'zv_config_generation'::regclass::oid::text) FROM zv_config_generation g LEFT JOIN pg_class c ON "
    "c.relname = 'zv_config' AND pg_table_is_visible(c.oid) LEFT JOIN pg_trigger t ON t.tgrelid = c.oid AND "
    "t.tgname = 'zv_config_bump' AND t.tgenabled <> 'D' GROUP BY g.n";
// One trigger covers all four events. The outer joins in the check keep the generation row even
// when the trigger is gone, so its absence shows as a count of 0.
constexpr int kPostgresTriggerCount = 1;

}  // namespace

// Creates whatever is missing and can be run again at any time; each successful run raises the
// generation. It answers 0 when the database is closed, of another kind or refuses a step.
int ZvConfig::ensureConfigGeneration() {
    static const char* const kFn = "int ZvConfig::ensureConfigGeneration()";
    if (!db_ || !db_->isOpen()) return 0;
    Backend b = backendOf(db_.get());
    if (b == Backend::Other) return 0;
    // The table and triggers, then one raise: changes made while a trigger was missing
    // are never taken for the generation before them.
    bool ok = db_->begin();
    if (ok) ok = db_->exec(kGenerationTable);
    std::vector<std::vector<string>> rows;
    if (ok)
        ok = db_->query("SELECT COUNT(*) FROM zv_config_generation", rows) && !rows.empty() &&
             !rows[0].empty();
    // Any count other than 1 is reset to a single row, because the UPDATE in the triggers raises
    // every row and the check would return several.
    if (ok && rows[0][0] != "1") {
        ok = db_->exec("DELETE FROM zv_config_generation") &&
             db_->exec("INSERT INTO zv_config_generation (n) VALUES (0)");
    }
    // Each step is tied to ok, so after the first failure no further statement is sent and error_
    // keeps the reason.
    if (b == Backend::Sqlite)
        for (const char* sql : kSqliteTriggers) ok = ok && db_->exec(sql);
    else
        for (const char* sql : kPostgresTriggers) ok = ok && db_->exec(sql);
    if (ok) ok = db_->exec("UPDATE zv_config_generation SET n = n + 1");
    if (ok) ok = db_->commit();
    if (!ok) {
        // Copied before rollback(), which may put an error of its own in error_.
        string why = db_->error();
        db_->rollback();
        dprintfx(D_ALWAYS, "%s: Cannot keep the configuration generation: %s\n", kFn, why.c_str());
        return 0;
    }
    return 1;
}

// Joins the counter and the identity of the tables and triggers into one token to compare for
// equality: n = 42 with SQLite schema version 7 gives 42/7. An empty text means that no generation
// can be given, for example when one of three SQLite triggers is missing and the count is 2. It
// must not be taken as a match for another empty text.
string ZvConfig::configGeneration() {
    if (!db_ || !db_->isOpen()) return string();
    Backend b = backendOf(db_.get());
    if (b == Backend::Other) return string();
    std::vector<std::vector<string>> rows;
    if (!db_->query(b == Backend::Sqlite ? kSqliteCheck : kPostgresCheck, rows)) return string();
    int triggers = b == Backend::Sqlite ? kSqliteTriggerCount : kPostgresTriggerCount;
    if (rows.size() != 1 || rows[0].size() != 3 || !rows[0][0].isint() || !rows[0][1].isint() ||
        rows[0][1].toint() != triggers || rows[0][2].empty())
        return string();
    string token = rows[0][0];
    token += "/";
    token += rows[0][2];
    return token;
}

namespace {

const char* const kHostTable =
    "CREATE TABLE IF NOT EXISTS zv_registered_hosts (host VARCHAR(1024) PRIMARY KEY, config_host "
    "VARCHAR(1024), "
    "registered BIGINT)";

// Shared first step of the host methods. It creates the table on demand, so they also work on a
// database that has never registered a host; fn serves the log lines only.
bool hostTable(zv::OdbcPool* db, const char* fn) {
    if (!db || !db->isOpen()) {
        dprintfx(D_ALWAYS, "%s: The configuration database is not open.\n", fn);
        return false;
    }
    if (!db->exec(kHostTable)) {
        dprintfx(D_ALWAYS, "%s: Cannot create the host registration table: %s\n", fn, db->error().c_str());
        return false;
    }
    return true;
}

}  // namespace

int ZvConfig::registerHost(const char* host, const char* configHost) {
    static const char* const kFn = "int ZvConfig::registerHost(char*, char*)";
    if (!host || !*host || !hostTable(db_.get(), kFn)) return 0;
    // A missing configuration host is stored as an empty text, so the comparison with the stored
    // row works for it too.
    string h(host), c(configHost ? configHost : "");
    // Present: the configuration host changes, the registration keeps its place (the
    // same registration again writes nothing: every configurator run registers).
    // Absent: a new row; a row another master inserted meanwhile turns it into an update.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<std::vector<string>> rows;
        if (!db_->query("SELECT host, config_host FROM zv_registered_hosts WHERE host = ?", {h}, rows)) break;
        if (!rows.empty()) {
            if (rows[0].size() > 1 && rows[0][1] == c) return 1;
            if (db_->exec("UPDATE zv_registered_hosts SET config_host = ? WHERE host = ?", {c, h})) return 1;
            break;
        }
        // Microseconds, so that registrations within one second keep their order.
        long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        string when = string::format("%lld", us);
        // A failed insert is not final in the first pass. The second pass looks again: if another
        // writer's row caused the key conflict it is now found and updated, otherwise the insert
        // is tried once more.
        if (db_->exec("INSERT INTO zv_registered_hosts (host, config_host, registered) VALUES (?, ?, ?)",
                      {h, c, when}))
            return 1;
    }
    dprintfx(D_ALWAYS, "%s: Cannot register host %s: %s\n", kFn, host, db_->error().c_str());
    return 0;
}

int ZvConfig::deregisterHost(const char* host) {
    static const char* const kFn = "int ZvConfig::deregisterHost(char*)";
    if (!host || !*host || !hostTable(db_.get(), kFn)) return 0;
    // Removing a host that was never registered also succeeds, as query() accepts a statement that
    // matches no row.
    if (db_->exec("DELETE FROM zv_registered_hosts WHERE host = ?", {string(host)})) return 1;
    dprintfx(D_ALWAYS, "%s: Cannot deregister host %s: %s\n", kFn, host, db_->error().c_str());
    return 0;
}

// Answers the number of hosts, oldest registration first and by name where times are equal. 0
// means that none is registered, while -1 means that the list could not be read; hosts is empty in
// both cases.
int ZvConfig::getRegisteredHostList(std::vector<string>& hosts) {
    static const char* const kFn = "int ZvConfig::getRegisteredHostList()";
    hosts.clear();
    if (!hostTable(db_.get(), kFn)) return -1;
    std::vector<std::vector<string>> rows;
    if (!db_->query("SELECT host FROM zv_registered_hosts ORDER BY registered, host", rows)) {
        dprintfx(D_ALWAYS, "%s: Cannot read the registered hosts: %s\n", kFn, db_->error().c_str());
        return -1;
    }
    for (auto& r : rows)
        if (!r.empty() && !r[0].empty()) hosts.push_back(r[0]);
    return static_cast<int>(hosts.size());
}
