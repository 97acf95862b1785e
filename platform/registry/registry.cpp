// The Win32 registry calls over the store. Every call takes the store lock, runs in one
// transaction and gives a Win32 result.
#include "platform/registry/registry.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/fault/fault.h"
#include "platform/registry/store.h"

// The object behind every HKEY other than HKEY_LOCAL_MACHINE: the row id of its key in the keys
// table. NewHandle allocates it and RegCloseKey frees it; the id can outlive its key row, which
// KeyOfLocked detects.
struct AerRegKey {
  int64_t id;
};

namespace {

using aer::reg::Statement;
using aer::reg::StoreFail;
using aer::reg::Transaction;

// Handles given out and not closed yet, so that a stale or foreign pointer is refused instead of
// followed. Guarded by StoreLock().
std::unordered_set<HKEY>& LiveHandles() {
  // A function-local static, so the set is constructed on first use, before any handle is
  // inserted.
  static std::unordered_set<HKEY> handles;
  return handles;
}

// Splits a backslash path into its names; empty names and names longer than a key name may be
// are refused. Null and "" give no names.
LONG SplitPath(LPCSTR path, std::vector<std::string>* names) {
  names->clear();
  // Null and "" both mean the starting key itself; callers then use it without walking.
  if (path == nullptr || path[0] == '\0') return ERROR_SUCCESS;
  const char* start = path;
  for (const char* p = path;; ++p) {
    if (*p == '\\' || *p == '\0') {
      size_t length = static_cast<size_t>(p - start);
      // A leading, trailing or doubled backslash makes an empty name and is refused, as is a
      // 256-character name; 255 characters are accepted.
      if (length == 0 || length > AER_MAX_KEY_NAME) return ERROR_BAD_PATHNAME;
      names->emplace_back(start, length);
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  return ERROR_SUCCESS;
}

// A null value name and "" select the same row, the key's unnamed value.
std::string ValueName(LPCSTR name) { return name != nullptr ? std::string(name) : std::string(); }

// Opens the store and finds the key id of a handle; a handle whose key is gone gives
// ERROR_KEY_DELETED. Requires the store lock and an open transaction.
LONG KeyOfLocked(HKEY key, int64_t* id) {
  // HKEY_LOCAL_MACHINE is a fixed value rather than an allocated handle, so it maps straight to
  // the root row with no live-set check and no query.
  if (key == HKEY_LOCAL_MACHINE) {
    *id = aer::reg::kRootKeyId;
    return ERROR_SUCCESS;
  }
  // The set lookup comes before key->id is read, so a pointer that was never handed out, or was
  // already closed, is not dereferenced here.
  if (key == nullptr || LiveHandles().count(key) == 0) return ERROR_INVALID_HANDLE;
  Statement st("SELECT 1 FROM keys WHERE id = ?1");
  if (!st.ok()) return StoreFail(st.prepare_result(), "cannot read a key");
  st.Bind(1, key->id);
  int result = st.Step();
  // No row means the key was deleted after this handle was opened; the handle itself stays valid
  // until it is closed.
  if (result == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (result != SQLITE_ROW) return StoreFail(result, "cannot read a key");
  *id = key->id;
  return ERROR_SUCCESS;
}

// Finds one direct child by name. Its absence is ERROR_FILE_NOT_FOUND, which RegCreateKeyExA turns
// into a create.
LONG ChildLocked(int64_t parent, const std::string& name, int64_t* child) {
  Statement st("SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
  if (!st.ok()) return StoreFail(st.prepare_result(), "cannot read a key");
  st.Bind(1, parent);
  st.Bind(2, name);
  int result = st.Step();
  if (result == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (result != SQLITE_ROW) return StoreFail(result, "cannot read a key");
  *child = st.Int(0);
  return ERROR_SUCCESS;
}

// Follows the names one level at a time from `from`. An empty list gives `from` itself, and the
// first missing name stops the walk with ERROR_FILE_NOT_FOUND, leaving *id untouched.
LONG WalkLocked(int64_t from, const std::vector<std::string>& names, int64_t* id) {
  int64_t current = from;
  for (const std::string& name : names) {
    LONG status = ChildLocked(current, name, &current);
    if (status != ERROR_SUCCESS) return status;
  }
  *id = current;
  return ERROR_SUCCESS;
}

// Marks a key as written now; no row means the key was deleted.
LONG TouchLocked(int64_t id) {
  Statement st("UPDATE keys SET written = ?2 WHERE id = ?1");
  if (!st.ok()) return StoreFail(st.prepare_result(), "cannot write a key");
  st.Bind(1, id);
  st.Bind(2, aer::reg::StoreNow());
  int result = st.Step();
  if (result != SQLITE_DONE) return StoreFail(result, "cannot write a key");
  // Changes() counts the rows the UPDATE touched, so 0 means no row had this id.
  return st.Changes() == 0 ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

// Takes the store lock itself because callers use it after Run has released the lock. The handle
// is registered before it is returned, so later calls accept it.
HKEY NewHandle(int64_t id) {
  std::lock_guard<std::mutex> lock(aer::reg::StoreLock());
  HKEY handle = new AerRegKey{id};
  LiveHandles().insert(handle);
  return handle;
}

// Deletes the values and subkeys below `id`, and the key itself when `withKey`.
LONG DeleteTreeLocked(int64_t id, bool withKey) {
  // The recursive CTE collects the key and every descendant id. Values are deleted first, while
  // the key rows are still there for the CTE to find the whole tree.
  Statement values(
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
      "DELETE FROM vals WHERE key IN tree");
  if (!values.ok()) return StoreFail(values.prepare_result(), "cannot delete a key");
  values.Bind(1, id);
  int result = values.Step();
  if (result != SQLITE_DONE) return StoreFail(result, "cannot delete a key");
  Statement keys(
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
      "DELETE FROM keys WHERE id IN tree AND (id <> ?1 OR ?2)");
  // `id <> ?1` is false only for the starting key, and ?2 then decides whether it goes.
  // RegDeleteTreeA with a null subKey passes 0 to empty a key but keep it.
  if (!keys.ok()) return StoreFail(keys.prepare_result(), "cannot delete a key");
  keys.Bind(1, id);
  keys.Bind(2, withKey ? 1 : 0);
  result = keys.Step();
  if (result != SQLITE_DONE) return StoreFail(result, "cannot delete a key");
  return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *chars characters; the name and its NUL must fit.
LONG CopyName(const std::string& name, LPSTR buffer, LPDWORD chars) {
  if (chars == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
  // The NUL must fit too: a 4-character name needs *chars of 5. On a short buffer *chars is left
  // as it was.
  if (name.size() + 1 > *chars) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// The data protocol of the query calls: size only, short buffer, or the data.
LONG CopyData(const void* data, size_t size, LPBYTE buffer, LPDWORD bufferSize) {
  // Without a size pointer, only a query with no buffer succeeds, and nothing is copied.
  if (bufferSize == nullptr) return buffer != nullptr ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  if (buffer != nullptr) {
    // A short buffer gets the needed size back and is left untouched; a 12-byte value with
    // *bufferSize 8 gives ERROR_MORE_DATA and *bufferSize 12.
    if (*bufferSize < size) {
      *bufferSize = static_cast<DWORD>(size);
      return ERROR_MORE_DATA;
    }
    if (size > 0) std::memcpy(buffer, data, size);
  }
  *bufferSize = static_cast<DWORD>(size);
  return ERROR_SUCCESS;
}

// Splits the stored 64-bit time into the two 32-bit halves of a FILETIME; a null pointer means the
// caller did not ask for it.
void SetFileTime(int64_t ticks, PFILETIME time) {
  if (time == nullptr) return;
  time->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  time->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
}

}  // namespace

namespace {

// Runs `body` under the store lock inside one transaction; anything but success rolls back.
template <typename Body>
LONG Run(bool write, Body body) {
  // A write the failure switch fails is refused as a store that cannot write is.
  if (write && aer::fault::Hit(aer::fault::kRegistryWrite)) return ERROR_REGISTRY_IO_FAILED;
  // The mutex serialises the threads of this process; other processes are kept apart by the
  // database's transactions.
  std::lock_guard<std::mutex> lock(aer::reg::StoreLock());
  // Clearing first means a message kept for RegistryLastError describes a failure of this call.
  aer::reg::StoreClearError();
  LONG status = aer::reg::StoreOpenLocked();
  if (status != ERROR_SUCCESS) return status;
  Transaction transaction(write);
  if (transaction.begin_result() != ERROR_SUCCESS) return transaction.begin_result();
  status = body();
  // A failing body returns before Commit, so a multi-level create that fails partway leaves none
  // of its new keys behind.
  if (status != ERROR_SUCCESS) return status;
  return transaction.Commit();
}

// Inserts one key row stamped with the current time and gives its new row id, read from the
// statement right after the insert.
LONG CreateChildLocked(int64_t parent, const std::string& name, int64_t* child) {
  Statement st("INSERT INTO keys(parent, name, written) VALUES(?1, ?2, ?3)");
  if (!st.ok()) return StoreFail(st.prepare_result(), "cannot create a key");
  st.Bind(1, parent);
  st.Bind(2, name);
  st.Bind(3, aer::reg::StoreNow());
  int result = st.Step();
  if (result != SQLITE_DONE) return StoreFail(result, "cannot create a key");
  *child = st.LastRowId();
  return ERROR_SUCCESS;
}

}  // namespace

// The options and access mask are ignored. The path is split before Run, so a malformed path fails
// without opening the store.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> names;
  LONG status = SplitPath(subKey, &names);
  if (status != ERROR_SUCCESS) return status;
  int64_t id;
  status = Run(false, [&]() -> LONG {
    LONG rc = KeyOfLocked(key, &id);
    if (rc == ERROR_SUCCESS) rc = WalkLocked(id, names, &id);
    return rc;
  });
  // The handle is made only after the transaction has committed, so a failed open adds nothing to
  // the live set and leaves *result untouched.
  if (status == ERROR_SUCCESS) *result = NewHandle(id);
  return status;
}

// Opens or creates each level of the path in one write transaction; the class, options, access
// mask and security are ignored.
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> names;
  LONG status = SplitPath(subKey, &names);
  if (status != ERROR_SUCCESS) return status;
  int64_t id;
  bool created = false;
  status = Run(true, [&]() -> LONG {
    LONG rc = KeyOfLocked(key, &id);
    for (size_t i = 0; rc == ERROR_SUCCESS && i < names.size(); ++i) {
      rc = ChildLocked(id, names[i], &id);
      // Only a missing level is created. Every level after it is then missing too and is created
      // under it. With A existing, "A\B" creates only B and reports REG_CREATED_NEW_KEY.
      if (rc == ERROR_FILE_NOT_FOUND) {
        rc = CreateChildLocked(id, names[i], &id);
        created = true;
      }
    }
    return rc;
  });
  if (status != ERROR_SUCCESS) return status;
  *result = NewHandle(id);
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  // Closing the predefined root key is accepted and does nothing, since it was never allocated.
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(aer::reg::StoreLock());
  // Erasing from the live set both checks the handle and stops a second close of the same handle
  // from deleting it again.
  if (key == nullptr || LiveHandles().erase(key) == 0) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  // A buffer without a size is refused before the store is opened.
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  return Run(false, [&]() -> LONG {
    int64_t id;
    LONG rc = KeyOfLocked(key, &id);
    if (rc != ERROR_SUCCESS) return rc;
    Statement st("SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
    if (!st.ok()) return StoreFail(st.prepare_result(), "cannot read a value");
    st.Bind(1, id);
    st.Bind(2, ValueName(valueName));
    int result = st.Step();
    if (result == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (result != SQLITE_ROW) return StoreFail(result, "cannot read a value");
    if (type != nullptr) *type = static_cast<DWORD>(st.Int(0));
    size_t length;
    const void* bytes = st.Blob(1, &length);
    return CopyData(bytes, length, data, size);
  });
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, LPCBYTE data, DWORD size) {
  // Null data is allowed only with size 0, which stores an empty value.
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  std::string name = ValueName(valueName);
  if (name.size() > AER_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  return Run(true, [&]() -> LONG {
    int64_t id;
    LONG rc = KeyOfLocked(key, &id);
    // Stamping the key first also checks that its row still exists: TouchLocked gives
    // ERROR_KEY_DELETED otherwise, and no value is written.
    if (rc == ERROR_SUCCESS) rc = TouchLocked(id);
    if (rc != ERROR_SUCCESS) return rc;
    // An upsert. A new name adds a row, and an existing (key, name) pair keeps its row and gets
    // the new type and data, so RegEnumValueA's rowid order stays the order of first creation.
    Statement st(
        "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    if (!st.ok()) return StoreFail(st.prepare_result(), "cannot write a value");
    st.Bind(1, id);
    st.Bind(2, name);
    st.Bind(3, static_cast<int64_t>(type));
    st.BindBlob(4, data, size);
    int result = st.Step();
    if (result != SQLITE_DONE) return StoreFail(result, "cannot write a value");
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
  return Run(true, [&]() -> LONG {
    int64_t id;
    LONG rc = KeyOfLocked(key, &id);
    if (rc != ERROR_SUCCESS) return rc;
    Statement st("DELETE FROM vals WHERE key = ?1 AND name = ?2");
    if (!st.ok()) return StoreFail(st.prepare_result(), "cannot delete a value");
    st.Bind(1, id);
    st.Bind(2, ValueName(valueName));
    int result = st.Step();
    if (result != SQLITE_DONE) return StoreFail(result, "cannot delete a value");
    // Deleting a name that is not there gives ERROR_FILE_NOT_FOUND and leaves the key's written
    // time unchanged.
    if (st.Changes() == 0) return ERROR_FILE_NOT_FOUND;
    return TouchLocked(id);
  });
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  // Unlike RegDeleteTreeA, a null subKey is refused; "" still passes and names the key itself.
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> names;
  LONG status = SplitPath(subKey, &names);
  if (status != ERROR_SUCCESS) return status;
  return Run(true, [&]() -> LONG {
    int64_t id;
    LONG rc = KeyOfLocked(key, &id);
    if (rc == ERROR_SUCCESS) rc = WalkLocked(id, names, &id);
    if (rc != ERROR_SUCCESS) return rc;
    // The root cannot be deleted, whether it is reached through HKEY_LOCAL_MACHINE with an empty
    // path or through an open handle to it.
    if (id == aer::reg::kRootKeyId) return ERROR_ACCESS_DENIED;
    Statement children("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    if (!children.ok()) return StoreFail(children.prepare_result(), "cannot delete a key");
    children.Bind(1, id);
    int result = children.Step();
    // Any child at all gives ERROR_ACCESS_DENIED; LIMIT 1 stops at the first one found.
    if (result == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (result != SQLITE_DONE) return StoreFail(result, "cannot delete a key");
    // The key has no subkeys at this point, so the tree delete removes only its values and its own
    // row.
    return DeleteTreeLocked(id, true);
  });
}

LONG RegDeleteTreeA(HKEY key, LPCSTR subKey) {
  std::vector<std::string> names;
  LONG status = SplitPath(subKey, &names);
  if (status != ERROR_SUCCESS) return status;
  return Run(true, [&]() -> LONG {
    int64_t id;
    LONG rc = KeyOfLocked(key, &id);
    if (rc == ERROR_SUCCESS) rc = WalkLocked(id, names, &id);
    if (rc != ERROR_SUCCESS) return rc;
    // With no path the key is kept and only what lies below it goes, so HKEY_LOCAL_MACHINE with a
    // null subKey empties the store but keeps the root row. With a path, the named key goes as
    // well.
    return DeleteTreeLocked(id, !names.empty());
  });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD, LPSTR keyClass,
                   LPDWORD classChars, PFILETIME lastWrite) {
  return Run(false, [&]() -> LONG {
    int64_t id;
    LONG rc = KeyOfLocked(key, &id);
    if (rc != ERROR_SUCCESS) return rc;
    // Each call runs its own query and skips `index` rows, so keys created or deleted between the
    // calls of an enumeration shift the indices that follow.
    Statement st("SELECT name, written FROM keys WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2");
    if (!st.ok()) return StoreFail(st.prepare_result(), "cannot list keys");
    st.Bind(1, id);
    st.Bind(2, static_cast<int64_t>(index));
    int result = st.Step();
    if (result == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (result != SQLITE_ROW) return StoreFail(result, "cannot list keys");
    rc = CopyName(st.Text(0), name, nameChars);
    if (rc != ERROR_SUCCESS) return rc;
    if (classChars != nullptr) {
      // Keys have no class: a non-empty class buffer gets an empty string, and *classChars is set
      // to 0.
      if (keyClass != nullptr && *classChars > 0) keyClass[0] = '\0';
      *classChars = 0;
    }
    SetFileTime(st.Int(1), lastWrite);
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameChars, LPDWORD,
                   LPDWORD type, LPBYTE data, LPDWORD size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  return Run(false, [&]() -> LONG {
    int64_t id;
    LONG rc = KeyOfLocked(key, &id);
    if (rc != ERROR_SUCCESS) return rc;
    // Values come back in rowid order. As with keys, each index is a fresh query, so deleting a
    // value during an enumeration moves the later values down by one.
    Statement st("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
    if (!st.ok()) return StoreFail(st.prepare_result(), "cannot list values");
    st.Bind(1, id);
    st.Bind(2, static_cast<int64_t>(index));
    int result = st.Step();
    if (result == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (result != SQLITE_ROW) return StoreFail(result, "cannot list values");
    rc = CopyName(st.Text(0), valueName, valueNameChars);
    if (rc != ERROR_SUCCESS) return rc;
    if (type != nullptr) *type = static_cast<DWORD>(st.Int(1));
    size_t length;
    const void* bytes = st.Blob(2, &length);
    return CopyData(bytes, length, data, size);
  });
}

LONG RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classChars, LPDWORD, LPDWORD subKeys,
                      LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                      LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD securityDescriptorSize,
                      PFILETIME lastWrite) {
  return Run(false, [&]() -> LONG {
    int64_t id;
    LONG rc = KeyOfLocked(key, &id);
    if (rc != ERROR_SUCCESS) return rc;
    // One aggregate row for the subkeys: their count, the longest name in bytes (the CAST to BLOB
    // makes length() count bytes), and the key's own written time through a subquery. coalesce
    // turns the max over no rows into 0.
    Statement keys(
        "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
        "(SELECT written FROM keys WHERE id = ?1) FROM keys WHERE parent = ?1");
    if (!keys.ok()) return StoreFail(keys.prepare_result(), "cannot read a key");
    keys.Bind(1, id);
    int result = keys.Step();
    // An aggregate without GROUP BY yields exactly one row, so missing a row here is a store
    // failure, not an empty key.
    if (result != SQLITE_ROW) return StoreFail(result, "cannot read a key");
    if (subKeys != nullptr) *subKeys = static_cast<DWORD>(keys.Int(0));
    if (maxSubKeyLen != nullptr) *maxSubKeyLen = static_cast<DWORD>(keys.Int(1));
    SetFileTime(keys.Int(2), lastWrite);
    Statement vals(
        "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), coalesce(max(length(data)), 0) "
        "FROM vals WHERE key = ?1");
    if (!vals.ok()) return StoreFail(vals.prepare_result(), "cannot read a key");
    vals.Bind(1, id);
    result = vals.Step();
    if (result != SQLITE_ROW) return StoreFail(result, "cannot read a key");
    if (values != nullptr) *values = static_cast<DWORD>(vals.Int(0));
    if (maxValueNameLen != nullptr) *maxValueNameLen = static_cast<DWORD>(vals.Int(1));
    if (maxValueLen != nullptr) *maxValueLen = static_cast<DWORD>(vals.Int(2));
    if (classChars != nullptr) {
      if (keyClass != nullptr && *classChars > 0) keyClass[0] = '\0';
      *classChars = 0;
    }
    // No class or security descriptor is kept, so their sizes are reported as 0.
    if (maxClassLen != nullptr) *maxClassLen = 0;
    if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
    return ERROR_SUCCESS;
  });
}

namespace aer {

// The switch happens under the store lock, so no call from another thread runs against a
// half-switched store.
void RegistryUseRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(reg::StoreLock());
  reg::StoreUseRootLocked(root);
}

LONG RegistryClearVolatile() {
  // Starts from the root id rather than a handle, in one write transaction; a store without
  // HARDWARE is already clear, and the call succeeds.
  return Run(true, []() -> LONG {
    int64_t id;
    LONG rc = ChildLocked(reg::kRootKeyId, "HARDWARE", &id);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    return DeleteTreeLocked(id, true);
  });
}

// Passes through the message the store layer keeps for its last failure.
std::string RegistryLastError() { return reg::StoreLastError(); }

}  // namespace aer
