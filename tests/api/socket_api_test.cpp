// The user-mode API through a real aersys and its socket, against the kernel's test driver: a
// loop-back port per device (KTEST1, exclusive; reads wait for data) and a timer request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "drivers/engine/aerioctl.h"
#include "platform/api/api.h"
#include "platform/api/protocol.h"
#include "tests/kernel/testdrv.h"
#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

namespace aer {
namespace {

HANDLE Open(const char* name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

class SocketApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(test::AddKtestDevice("0000", 1));
    ASSERT_TRUE(system_.Start()) << system_.Errors();
  }
  void TearDown() override { EXPECT_EQ(system_.Stop(), 0) << system_.Errors(); }

  // Waits until the file can be opened again (the previous holder's close has gone through).
  HANDLE OpenWhenFree(const char* name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      HANDLE h = Open(name);
      if (h != INVALID_HANDLE_VALUE || std::chrono::steady_clock::now() > deadline) return h;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits until the driver holds `count` reads of the handle waiting for data.
  static bool WaitPendingReads(HANDLE h, ULONG count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      ULONG pending = 0;
      DWORD done = 0;
      if (!DeviceIoControl(h, KTEST_IOCTL_PENDING_READS, nullptr, 0, &pending, sizeof pending, &done, nullptr))
        return false;
      if (pending == count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  test::TempRoot root_;
  test::RunningSystem system_;
};

TEST_F(SocketApiTest, OpenWriteReadControlClose) {
  for (const char* name : {"KTEST1", "\\\\.\\KTEST1", "\\Device\\Ktest1"}) {
    SCOPED_TRACE(name);
    HANDLE h = Open(name);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, "hello", 5, &done, nullptr));
    EXPECT_EQ(done, 5u);
    char data[16] = {};
    ASSERT_TRUE(ReadFile(h, data, sizeof data, &done, nullptr));
    EXPECT_EQ(std::string(data, done), "hello");

    ULONG wait = 30, elapsed = 0;
    ASSERT_TRUE(DeviceIoControl(h, KTEST_IOCTL_TIMER, &wait, sizeof wait, &elapsed, sizeof elapsed, &done, nullptr));
    EXPECT_EQ(done, 4u);
    EXPECT_GE(elapsed, 30u);
    // A code the driver does not know fails with the Win32 error of its status.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_AER_NO_OPERATION, nullptr, 0, nullptr, 0, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_TRUE(CloseHandle(h));

    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReadFile(h, data, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
}

TEST_F(SocketApiTest, OpenErrors) {
  EXPECT_EQ(Open("KTEST9"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Open(""), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));

  // The device is exclusive: a second open is refused until the first handle is closed.
  HANDLE first = Open("KTEST1");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open("KTEST1"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(CloseHandle(first));
  HANDLE second = Open("KTEST1");
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  CloseHandle(second);
}

TEST_F(SocketApiTest, RequestsPendAtOnceAndCompleteInAnyOrder) {
  HANDLE h = Open("KTEST1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::atomic<bool> readDone{false};
  std::string readData;
  std::thread reader([&] {
    char data[8];
    DWORD done = 0;
    if (ReadFile(h, data, sizeof data, &done, nullptr)) readData.assign(data, done);
    readDone = true;
  });
  // While the read waits for data, a timer request on the same handle completes.
  EXPECT_TRUE(WaitPendingReads(h, 1));
  ULONG wait = 50, elapsed = 0;
  DWORD done = 0;
  std::thread timer([&] {
    EXPECT_TRUE(DeviceIoControl(h, KTEST_IOCTL_TIMER, &wait, sizeof wait, &elapsed, sizeof elapsed, &done, nullptr));
  });
  timer.join();
  EXPECT_GE(elapsed, 50u);
  EXPECT_FALSE(readDone);
  ASSERT_TRUE(WriteFile(h, "xyz", 3, &done, nullptr));
  reader.join();
  EXPECT_EQ(readData, "xyz");
  CloseHandle(h);
}

TEST_F(SocketApiTest, CancelAndCloseEndPendingRequests) {
  HANDLE h = Open("KTEST1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "CloseHandle" : "CancelIo");
    BOOL ok = TRUE;
    DWORD error = 0;
    std::thread reader([&] {
      char data[8];
      DWORD done = 0;
      ok = ReadFile(h, data, sizeof data, &done, nullptr);
      error = GetLastError();
    });
    // A cancel or close that came before the read would leave the read waiting for good.
    EXPECT_TRUE(WaitPendingReads(h, 1));
    if (byClose)
      EXPECT_TRUE(CloseHandle(h));
    else
      EXPECT_TRUE(CancelIo(h));
    reader.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  }
}

TEST_F(SocketApiTest, ClientDeathCleansUpItsHandles) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE h = Open("KTEST1");
    char byte = h == INVALID_HANDLE_VALUE ? 'x' : 'o';
    [[maybe_unused]] ssize_t n = write(ready[1], &byte, 1);
    char data[8];
    DWORD done;
    ReadFile(h, data, sizeof data, &done, nullptr);  // pends until the process is killed
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, 'o');
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Open("KTEST1"), INVALID_HANDLE_VALUE);  // still the child's
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Its read was cancelled and its file cleaned up and closed: the exclusive port opens again.
  HANDLE h = OpenWhenFree("KTEST1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_F(SocketApiTest, MalformedMessageEndsOnlyItsConnection) {
  HANDLE h = Open("KTEST1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::vector<std::vector<uint8_t>> bad = {
      {0x7F},                                            // unknown type
      {kApiOpen, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F},    // name longer than the message
      {kApiManage, 1, 0, 0},                             // truncated
  };
  for (const auto& body : bad) {
    int fd = ApiConnect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendFrame(fd, body));
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // the server hung up on it
    close(fd);
  }
  // An oversized frame length is refused before anything is read into memory.
  int fd = ApiConnect();
  ASSERT_GE(fd, 0);
  const uint8_t huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(send(fd, huge, sizeof huge, MSG_NOSIGNAL), 4);
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  close(fd);
  // The other client's handle still works.
  DWORD done;
  EXPECT_TRUE(WriteFile(h, "a", 1, &done, nullptr));
  CloseHandle(h);
}

}  // namespace
}  // namespace aer
