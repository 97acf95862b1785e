// Several writers on one root at once: threads of one process, two processes, and a writer that
// meets a database locked by someone else.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace {

// Values written by each of the two processes; the key must end with exactly twice this many.
constexpr int kPerWriter = 2000;

// Returns 0 when the key cannot be opened; the count comes from RegQueryInfoKeyA's value-count
// parameter.
DWORD CountValues(const char* path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD values = 0;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                   nullptr, nullptr);
  RegCloseKey(key);
  return values;
}

// True only if the value exists, is REG_DWORD, is 4 bytes long and equals expected.
bool HasDword(HKEY key, const std::string& name, DWORD expected) {
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  return RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
             ERROR_SUCCESS &&
         type == REG_DWORD && size == 4 && value == expected;
}

TEST(RegistryConcurrency, TwoProcessesWritingAtOnceLoseNothing) {
  aer::test::TempRoot root;
  ASSERT_TRUE(root.ok());
  std::string outPath = root.path() + "/child.out", errPath = root.path() + "/child.err";
  // The writer program is started with "child" and the count, and the test expects values child0,
  // child1 and so on under Concurrent; the parent writes parent0 and onward at the same time.
  pid_t child = aer::test::StartProgram(
      {aer::test::BinPath("registry_writer"), "child", std::to_string(kPerWriter)}, outPath, errPath);
  ASSERT_GT(child, 0);

  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Concurrent", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  for (int i = 0; i < kPerWriter; ++i) {
    DWORD value = static_cast<DWORD>(i);
    std::string name = "parent" + std::to_string(i);
    ASSERT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
              ERROR_SUCCESS)
        << name;
  }
  EXPECT_EQ(aer::test::WaitProgram(child), 0) << aer::test::ReadWholeFile(errPath);

  // 4000 values means neither process lost any of the other's writes.
  EXPECT_EQ(CountValues("Concurrent"), 2u * kPerWriter);
  // A step of 97 spot-checks 21 names from each writer, for i from 0 to 1940.
  for (int i = 0; i < kPerWriter; i += 97) {
    EXPECT_TRUE(HasDword(key, "parent" + std::to_string(i), static_cast<DWORD>(i))) << i;
    EXPECT_TRUE(HasDword(key, "child" + std::to_string(i), static_cast<DWORD>(i))) << i;
  }
  RegCloseKey(key);
}

TEST(RegistryConcurrency, ThreadsShareOneConnection) {
  aer::test::TempRoot root;
  ASSERT_TRUE(root.ok());
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> threads;
  // Each thread increments only its own slot, and the slots are read only after every join, so no
  // locking is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      std::string path = "Threads\\T" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        HKEY key;
        // Open and close a handle per write so that the handle table is exercised as well.
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
          ++failures[t];
          continue;
        }
        DWORD value = static_cast<DWORD>(i);
        std::string name = "v" + std::to_string(i);
        if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) !=
            ERROR_SUCCESS)
          ++failures[t];
        RegCloseKey(key);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    // Each thread has its own key, so each key must hold exactly 300 values.
    EXPECT_EQ(CountValues(("Threads\\T" + std::to_string(t)).c_str()), static_cast<DWORD>(kEach));
  }
}

// Another process holding the write lock: a writer waits for it, and gets a clear error instead of
// hanging or losing the write silently when the lock is never released.
TEST(RegistryConcurrency, LockedDatabaseWaitsThenFails) {
  aer::test::TempRoot root;
  ASSERT_TRUE(root.ok());
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Locked", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);

  sqlite3* other = nullptr;
  // A second connection to the root's registry.db, made directly through SQLite; BEGIN IMMEDIATE
  // takes the write lock there.
  ASSERT_EQ(sqlite3_open((root.path() + "/registry.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The lock is released after 300 ms, so the registry write made meanwhile has to wait and then
  // succeed.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  DWORD value = 7;
  EXPECT_EQ(RegSetValueExA(key, "AfterWait", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
            ERROR_SUCCESS);
  release.join();
  EXPECT_TRUE(HasDword(key, "AfterWait", 7));

  // This time the lock is held until after the write, which gives up with ERROR_BUSY, and the last
  // error message mentions "locked".
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(RegSetValueExA(key, "NeverWritten", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
            ERROR_BUSY);
  EXPECT_NE(aer::RegistryLastError().find("locked"), std::string::npos) << aer::RegistryLastError();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  DWORD size = 0;
  // After the rollback the value is still absent, so the failed write left nothing behind.
  EXPECT_EQ(RegQueryValueExA(key, "NeverWritten", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

}  // namespace
