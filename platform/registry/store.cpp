/*
 * Keeps the process's single SQLite connection to the registry database, plus the helpers built on
 * it. StoreOpenLocked creates the file with fixed permissions, opens it in WAL mode and creates
 * the tables inside an immediate transaction. StoreUseRootLocked closes the connection so that the
 * next open uses a new root. Statement hands out prepared statements cached on the connection, and
 * Transaction wraps BEGIN and COMMIT and rolls back when it goes out of scope uncommitted.
 * Failures go through StoreFail, which maps SQLite codes to Win32 results and records the text as
 * a per-thread last error; every part relies on the caller holding StoreLock.
 */
#include "platform/registry/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/base/winerror.h"
#include "platform/sysroot/sysroot.h"

namespace aer::reg {
namespace {

// Long enough to ride out another process's burst of writes, short enough that a database held
// by a stuck process gives an error instead of hanging the caller.
constexpr int kBusyTimeoutMs = 10000;

// Runs inside the BEGIN IMMEDIATE of StoreOpenLocked. IF NOT EXISTS and INSERT OR IGNORE make it
// do nothing on an existing database, and the last statement makes sure the root key row (id 1,
// parent 0) is present.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  written INTEGER NOT NULL,"
    "  UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key, name));"
    "INSERT OR IGNORE INTO keys(id, parent, name, written) VALUES(1, 0, '', 0);";

// The connection and its statements, guarded by StoreLock().
struct Store {
  // Null while closed; StoreOpenLocked returns at once when it is set.
  sqlite3* db = nullptr;
  // Path of the last open, also the prefix of every error text StoreFail builds.
  std::string path;
  std::string root;  // "" = the system root of the environment
  // Keyed by the SQL pointer, not its text: a call site passing the same string constant reuses
  // its statement, while equal text at another address prepares a second one. Only CloseLocked
  // finalizes them.
  std::unordered_map<const char*, sqlite3_stmt*> statements;
};

// A function-local static, so the store is built on first use.
Store& TheStore() {
  static Store store;
  return store;
}

// Per thread, so StoreLastError gives the calling thread's own last failure even if another thread
// has failed since.
thread_local std::string t_last_error;

// Statements are finalized before the connection closes, since sqlite3_close_v2 would otherwise
// defer the close until they were. Afterwards the store is ready to open again.
void CloseLocked(Store& store) {
  for (auto& entry : store.statements) sqlite3_finalize(entry.second);
  store.statements.clear();
  if (store.db != nullptr) sqlite3_close_v2(store.db);
  store.db = nullptr;
}

// Extended result codes are turned on, so the low byte recovers the primary code:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF = 5 = SQLITE_BUSY, which gives ERROR_BUSY. Any code
// not listed counts as an I/O failure.
LONG MapResult(int result) {
  switch (result & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Returns code unchanged so that callers can return the result of this call directly.
LONG FailText(LONG code, const std::string& text) {
  t_last_error = text;
  std::fprintf(stderr, "registry: %s\n", text.c_str());
  return code;
}

// Creates the database file with mode 0660 before SQLite does (SQLite would follow the umask);
// the WAL and shared-memory files take their mode from it.
LONG CreateFileLocked(const std::string& root, const std::string& path) {
  // The root directory must already exist; only the file is created here.
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return FailText(ERROR_PATH_NOT_FOUND,
                    "system root " + root + " does not exist (create it with `aersys install`)");
  // O_EXCL makes an existing file count as success and leaves its mode alone. fchmod sets 0660 on
  // a new file because the umask reduces the mode passed to open.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd >= 0) {
    fchmod(fd, 0660);
    close(fd);
  } else if (errno != EEXIST) {
    return FailText(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED,
                    "cannot create " + path + ": " + std::strerror(errno));
  }
  return ERROR_SUCCESS;
}

// Runs SQL that returns no rows; on failure, `what` becomes the context of the recorded error.
LONG ExecLocked(Store& store, const char* sql, const char* what) {
  int result = sqlite3_exec(store.db, sql, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) return StoreFail(result, what);
  return ERROR_SUCCESS;
}

}  // namespace

std::mutex& StoreLock() {
  static std::mutex lock;
  return lock;
}

LONG StoreOpenLocked() {
  Store& store = TheStore();
  if (store.db != nullptr) return ERROR_SUCCESS;
  // An empty root means the environment's system root, looked up again on each open.
  std::string root = store.root.empty() ? SystemRoot() : store.root;
  store.path = root + "/registry.db";
  LONG status = CreateFileLocked(root, store.path);
  if (status != ERROR_SUCCESS) return status;

  // The flags lack SQLITE_OPEN_CREATE, so the open relies on CreateFileLocked having made the
  // file. NOMUTEX is used because StoreLock serialises every use of the connection.
  int result = sqlite3_open_v2(store.path.c_str(), &store.db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (result != SQLITE_OK) {
    status = StoreFail(result, "cannot open the database");
    CloseLocked(store);
    return status;
  }
  sqlite3_busy_timeout(store.db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(store.db, 1);
  // WAL lets readers go on while one process writes; NORMAL sync keeps the database consistent
  // on a crash and may lose only the last commits on power loss, as a lazily flushed hive would.
  status = ExecLocked(store, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
                      "cannot open the database");
  if (status == ERROR_SUCCESS)
    status = ExecLocked(store, "BEGIN IMMEDIATE", "cannot open the database");
  if (status == ERROR_SUCCESS) {
    status = ExecLocked(store, kSchema, "cannot create the tables");
    if (status == ERROR_SUCCESS)
      status = ExecLocked(store, "COMMIT", "cannot create the tables");
    else
      sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // Any failure leaves the store closed, so the next call retries the whole open.
  if (status != ERROR_SUCCESS) CloseLocked(store);
  return status;
}

void StoreUseRootLocked(const std::string& root) {
  Store& store = TheStore();
  // Closing first means a connection never outlives its root; path is recomputed at the next open.
  CloseLocked(store);
  store.root = root;
}

LONG StoreFail(int sqliteResult, const char* what) {
  Store& store = TheStore();
  std::string text = store.path + ": " + what + ": ";
  // While a connection exists, its own message is more specific than the generic text for the
  // code. StoreOpenLocked calls this before closing, so that message is still available.
  text += store.db != nullptr ? sqlite3_errmsg(store.db) : sqlite3_errstr(sqliteResult);
  return FailText(MapResult(sqliteResult), text);
}

void StoreClearError() { t_last_error.clear(); }

std::string StoreLastError() { return t_last_error; }

Statement::Statement(const char* sql) {
  Store& store = TheStore();
  auto found = store.statements.find(sql);
  if (found != store.statements.end()) {
    stmt_ = found->second;
    return;
  }
  prepare_result_ = sqlite3_prepare_v3(store.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (prepare_result_ != SQLITE_OK) {
    // On failure, prepare_result_ holds the code and ok() is false; a cache hit leaves
    // prepare_result_ at SQLITE_OK.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return;
  }
  store.statements.emplace(sql, stmt_);
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // The next Statement for the same SQL then starts a fresh run, with no values left bound from
  // this one.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::Bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::Bind(int index, const std::string& text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Statement::BindBlob(int index, const void* data, size_t size) {
  // A zero-length blob bound from a pointer would be NULL; the column wants an empty blob.
  if (size == 0)
    sqlite3_bind_zeroblob(stmt_, index, 0);
  else
    sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
}

int Statement::Step() { return sqlite3_step(stmt_); }

int Statement::Changes() { return sqlite3_changes(sqlite3_db_handle(stmt_)); }

int64_t Statement::LastRowId() { return sqlite3_last_insert_rowid(sqlite3_db_handle(stmt_)); }

int64_t Statement::Int(int column) { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // The size is read after sqlite3_column_text, so it counts the bytes of the text form; a NULL
  // column gives an empty string.
  int size = sqlite3_column_bytes(stmt_, column);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
}

const void* Statement::Blob(int column, size_t* size) {
  const void* data = sqlite3_column_blob(stmt_, column);
  *size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
  return data;
}

Transaction::Transaction(bool write) {
  // IMMEDIATE takes the write lock at once, waiting under the busy timeout; a plain BEGIN takes
  // locks only when it first reads.
  int result = sqlite3_exec(TheStore().db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) {
    begin_result_ = StoreFail(result, "cannot begin a transaction");
    return;
  }
  open_ = true;
}

Transaction::~Transaction() {
  if (open_) sqlite3_exec(TheStore().db, "ROLLBACK", nullptr, nullptr, nullptr);
}

LONG Transaction::Commit() {
  int result = sqlite3_exec(TheStore().db, "COMMIT", nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) return StoreFail(result, "cannot commit");
  // open_ stays true when COMMIT fails, so the destructor still rolls back.
  open_ = false;
  return ERROR_SUCCESS;
}

int64_t StoreNow() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds divided by 100 give 100 ns ticks, so one second is 10,000,000 ticks. The constant
  // moves the count from the system clock's epoch to the 1601 epoch.
  int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  return ticks + 116444736000000000LL;
}

}  // namespace aer::reg
