// Text forms of registry keys and values for aerreg: the KEY argument, the --type and --data
// arguments, the query lines and the export file.
#pragma once

#include <string>
#include <vector>

#include "platform/base/wintypes.h"

namespace aer::regtool {

// "HKLM\a\b" or "HKEY_LOCAL_MACHINE\a\b" (root case-insensitive, one trailing backslash allowed)
// to the path below HKLM ("a\b", "" for HKLM itself). False with a reason for anything else.
bool ParseKey(const std::string& text, std::string* path, std::string* error);

// "REG_SZ" ... to its number; false for a type aerreg does not write.
bool ParseType(const std::string& text, DWORD* type);
const char* TypeName(DWORD type, std::string* scratch);

// The bytes stored for --data of a type: texts with their terminating NUL, DWORD in decimal or
// 0x hexadecimal, BINARY as hex digit pairs, MULTI_SZ items split on ','.
bool ParseData(DWORD type, const std::string& text, std::string* bytes, std::string* error);

// The DATA column of a query line: texts up to their first NUL, DWORD as 0x..., MULTI_SZ items
// joined with ',', everything else as hex.
std::string FormatData(DWORD type, const std::string& bytes);

// One value line of an export file (REGEDIT4 syntax), without the line end.
std::string ExportLine(const std::string& name, DWORD type, const std::string& bytes);

}  // namespace aer::regtool
