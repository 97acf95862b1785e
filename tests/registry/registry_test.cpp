/*
 * Exercises a registry emulation reached through Win32-style calls (RegCreateKeyExA,
 * RegSetValueExA, RegQueryValueExA and the rest) whose database file is registry.db under a
 * temporary root. The fixture holds a TempRoot for each test and offers three helpers: Create
 * opens or makes a key under HKEY_LOCAL_MACHINE, Set writes raw bytes, and SubKeys lists child
 * names by index. The tests check several behaviours: exact byte and length round trips for each
 * value type, value order after an overwrite, and case-insensitive paths that keep the case they
 * were created with. Others cover subkey sort order, needed sizes on short buffers, deletes and
 * handles to deleted keys, refused paths and handles, clearing the volatile HARDWARE tree, the
 * file's mode, and failures on a corrupt database or a missing root.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_root.h"

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  // Stops the test before any registry call when the temporary root could not be prepared.
  void SetUp() override { ASSERT_TRUE(root_.ok()); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in void functions; on
  // failure the returned key stays nullptr. Pass disposition to learn whether the key was new or
  // already there.
  HKEY Create(const char* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, disposition),
              ERROR_SUCCESS)
        << path;
    return key;
  }

  // Writes the string's bytes exactly as held, with the length taken from size(), so embedded and
  // trailing NULs and zero-length values reach the registry unchanged; the status is returned for
  // the caller to check.
  static LONG Set(HKEY key, const char* name, DWORD type, const std::string& bytes) {
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
  }

  static std::vector<std::string> SubKeys(HKEY key) {
    std::vector<std::string> names;
    // Walks indexes from 0 until ERROR_NO_MORE_ITEMS. Any other error also ends the loop, so a
    // failing call cannot loop forever.
    for (DWORD i = 0;; ++i) {
      char name[256];
      // The count is in/out, so it is reset to the buffer size before every call.
      DWORD chars = sizeof name;
      LONG status = RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(status, ERROR_SUCCESS);
      if (status != ERROR_SUCCESS) break;
      // The returned count must exclude the terminating NUL, so "PORTS" comes back as 5.
      EXPECT_EQ(chars, std::strlen(name));
      names.push_back(name);
    }
    return names;
  }

  aer::test::TempRoot root_;
};

TEST_F(RegistryTest, ValuesKeepExactBytesAndLengthPerType) {
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
  };
  // REG_SZ with and without a trailing NUL must keep lengths 5 and 4. The REG_MULTI_SZ value is 22
  // bytes (13 + NUL + 6 + NUL + final NUL), the empty binary value is 0 bytes, and the empty name
  // is the key's default value.
  const Case cases[] = {
      {"TextWithoutNul", REG_SZ, "COM5"},
      {"TextWithNul", REG_SZ, std::string("COM5\0", 5)},
      {"Expand", REG_EXPAND_SZ, std::string("/x/y\0", 5)},
      {"Number", REG_DWORD, std::string("\x88\x13\x00\x00", 4)},
      {"Binary", REG_BINARY, std::string("\x00\x01\x00\xff\x10", 5)},
      {"EmptyBinary", REG_BINARY, std::string()},
      {"Multi", REG_MULTI_SZ, std::string("AERDRVPort001\0second\0\0", 22)},
      {"", REG_SZ, "default value"},
  };
  HKEY key = Create("Software\\Types");
  for (const Case& c : cases) ASSERT_EQ(Set(key, c.name, c.type, c.bytes), ERROR_SUCCESS) << c.name;
  RegCloseKey(key);

  // Values are read back through a new read-only handle after the writing handle is closed.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Types", 0, KEY_READ, &key), ERROR_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[64];
    // The 0x5A fill lets the check below find a write past the value; for EmptyBinary the size is
    // 0, so buffer[0] itself must still be 0x5A. The type is preset to 99 so an unreported type
    // shows.
    std::memset(buffer, 0x5A, sizeof buffer);
    DWORD type = 99;
    DWORD size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.bytes.size());
    EXPECT_EQ(std::string(buffer, size), c.bytes);
    EXPECT_EQ(buffer[size], 0x5A) << "wrote past the value";
  }
  // A reader that zero-fills its buffer gets a terminated text from a value stored without NUL.
  char address[64] = {};
  // One byte short of the buffer, so the zero at the end survives however much is copied.
  DWORD size = sizeof address - 1;
  ASSERT_EQ(RegQueryValueExA(key, "TextWithoutNul", nullptr, nullptr, reinterpret_cast<BYTE*>(address), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(address, "COM5");
  RegCloseKey(key);
}

TEST_F(RegistryTest, OverwriteChangesTypeAndLengthButNotOrder) {
  HKEY key = Create("Software\\Order");
  ASSERT_EQ(Set(key, "First", REG_DWORD, std::string(4, '\1')), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, "Second", REG_SZ, "abc"), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, "Third", REG_SZ, "x"), ERROR_SUCCESS);
  // "FIRST" differs only in case, so it replaces the value named First: it becomes REG_SZ of 17
  // bytes, and enumeration still lists it first under its original spelling.
  ASSERT_EQ(Set(key, "FIRST", REG_SZ, "now a longer text"), ERROR_SUCCESS);

  const char* expected[] = {"First", "Second", "Third"};
  for (DWORD i = 0; i < 3; ++i) {
    char name[32];
    DWORD chars = sizeof name;
    DWORD type;
    BYTE data[64];
    DWORD size = sizeof data;
    // chars and size are in/out and are reset on each pass.
    ASSERT_EQ(RegEnumValueA(key, i, name, &chars, nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_STREQ(name, expected[i]);
    if (i == 0) {
      EXPECT_EQ(type, REG_SZ);
      EXPECT_EQ(size, 17u);
    }
  }
  char name[32];
  DWORD chars = sizeof name;
  // Index 3 is one past the three values.
  EXPECT_EQ(RegEnumValueA(key, 3, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, PathsAreCaseInsensitiveAndKeepTheirCase) {
  DWORD disposition = 0;
  // The disposition shows whether this call made the key or found it.
  HKEY key = Create("System\\CurrentControlSet\\Enum\\Root\\PORTS\\0000", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // 15 bytes: 13 characters and two NULs.
  ASSERT_EQ(Set(key, "HardwareID", REG_MULTI_SZ, std::string("AERDRVPort001\0\0", 15)), ERROR_SUCCESS);
  RegCloseKey(key);

  key = Create("SYSTEM\\currentcontrolset\\enum\\ROOT\\ports\\0000", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  DWORD size = 0;
  // A null data pointer with a size pointer asks only for the needed size.
  EXPECT_EQ(RegQueryValueExA(key, "HARDWAREID", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 15u);
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\CURRENTCONTROLSET\\Enum\\root", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  // The key created as PORTS is listed with that spelling, although it was opened as "ports".
  EXPECT_EQ(SubKeys(key), std::vector<std::string>{"PORTS"});
  RegCloseKey(key);
  // A null subkey opens HKEY_LOCAL_MACHINE itself, and its only child is System, spelled as first
  // created.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(key), std::vector<std::string>{"System"});
  RegCloseKey(key);
}

TEST_F(RegistryTest, SubkeysEnumerateInCaseInsensitiveOrder) {
  for (const char* name : {"b", "C", "a", "B2", "0001", "Device Parameters"}) {
    std::string path = std::string("Software\\List\\") + name;
    RegCloseKey(Create(path.c_str()));
  }
  HKEY key = Create("Software\\List");
  // Sorting ignores case: digits come before letters, "a" before "b", "b" before "B2" and "B2"
  // before "C".
  EXPECT_EQ(SubKeys(key), (std::vector<std::string>{"0001", "a", "b", "B2", "C", "Device Parameters"}));

  // Outputs are preset to non-zero so a field the call does not fill is noticed.
  DWORD subKeys = 0, maxSubKey = 0, values = 7, maxName = 7, maxData = 7;
  ASSERT_EQ(Set(key, "Name", REG_BINARY, std::string(10, 'x')), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values,
                             &maxName, &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 6u);
  // The longest subkey name is "Device Parameters", 17 characters without NUL; the longest value
  // name is "Name" (4) and the largest data is 10 bytes.
  EXPECT_EQ(maxSubKey, 17u);
  EXPECT_EQ(values, 1u);
  EXPECT_EQ(maxName, 4u);
  EXPECT_EQ(maxData, 10u);

  char small[4];
  DWORD chars = sizeof small;
  // Index 5 is "Device Parameters", which does not fit in 4 characters.
  EXPECT_EQ(RegEnumKeyExA(key, 5, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ShortBufferGivesMoreDataAndTheNeededSize) {
  HKEY key = Create("Software\\Short");
  // Stored as 15 bytes with no NUL.
  ASSERT_EQ(Set(key, "IPAddress1", REG_SZ, "192.168.100.200"), ERROR_SUCCESS);

  DWORD size = 0;
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExA(key, "IPAddress1", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 15u);
  EXPECT_EQ(type, REG_SZ);

  char buffer[8];
  std::memset(buffer, 0, sizeof buffer);
  size = sizeof buffer;
  // The 8-byte buffer is too small: the call fails, reports 15 as the needed size and leaves the
  // buffer as it was.
  EXPECT_EQ(RegQueryValueExA(key, "IPAddress1", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 15u);
  EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0')) << "a short buffer is left untouched";

  // Exactly 15 bytes suffice because no NUL is stored.
  BYTE exact[15];
  size = sizeof exact;
  EXPECT_EQ(RegQueryValueExA(key, "IPAddress1", nullptr, nullptr, exact, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(exact), size), "192.168.100.200");

  // A data buffer without a size pointer is refused.
  EXPECT_EQ(RegQueryValueExA(key, "IPAddress1", nullptr, nullptr, exact, nullptr), ERROR_INVALID_PARAMETER);
  size = sizeof exact;
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, exact, &size), ERROR_FILE_NOT_FOUND);

  char name[32];
  DWORD chars = sizeof name;
  BYTE data[4];
  size = sizeof data;
  // RegEnumValueA reports the needed data size in the same way as RegQueryValueExA.
  EXPECT_EQ(RegEnumValueA(key, 0, name, &chars, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 15u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeleteValueKeyAndTree) {
  // Creating the deepest key also creates every missing parent.
  HKEY port = Create("Enum\\Root\\PORTS\\0000\\Device Parameters");
  ASSERT_EQ(Set(port, "COMNO", REG_DWORD, std::string("\x05\0\0\0", 4)), ERROR_SUCCESS);
  RegCloseKey(Create("Enum\\Root\\PORTS\\0001"));
  HKEY instance = Create("Enum\\Root\\PORTS\\0000");
  ASSERT_EQ(Set(instance, "Class", REG_SZ, "Ports"), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteValueA(instance, "Class"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(instance, "Class"), ERROR_FILE_NOT_FOUND);
  // A key that still has a subkey (Device Parameters) cannot be deleted with RegDeleteKeyA.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Enum\\Root\\PORTS\\0000"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Enum\\Root\\PORTS\\0001"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Enum\\Root\\PORTS\\0001"), ERROR_FILE_NOT_FOUND);

  // A lowercase path is enough; this removes 0000 and Device Parameters while port and instance
  // are still open.
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "enum\\root\\ports\\0000"), ERROR_SUCCESS);
  HKEY gone;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Enum\\Root\\PORTS\\0000", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);

  // Handles to deleted keys stay valid objects but every call on them says the key is gone,
  // also after a new key of the same name appears.
  RegCloseKey(Create("Enum\\Root\\PORTS\\0000\\Device Parameters"));
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(port, "COMNO", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(Set(port, "COMNO", REG_DWORD, std::string(4, '\0')), ERROR_KEY_DELETED);
  // Even with every output pointer null, the call reports the deleted key.
  EXPECT_EQ(RegEnumValueA(instance, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  // Closing a handle to a deleted key still succeeds.
  EXPECT_EQ(RegCloseKey(port), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(instance), ERROR_SUCCESS);

  // With no subkey, the tree below a key goes and the key stays.
  HKEY root = Create("Enum");
  ASSERT_EQ(Set(root, "Kept", REG_SZ, "no"), ERROR_SUCCESS);
  // Empties Enum of its subkeys and values (Kept included) but leaves Enum itself.
  EXPECT_EQ(RegDeleteTreeA(root, nullptr), ERROR_SUCCESS);
  DWORD subKeys = 9, values = 9;
  EXPECT_EQ(RegQueryInfoKeyA(root, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 0u);
  RegCloseKey(root);
}

TEST_F(RegistryTest, BadPathsAndHandlesAreRefused) {
  HKEY key;
  std::string tooLong(256, 'k');
  // Refused in turn: a leading backslash, an empty component, a trailing backslash and a
  // 256-character component.
  for (const char* path : {"\\Software", "Software\\\\Aerlo", "Software\\", tooLong.c_str()}) {
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_BAD_PATHNAME)
        << path;
  }
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Nothing\\Here", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  key = Create("Software");
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A second close fails, and the closed handle can no longer be used for queries.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  // The empty path names HKEY_LOCAL_MACHINE itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, ClearVolatileRemovesOnlyHardware) {
  HKEY map = Create("HARDWARE\\DEVICEMAP\\SERIALCOMM");
  // Value names may contain backslashes; only key paths are split on them.
  ASSERT_EQ(Set(map, "\\Device\\aerdrv5", REG_SZ, "COM5"), ERROR_SUCCESS);
  RegCloseKey(map);
  RegCloseKey(Create("System\\CurrentControlSet\\Services\\aerdrv"));

  // HARDWARE goes, System stays, and a second clear with no HARDWARE left still succeeds.
  EXPECT_EQ(aer::RegistryClearVolatile(), ERROR_SUCCESS);
  HKEY key;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\aerdrv", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(aer::RegistryClearVolatile(), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DatabaseFileIsOwnerAndGroupOnly) {
  RegCloseKey(Create("Software"));
  struct stat st;
  // The database lives at root_.path() + "/registry.db" and exists once a key has been created and
  // closed.
  ASSERT_EQ(stat((root_.path() + "/registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST(RegistryFailures, CorruptDatabaseGivesAnErrorAndIsLeftAlone) {
  aer::test::TempRoot root;
  std::string path = root.path() + "/registry.db";
  // 8192 bytes of 'Z' stand in for a database that cannot be read.
  std::string garbage(8192, 'Z');
  std::ofstream(path, std::ios::binary) << garbage;

  HKEY key;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_REGISTRY_CORRUPT);
  // RegistryLastError names the file that failed.
  EXPECT_NE(aer::RegistryLastError().find("registry.db"), std::string::npos) << aer::RegistryLastError();
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT);

  std::ifstream in(path, std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both failing calls leave the file byte for byte as it was.
  EXPECT_EQ(after, garbage);
}

TEST(RegistryFailures, MissingRootIsReported) {
  aer::RegistryUseRoot("/nonexistent/aerlo-root");
  HKEY key;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key), ERROR_PATH_NOT_FOUND);
  EXPECT_NE(aer::RegistryLastError().find("/nonexistent/aerlo-root"), std::string::npos);
  aer::RegistryUseRoot("");
}

}  // namespace
