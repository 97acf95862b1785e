// The system profile: win.ini of the system root, with the Win32 calls the components use on it.
// Every call reads the file afresh; every write rewrites it whole (under a lock shared by all
// processes of the root, then an atomic rename), so concurrent writers never lose each other's
// changes and readers never see half a file.
#pragma once

#include "platform/base/wintypes.h"

typedef char* LPSTR;
typedef const char* LPCSTR;

// The value of `key` in `section` without its surrounding blanks (and without one pair of
// enclosing quotes), else `fallback` without its trailing blanks. A null key lists the keys of
// the section, a null section the section names, each name ended by NUL and the list by another.
// Gives the number of characters stored, not counting the final NUL; a value cut to fit gives
// size - 1, a cut list size - 2.
DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR fallback, LPSTR buffer, DWORD size);
// Sets `key` in `section` to `value`; a null value deletes the key, a null key the section.
// FALSE when the profile cannot be written or the names cannot be stored.
BOOL WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value);
