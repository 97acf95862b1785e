// The registry: HKEY_LOCAL_MACHINE of one system root, kept in $AERLO_ROOT/registry.db.
//
// The calls have the Win32 shapes and results the components were written against. Key names are
// case-insensitive (ASCII) and keep the case they were created with; paths are separated by
// backslashes. Values keep exactly the bytes and the length the writer gave, whatever the type:
// a REG_SZ written without its terminating NUL reads back without it.
//
// Several threads and several processes may use one root at once: every call is one SQLite
// transaction on a database in WAL mode with a busy timeout. A handle stays usable after its key
// is deleted, but every call on it then fails with ERROR_KEY_DELETED. When the database cannot be
// opened, is corrupt or stays locked, calls fail with an error result and the reason is written to
// stderr (and kept for RegistryLastError) so that no failure goes unnoticed.
#pragma once

#include <string>

#include "platform/base/winerror.h"
#include "platform/base/wintypes.h"

struct AerRegKey;
typedef AerRegKey* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef FILETIME* PFILETIME;
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

// Access masks: accepted for the shape of the calls, not enforced.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

// Longest key name component and value name, in characters.
#define AER_MAX_KEY_NAME 255u
#define AER_MAX_VALUE_NAME 16383u

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                     REGSAM desired, LPSECURITY_ATTRIBUTES security, PHKEY result,
                     LPDWORD disposition);
LONG RegCloseKey(HKEY key);
// With data null and size non-null, gives the size. A size smaller than the value gives
// ERROR_MORE_DATA, the needed size in *size, and leaves the buffer untouched.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size);
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, LPCBYTE data,
                    DWORD size);
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
// Deletes subKey with everything below it; with subKey null, everything below `key`.
LONG RegDeleteTreeA(HKEY key, LPCSTR subKey);
// Subkeys come in case-insensitive name order; *nameChars is the buffer size in characters on
// entry and the name length without its NUL on success.
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved,
                   LPSTR keyClass, LPDWORD classChars, PFILETIME lastWrite);
// Values come in the order they were first created.
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameChars,
                   LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classChars, LPDWORD reserved,
                      LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                      LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                      LPDWORD securityDescriptorSize, PFILETIME lastWrite);

namespace aer {

// Closes the database of this process and uses root/registry.db from now on. Handles opened
// before belong to the old database and must be closed first. For tests and `aersys install`.
void RegistryUseRoot(const std::string& root);
// Deletes HKLM\HARDWARE with everything below it; aersys calls it when the system starts.
LONG RegistryClearVolatile();
// The reason of the last database failure in this thread ("" when none).
std::string RegistryLastError();

}  // namespace aer
