// The database under the registry calls: one SQLite connection per process, shared by all
// threads, opened lazily at the current root.
//
// Tables: `keys` (id, parent, name, written) with the root HKLM as id 1, and `vals` (key, name,
// type, data) whose rowid gives the creation order. Names compare with NOCASE. Key ids are never
// reused (AUTOINCREMENT), so a handle to a deleted key can never reach a new key of the same id.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/base/wintypes.h"

namespace aer::reg {

inline constexpr int64_t kRootKeyId = 1;

// Serialises every use of the connection and of the handle table in this process.
std::mutex& StoreLock();

// Opens the database if it is not open yet. Requires StoreLock.
LONG StoreOpenLocked();
// Closes the connection; the next call opens the database at `root` ("" = the system root).
void StoreUseRootLocked(const std::string& root);

// Records a database failure (stderr and RegistryLastError) and gives the Win32 result for it.
LONG StoreFail(int sqliteResult, const char* what);
void StoreClearError();
std::string StoreLastError();

// A cached prepared statement, reset and unbound when the use ends. Requires StoreLock.
class Statement {
 public:
  explicit Statement(const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  int prepare_result() const { return prepare_result_; }
  void Bind(int index, int64_t value);
  void Bind(int index, const std::string& text);
  void BindBlob(int index, const void* data, size_t size);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Rows changed by the last completed step.
  int Changes();
  // Row id of the last row this connection inserted.
  int64_t LastRowId();
  int64_t Int(int column);
  std::string Text(int column);
  // Points into the statement's row; valid until the next Step or the end of the use.
  const void* Blob(int column, size_t* size);

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int prepare_result_ = SQLITE_OK;
};

// A transaction: IMMEDIATE for writers (so that the busy timeout applies to the write lock
// instead of failing on upgrade), deferred for readers (one consistent snapshot). Rolls back
// unless committed. Requires StoreLock.
class Transaction {
 public:
  explicit Transaction(bool write);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  LONG begin_result() const { return begin_result_; }
  LONG Commit();

 private:
  bool open_ = false;
  LONG begin_result_ = 0;
};

// Current time as FILETIME ticks (100 ns since 1601).
int64_t StoreNow();

}  // namespace aer::reg
