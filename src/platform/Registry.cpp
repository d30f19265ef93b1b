/*
 * Keeps a tree of keys with typed values in a SQLite file. A Registry holds a current key and a
 * connection, which SharedDb hands to several objects or OpenDb opens for one alone; opening also
 * brings the schema up to date. Each operation on the open database locks the connection's mutex
 * through Lock, then runs cached statements by way of Stmt, and data changes run inside a
 * Transaction. The mutex is not recursive, so methods built on others, such as ReadBool or
 * WriteFloat, take no lock themselves. On leaving a method, the destructors reset the statement,
 * roll back if needed, and unlock, in that order.
 */
#include "platform/Registry.h"

#include "platform/Paths.h"
#include "platform/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unordered_map>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {

// One connection per database file and process. Every operation holds `mutex` for its
// whole statement or transaction, so Registry objects on several threads never interleave.
struct RegistryConnection {
    sqlite3* handle = nullptr;
    // The process that opened the handle. After a fork the child still sees the parent's number
    // here, which is how SharedDb and the destructor know that the connection is not its own.
    pid_t pid = getpid();
    std::string path;
    std::mutex mutex;
    int busyMs = Registry::kDefaultBusyMs; // the busy timeout set on the handle
    std::unordered_map<std::string, sqlite3_stmt*> statements;

    ~RegistryConnection() {
        // A connection inherited over fork belongs to the parent: closing it here could
        // checkpoint or remove the parent's journal, so the child leaves it alone.
        if (pid != getpid())
            return;
        // Statements go before the handle, because close_v2 keeps the connection alive as long as
        // a statement is left unfinalized. After a failed open the handle may be null, which
        // close_v2 accepts.
        for (auto& [sql, stmt] : statements)
            sqlite3_finalize(stmt);
        sqlite3_close_v2(handle);
    }

    [[noreturn]] void Fail(const std::string& what) const {
        // Code and message are read from the handle, so Fail must be called before another SQLite
        // call on it replaces them.
        const int code = sqlite3_errcode(handle);
        throw RegistryError("registry " + path + ": " + what + ": " + sqlite3_errmsg(handle),
                            code == SQLITE_BUSY || code == SQLITE_LOCKED);
    }

    void Exec(const char* sql) {
        if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            Fail(sql);
    }
};

namespace {

// These numbers are stored in reg_values.type, so they must keep their meaning for existing
// databases. TypeOf and WriteValue map them to and from RegType.
constexpr int kTextType = 1;
constexpr int kIntegerType = 2;
constexpr int kBinaryType = 3;

// A cached prepared statement, reset and cleared when the holder goes.
class Stmt {
public:
    // Takes the statement for this SQL from the connection's cache or prepares it. Two live
    // holders of the same text would share one SQLite statement and disturb each other's bindings
    // and rows, so a holder must end before the next with that text begins, as in CreateKey's
    // loop.
    Stmt(RegistryConnection& db, const char* sql);
    ~Stmt() {
        // Resetting ends the statement's read, which would otherwise keep its snapshot open; the
        // bindings are cleared because the statement itself stays in the cache.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& Text(int index, const std::string& text) {
        Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& Blob(int index, const void* data, int size) {
        // A null pointer would be bound as SQL NULL, so an empty buffer is bound as a blob of
        // length zero.
        Check(size == 0 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                        : sqlite3_bind_blob(stmt_, index, data, size, SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& Int(int index, int64_t value) {
        Check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    // True while there is a row.
    bool Step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        db_.Fail(sqlite3_sql(stmt_));
    }
    int64_t ColumnInt(int column) { return sqlite3_column_int64(stmt_, column); }
    std::string ColumnBytes(int column) {
        const void* data = sqlite3_column_blob(stmt_, column);
        const int size = sqlite3_column_bytes(stmt_, column);
        return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                    : std::string();
    }
    int Changes() { return sqlite3_changes(db_.handle); }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK)
            db_.Fail("bind");
    }
    RegistryConnection& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

Stmt::Stmt(RegistryConnection& db, const char* sql) : db_(db) {
    auto found = db.statements.find(sql);
    if (found != db.statements.end()) {
        stmt_ = found->second;
        return;
    }
    if (sqlite3_prepare_v3(db.handle, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
        SQLITE_OK)
        db.Fail(std::string("prepare ") + sql);
    db.statements.emplace(sql, stmt_);
}

// One write: committed when Commit() is reached, rolled back when anything raises.
class Transaction {
public:
    // IMMEDIATE takes the write lock at once: waiting for another writer happens here, within the
    // busy timeout, and what is read inside the transaction can not be changed by others before
    // the write. If BEGIN fails the object is never built and nothing is rolled back.
    explicit Transaction(RegistryConnection& db) : db_(db) { db_.Exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!done_)
            sqlite3_exec(db_.handle, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit() {
        // done_ is set only after COMMIT succeeds; if it raises, the destructor still rolls back.
        db_.Exec("COMMIT");
        done_ = true;
    }

private:
    RegistryConnection& db_;
    bool done_ = false;
};

// Step-by-step schema changes; step i brings the database from version i to i + 1.
// Never change a step once released: add a new one.
const char* const kMigrations[] = {
    // 0 -> 1: keys as a tree with their full paths, typed values.
    "CREATE TABLE reg_keys ("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER REFERENCES reg_keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  path TEXT NOT NULL UNIQUE);"
    "CREATE INDEX reg_keys_parent ON reg_keys(parent);"
    "INSERT INTO reg_keys(id, parent, name, path) VALUES (1, NULL, '', '\\');"
    "CREATE TABLE reg_values ("
    "  key INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data,"
    "  PRIMARY KEY (key, name));",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

int SchemaVersion(RegistryConnection& db) {
    Stmt table(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
    // The table is looked up first because preparing a query on a missing table fails. A new file
    // thus counts as version 0, and so does an empty schema_version, where max gives NULL, read as
    // 0.
    if (!table.Step())
        return 0;
    Stmt version(db, "SELECT max(version) FROM schema_version");
    return version.Step() ? static_cast<int>(version.ColumnInt(0)) : 0;
}

void Migrate(RegistryConnection& db) {
    // Checked without a transaction first, so opening a current database takes no write lock.
    if (SchemaVersion(db) == kSchemaVersion)
        return;
    Transaction txn(db);
    int version = SchemaVersion(db); // again: another process may have been first
    if (version > kSchemaVersion)
        throw RegistryError("registry " + db.path + ": schema version " + std::to_string(version) +
                            " is newer than this program (" + std::to_string(kSchemaVersion) + ")");
    if (version == 0)
        db.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    // A new database starts at 0, runs kMigrations[0] and stops at 1. The steps and the new
    // version number are committed together, so a failure in one of them leaves the old schema.
    for (; version < kSchemaVersion; ++version)
        db.Exec(kMigrations[version]);
    db.Exec("DELETE FROM schema_version");
    Stmt set(db, "INSERT INTO schema_version(version) VALUES (?1)");
    set.Int(1, kSchemaVersion).Step();
    txn.Commit();
}

// SQLite gives its side files (-wal, -shm) the mode of the database file, and creates the
// database itself by the umask: create it readable by the user alone first, and close an
// older database to others (the side files follow when they are next created).
//
// An existing database is never opened here. SQLite's locks are POSIX locks, and closing
// any descriptor of a file drops every such lock the process holds on it: a second
// connection of this process (the record queue's) would leave the first one unlocked, and
// another process closing the database would then take it for unused and remove the
// write-ahead log under it. An O_PATH descriptor's close releases no lock.
void CreatePrivately(const std::string& path) {
    const int fd =
        open(path.c_str(),
             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd); // made just now: nobody holds a lock on it yet
        return;
    }
    if (errno != EEXIST)
        return; // opening it for real says why, or it is a read-only machine-wide one
    const int handle = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0)
        return;
    struct stat st {};
    // Only the user's own regular file is narrowed: 0644 has 044 within 077 and becomes 0600. The
    // change goes through /proc because fchmod refuses an O_PATH descriptor.
    if (fstat(handle, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) != 0)
        chmod(("/proc/self/fd/" + std::to_string(handle)).c_str(), st.st_mode & 0700);
    close(handle);
}

std::shared_ptr<RegistryConnection> OpenDb(const std::string& path) {
    auto db = std::make_shared<RegistryConnection>();
    db->path = path;
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        MakeFolders(path.substr(0, slash));
    // A database we may read but not change (a machine-wide one): open it read-only, so
    // reads work without a writable journal; writes then raise.
    // SQLite would open a FIFO under one of its names and then wait on it for ever.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (!RegularOrMissing(path + suffix)) {
            const int error = errno;
            throw RegistryError("registry " + path + suffix + ": " + OpenErrorText(error));
        }
    }
    CreatePrivately(path);
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // Folder rights count too, because SQLite creates its journal files beside the database. A
    // missing file is not treated as read-only: it goes on to the creating open, which reports
    // what fails.
    const bool readOnly = access(path.c_str(), F_OK) == 0 &&
                          (access(path.c_str(), W_OK) != 0 || access(folder.c_str(), W_OK) != 0);
    const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db->handle, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db->handle ? sqlite3_errmsg(db->handle) : "out of memory";
        throw RegistryError("registry " + path + ": can not open: " + message);
    }
    sqlite3_extended_result_codes(db->handle, 1);
    sqlite3_busy_timeout(db->handle, db->busyMs);
    // The setting belongs to the connection, not the file; without it, deleting a key could leave
    // its values behind. It has no effect inside a transaction, so it comes before Migrate.
    db->Exec("PRAGMA foreign_keys = ON");
    if (!sqlite3_db_readonly(db->handle, "main")) {
        // WAL lets readers go on beside a writer. NORMAL keeps every commit through a
        // crash or kill of any process and the file sound through a power cut (which may
        // only take back the last commits), without a disk flush per write: the model
        // saves thousands of values at shut-down.
        Stmt wal(*db, "PRAGMA journal_mode = WAL");
        wal.Step();
        db->Exec("PRAGMA synchronous = NORMAL");
    }
    Migrate(*db);
    return db;
}

// Callers that give the same path text get one connection per process. The cache holds weak
// pointers, so the last Registry to go closes the connection. In a forked child the pid differs
// and a new connection replaces the slot. The lock stays held during OpenDb, so two threads can
// not open the same path twice.
std::shared_ptr<RegistryConnection> SharedDb(const std::string& path) {
    static std::mutex cacheMutex;
    static std::map<std::string, std::weak_ptr<RegistryConnection>> cache;
    std::lock_guard lock(cacheMutex);
    auto& slot = cache[path];
    if (auto db = slot.lock(); db && db->pid == getpid())
        return db;
    auto db = OpenDb(path);
    slot = db;
    return db;
}

// One row of reg_values: number is filled for an Integer, bytes for the other types. Type None
// stands for a missing key, a missing value or an unknown type code.
struct StoredValue {
    RegType type = RegType::None;
    std::string bytes;
    int64_t number = 0;
};

RegType TypeOf(int64_t code) {
    switch (code) {
    case kTextType:
        return RegType::Text;
    case kIntegerType:
        return RegType::Integer;
    case kBinaryType:
        return RegType::Binary;
    default:
        return RegType::None;
    }
}

StoredValue Load(RegistryConnection& db, const std::string& key, const std::string& name) {
    Stmt q(db, "SELECT v.type, v.data FROM reg_values v JOIN reg_keys k ON k.id = v.key "
               "WHERE k.path = ?1 AND v.name = ?2");
    q.Text(1, key).Text(2, name);
    StoredValue value;
    if (!q.Step())
        return value;
    value.type = TypeOf(q.ColumnInt(0));
    if (value.type == RegType::Integer)
        value.number = q.ColumnInt(1);
    else
        value.bytes = q.ColumnBytes(1);
    return value;
}

int64_t KeyId(RegistryConnection& db, const std::string& key) {
    Stmt q(db, "SELECT id FROM reg_keys WHERE path = ?1");
    q.Text(1, key);
    return q.Step() ? q.ColumnInt(0) : 0;
}

// Walks down from the root and adds what is missing: for "\A\B" it inserts "\A" under "\", then
// "\A\B" under "\A". The UNIQUE path makes OR IGNORE skip keys that exist. The key must be
// normalized, as the last lookup compares its exact text, and the caller holds the transaction, so
// a failure leaves no half-built path.
int64_t CreateKey(RegistryConnection& db, const std::string& key) {
    std::string path;
    std::string parent = "\\";
    for (const auto& part : SplitKey(key)) {
        path += "\\" + part;
        Stmt insert(db, "INSERT OR IGNORE INTO reg_keys(parent, name, path) "
                        "SELECT id, ?2, ?3 FROM reg_keys WHERE path = ?1");
        insert.Text(1, parent).Text(2, part).Text(3, path).Step();
        parent = path;
    }
    return KeyId(db, key);
}

const char* TypeName(RegType type) {
    switch (type) {
    case RegType::Text:
        return "text";
    case RegType::Integer:
        return "integer";
    case RegType::Binary:
        return "binary";
    case RegType::None:
        break;
    }
    return "unknown";
}

[[noreturn]] void WrongType(const std::string& key, const std::string& name, RegType found,
                            RegType wanted) {
    throw RegistryError("invalid data type for '" + name + "' in " + key + ": " + TypeName(found) +
                        ", expected " + TypeName(wanted));
}

} // namespace

// Empty parts are dropped, so leading, doubled and trailing backslashes do not matter: "\A\\B\"
// gives "A" and "B". Empty text and "\" give no parts.
std::vector<std::string> SplitKey(const std::string& key) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('\\', start);
        if (end == std::string::npos)
            end = key.size();
        if (end > start)
            parts.push_back(key.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string NormalizeKey(const std::string& key) {
    std::string result;
    for (const auto& part : SplitKey(key))
        result += "\\" + part;
    return result.empty() ? std::string("\\") : result;
}

Registry::Registry(const std::string& databasePath, RegistryLink link)
    : db_(link == RegistryLink::Shared ? SharedDb(databasePath) : OpenDb(databasePath)),
      path_(databasePath) {}

// The busy timeout belongs to the connection but each Registry has its own, so it is set again
// when the last user had another. This happens under the mutex, and the caller must keep the
// returned lock until its statements are done.
std::unique_lock<std::mutex> Registry::Lock() const {
    std::unique_lock lock(db_->mutex);
    if (db_->busyMs != busyMs_) {
        sqlite3_busy_timeout(db_->handle, busyMs_);
        db_->busyMs = busyMs_;
    }
    return lock;
}

Registry::~Registry() = default;

std::string Registry::DefaultDatabasePath() {
    return HomeFolder() + "registry.db";
}

// A leading backslash makes the key absolute; otherwise it is taken below current_. With current_
// at "\A", "B" gives "\A\B" and empty text gives "\A" itself.
std::string Registry::Resolve(const std::string& key) const {
    if (!key.empty() && key.front() == '\\')
        return NormalizeKey(key);
    return NormalizeKey(current_ + "\\" + key);
}

bool Registry::OpenKey(const std::string& key, bool create) {
    const std::string path = Resolve(key);
    const auto lock = Lock();
    if (KeyId(*db_, path) == 0) {
        if (!create)
            return false;
        Transaction txn(*db_);
        if (CreateKey(*db_, path) == 0)
            throw RegistryError("registry: can not create key " + path);
        txn.Commit();
    }
    // current_ moves only on success, so a missing key or an error leaves the earlier key open.
    current_ = path;
    return true;
}

void Registry::CloseKey() {
    current_ = "\\";
}

bool Registry::KeyExists(const std::string& key) {
    const std::string path = Resolve(key);
    const auto lock = Lock();
    return KeyId(*db_, path) != 0;
}

bool Registry::DeleteKey(const std::string& key) {
    const std::string path = Resolve(key);
    // Every other key hangs below the root row, and CreateKey needs it as its first parent.
    if (path == "\\")
        throw RegistryError("registry: the root key can not be deleted");
    const auto lock = Lock();
    Transaction txn(*db_);
    // The key and everything whose path starts with key + "\" ("]" follows "\").
    Stmt del(*db_, "DELETE FROM reg_keys WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
    // For "\A" the range runs from "\A\" up to, but not including, "\A]", so "\A\B" goes and "\AB"
    // stays. Values follow by the cascade, which sqlite3_changes does not count.
    del.Text(1, path).Text(2, path + "\\").Text(3, path + "]").Step();
    const bool deleted = del.Changes() > 0;
    txn.Commit();
    return deleted;
}

std::vector<std::string> Registry::GetKeyNames() {
    const auto lock = Lock();
    Stmt q(*db_, "SELECT c.name FROM reg_keys c JOIN reg_keys p ON c.parent = p.id "
                 "WHERE p.path = ?1 ORDER BY c.id");
    q.Text(1, current_);
    std::vector<std::string> names;
    while (q.Step())
        names.push_back(q.ColumnBytes(0));
    return names;
}

std::vector<std::string> Registry::GetValueNames() {
    const auto lock = Lock();
    Stmt q(*db_, "SELECT v.name FROM reg_values v JOIN reg_keys k ON k.id = v.key "
                 "WHERE k.path = ?1 ORDER BY v.rowid");
    // Rowids give the order in which values were first written; the upsert in WriteValue keeps a
    // row's rowid, so overwriting does not move a name.
    q.Text(1, current_);
    std::vector<std::string> names;
    while (q.Step())
        names.push_back(q.ColumnBytes(0));
    return names;
}

bool Registry::ValueExists(const std::string& name) {
    return GetDataType(name) != RegType::None;
}

RegType Registry::GetDataType(const std::string& name) {
    const auto lock = Lock();
    return Load(*db_, current_, name).type;
}

int Registry::GetDataSize(const std::string& name) {
    const auto lock = Lock();
    const StoredValue value = Load(*db_, current_, name);
    switch (value.type) {
    case RegType::None:
        return -1;
    case RegType::Integer:
        return 4;
    default:
        return static_cast<int>(value.bytes.size());
    }
}

bool Registry::DeleteValue(const std::string& name) {
    const auto lock = Lock();
    Transaction txn(*db_);
    Stmt del(*db_, "DELETE FROM reg_values WHERE name = ?2 AND "
                   "key = (SELECT id FROM reg_keys WHERE path = ?1)");
    del.Text(1, current_).Text(2, name).Step();
    const bool deleted = del.Changes() > 0;
    txn.Commit();
    return deleted;
}

// A missing value gives empty text, as ReadBinary gives no bytes, while ReadInteger raises;
// ValueExists tells a missing value from an empty one.
std::string Registry::ReadString(const std::string& name) {
    const auto lock = Lock();
    StoredValue value = Load(*db_, current_, name);
    if (value.type == RegType::None)
        return {};
    if (value.type != RegType::Text)
        WrongType(current_, name, value.type, RegType::Text);
    return std::move(value.bytes);
}

int32_t Registry::ReadInteger(const std::string& name) {
    const auto lock = Lock();
    const StoredValue value = Load(*db_, current_, name);
    if (value.type == RegType::None)
        throw RegistryError("value '" + name + "' does not exist in " + current_);
    if (value.type != RegType::Integer)
        WrongType(current_, name, value.type, RegType::Integer);
    return static_cast<int32_t>(value.number);
}

std::vector<uint8_t> Registry::ReadBinary(const std::string& name) {
    const auto lock = Lock();
    const StoredValue value = Load(*db_, current_, name);
    if (value.type == RegType::None)
        return {};
    if (value.type != RegType::Binary)
        WrongType(current_, name, value.type, RegType::Binary);
    return {value.bytes.begin(), value.bytes.end()};
}

int Registry::ReadBinaryData(const std::string& name, void* buf, int size) {
    const std::vector<uint8_t> bytes = ReadBinary(name);
    // A negative size is tested first, because as size_t it would turn into a huge number and
    // pass. For an empty or missing value buf is not touched and 0 is returned.
    if (size < 0 || bytes.size() > static_cast<size_t>(size))
        throw RegistryError("value '" + name + "' in " + current_ + " is " +
                            std::to_string(bytes.size()) + " bytes long, more than " +
                            std::to_string(size));
    if (!bytes.empty())
        std::memcpy(buf, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}

bool Registry::ReadBool(const std::string& name) {
    return ReadInteger(name) != 0;
}

// The value is stored as the raw bytes of a double, so a Binary value of that size is accepted
// whatever wrote it; a missing value has 0 bytes and raises.
double Registry::ReadFloat(const std::string& name) {
    const std::vector<uint8_t> bytes = ReadBinary(name);
    double value = 0;
    if (bytes.size() != sizeof value)
        throw RegistryError("value '" + name + "' in " + current_ + " is not a floating number (" +
                            std::to_string(bytes.size()) + " bytes)");
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

std::map<std::string, RegValue> Registry::ReadValues() {
    const auto lock = Lock();
    Stmt q(*db_, "SELECT v.name, v.type, v.data FROM reg_values v JOIN reg_keys k ON k.id = v.key "
                 "WHERE k.path = ?1");
    q.Text(1, current_);
    std::map<std::string, RegValue> values;
    while (q.Step()) {
        RegValue& value = values[q.ColumnBytes(0)];
        value.Type = TypeOf(q.ColumnInt(1));
        if (value.Type == RegType::Integer)
            value.Number = q.ColumnInt(2);
        else
            value.Bytes = q.ColumnBytes(2);
    }
    return values;
}

// The number changes when another connection commits to the database, not through writes on this
// one, so Registry objects sharing this connection do not show up in it. Compare only numbers from
// the same connection.
int64_t Registry::DataVersion() {
    const auto lock = Lock();
    Stmt q(*db_, "PRAGMA data_version");
    return q.Step() ? q.ColumnInt(0) : 0;
}

void Registry::WriteValue(const std::string& name, RegType type, const void* data, int size,
                          int64_t number) {
    const auto lock = Lock();
    Transaction txn(*db_);
    // Looked up inside the transaction, so the key can not be deleted between this check and the
    // insert.
    const int64_t key = KeyId(*db_, current_);
    if (key == 0)
        throw RegistryError("failed to set data for '" + name + "': key " + current_ +
                            " does not exist");
    Stmt put(*db_,
             "INSERT INTO reg_values(key, name, type, data) VALUES (?1, ?2, ?3, ?4) "
             "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    put.Int(1, key).Text(2, name);
    switch (type) {
    case RegType::Text:
        put.Int(3, kTextType)
            .Text(4, std::string(static_cast<const char*>(data), static_cast<size_t>(size)));
        break;
    case RegType::Integer:
        put.Int(3, kIntegerType).Int(4, number);
        break;
    default:
        put.Int(3, kBinaryType).Blob(4, data, size);
        break;
    }
    put.Step();
    txn.Commit();
}

void Registry::WriteString(const std::string& name, const std::string& value) {
    WriteValue(name, RegType::Text, value.data(), static_cast<int>(value.size()), 0);
}

void Registry::WriteInteger(const std::string& name, int32_t value) {
    WriteValue(name, RegType::Integer, nullptr, 0, value);
}

void Registry::WriteBinary(const std::string& name, const void* data, int size) {
    // Null data is allowed only with size 0, which stores an empty Binary value, still found by
    // ValueExists.
    if (size < 0 || (size > 0 && data == nullptr))
        throw RegistryError("failed to set data for '" + name + "': invalid buffer");
    WriteValue(name, RegType::Binary, data, size, 0);
}

void Registry::WriteBool(const std::string& name, bool value) {
    WriteInteger(name, value ? 1 : 0);
}

void Registry::WriteFloat(const std::string& name, double value) {
    WriteBinary(name, &value, sizeof value);
}

} // namespace vq
