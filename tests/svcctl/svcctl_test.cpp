// Services through a real aersys: the test service aer_testsvc (see testsvc.cpp) started, controlled
// and stopped over the API socket, with its status reports, and its crashes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/eventlog/eventlog.h"
#include "platform/svcctl/winsvc.h"
#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

namespace aer {
namespace {

// Reads the whole log that aer_testsvc appends to under the system root. Searches therefore also
// match lines left by earlier starts of the service within the same test.
std::string ServiceLog() { return test::ReadWholeFile(SystemRoot() + "/testsvc.log"); }

// Waits until the predicate holds, or the deadline has passed.
template <typename Predicate>
bool WaitFor(Predicate predicate) {
  // Polls every 20 ms for up to 30 seconds and returns false once the deadline passes with the
  // predicate still false. Callers wrap it in ASSERT_TRUE or EXPECT_TRUE, so a stuck state fails
  // the test instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Each test gets its own temporary root with aertestsvc registered as an auto-start own-process
// service. The handles stay null until StartSystem runs, so State and the control calls need
// StartSystem first.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    // The service key is written before the system starts, so auto-start picks it up when the
    // system comes up.
    ASSERT_TRUE(test::AddService("aertestsvc", SERVICE_WIN32_OWN_PROCESS, kStartAuto, test::BinPath("aer_testsvc")));
  }

  void StartSystem() {
    ASSERT_TRUE(system_.Start()) << system_.Errors();
    // The handles are opened only once the system runs; without a running system OpenServiceA
    // fails with ERROR_NOT_READY, as the last test shows.
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    service_ = OpenServiceA(manager_, "aertestsvc", SERVICE_ALL_ACCESS);
    ASSERT_NE(service_, nullptr) << GetLastError();
  }

  void TearDown() override {
    if (service_ != nullptr) CloseServiceHandle(service_);
    if (manager_ != nullptr) CloseServiceHandle(manager_);
    // Stop is expected to return 0 here as well in the tests that already ended the system with
    // `aersys stop` and Wait.
    EXPECT_EQ(system_.Stop(), 0) << system_.Errors();
  }

  // Returns 0 when the query fails, and 0 equals no SERVICE_* state, so a state comparison inside
  // WaitFor keeps waiting instead of passing on an error.
  DWORD State() {
    SERVICE_STATUS status{};
    return QueryServiceStatus(service_, &status) ? status.dwCurrentState : 0;
  }

  // Declared before system_, so it is built first and destroyed last: AERLO_ROOT and the registry
  // root are in place for the whole life of system_.
  test::TempRoot root_;
  test::RunningSystem system_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(ServiceTest, AutoStartControlsAndStop) {
  StartSystem();
  // The service was started with the system, under its installed name, and reported running.
  ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }));
  // argv[0] of the service entry is the installed name, not the "AerloTestService" name that
  // aer_testsvc puts in its dispatcher table.
  EXPECT_NE(ServiceLog().find("main aertestsvc\n"), std::string::npos);

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  // In testsvc's Report, a running status accepts stop and shutdown and nothing else.
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  // Controls 129 and 130 make testsvc report running with the code as checkpoint, so dwCheckPoint
  // echoes the code sent. The log line shows that the handler ran on the dispatcher thread.
  for (DWORD code : {129u, 130u}) {
    // ControlService returns after the handler ran: the status is the one it reported.
    ASSERT_TRUE(ControlService(service_, code, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(status.dwCheckPoint, code);
    EXPECT_NE(ServiceLog().find("control " + std::to_string(code) + " dispatcher\n"), std::string::npos);
  }

  struct Refusal {
    DWORD control;
    DWORD error;
  };
  // Shutdown is refused although the running status accepts it; it arrives only through a system
  // stop, which the later tests see as control 5. Code 202 does reach the handler, and the
  // ERROR_CALL_NOT_IMPLEMENTED it returns comes back as the call's error.
  for (Refusal r : {Refusal{SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_SERVICE_CONTROL},
                    Refusal{SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},
                    Refusal{64, ERROR_INVALID_PARAMETER},
                    Refusal{202, ERROR_CALL_NOT_IMPLEMENTED}}) {
    SCOPED_TRACE(r.control);
    EXPECT_FALSE(ControlService(service_, r.control, &status));
    EXPECT_EQ(GetLastError(), r.error);
  }
  EXPECT_FALSE(StartServiceA(service_, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  // Either state is allowed: testsvc's fast stop reports stop-pending, and then its main thread
  // reports stopped right away.
  EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED);
  // Requires a process exit of 0 as well as the stopped state: main returned after the dispatcher
  // did, not only the status report.
  ASSERT_TRUE(WaitFor([&] {
    int exit = -1;
    return State() == SERVICE_STOPPED && QueryServiceProcessExit(service_, &exit) && exit == 0;
  }));
  EXPECT_NE(ServiceLog().find("dispatcher-returned"), std::string::npos);
  // Once the service has stopped, even interrogate fails.
  EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  // A stopped service starts again.
  ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }));
}

TEST_F(ServiceTest, CrashIsRecorded) {
  StartSystem();
  ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }));
  struct Crash {
    DWORD control;
    int processExit;
  };
  // Control 200 makes testsvc abort, reported as 128 + SIGABRT; control 201 calls _exit(7).
  // ControlService fails because the handler never returns. The service is started again so the
  // next round has a running process.
  for (Crash c : {Crash{200, 128 + SIGABRT}, Crash{201, 7}}) {
    SCOPED_TRACE(c.control);
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(service_, c.control, &status));
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }));
    ASSERT_TRUE(QueryServiceStatus(service_, &status));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
    int exit = -1;
    ASSERT_TRUE(QueryServiceProcessExit(service_, &exit));
    EXPECT_EQ(exit, c.processExit);
    ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }));
  }
  bool logged = false;
  for (const EventEntry& e : EventLogReadAll())
    logged |= e.text.find("aertestsvc service terminated unexpectedly") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ServiceTest, SystemStopWaitsWhileTheServiceReportsStopPending) {
  StartSystem();
  ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, 131, &status));  // the next stop takes about a second
  // aersys stop runs as a separate program against this system, while the service is still in its
  // slowed stop.
  test::ProgramResult stop = test::RunProgram({test::BinPath("aersys"), "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(system_.Wait(), 0) << system_.Errors();
  // The service saw the shutdown on its dispatcher thread and stopped in order.
  std::string log = ServiceLog();
  // Control 5 is SERVICE_CONTROL_SHUTDOWN, which ControlService refused above but the system stop
  // delivers.
  EXPECT_NE(log.find("control 5 dispatcher\n"), std::string::npos);
  EXPECT_NE(log.find("dispatcher-returned"), std::string::npos);
}

TEST_F(ServiceTest, SystemStopReachesAServiceThatIsStillStarting) {
  { std::ofstream(SystemRoot() + "/testsvc.slowstart"); }
  StartSystem();
  // Both states are accepted because the slow start lasts only about 600 ms.
  ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_START_PENDING || State() == SERVICE_RUNNING; }));
  test::ProgramResult stop = test::RunProgram({test::BinPath("aersys"), "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(system_.Wait(), 0) << system_.Errors();
  // Asked to stop once it accepted controls, rather than killed for not stopping.
  std::string log = ServiceLog();
  EXPECT_NE(log.find("control 5 dispatcher\n"), std::string::npos) << log;
  EXPECT_NE(log.find("dispatcher-returned"), std::string::npos) << log;
  // The system log must not record a forced stop, so the zero exits above come from an orderly
  // stop.
  EXPECT_EQ(test::ReadWholeFile(SystemLogPath()).find("did not stop in time"), std::string::npos);
}

TEST_F(ServiceTest, ServiceKeysDecideWhatStarts) {
  // Further keys cover demand start, disabled start and an image path that does not exist.
  ASSERT_TRUE(test::AddService("demandsvc", SERVICE_WIN32_OWN_PROCESS, kStartDemand, test::BinPath("aer_testsvc")));
  ASSERT_TRUE(test::AddService("offsvc", SERVICE_WIN32_OWN_PROCESS, kStartDisabled, test::BinPath("aer_testsvc")));
  ASSERT_TRUE(test::AddService("lostsvc", SERVICE_WIN32_OWN_PROCESS, kStartDemand, "/nonexistent/program"));
  StartSystem();
  SC_HANDLE demand = OpenServiceA(manager_, "demandsvc", SERVICE_ALL_ACCESS);
  ASSERT_NE(demand, nullptr);
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(demand, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);  // demand start: not started with the system
  ASSERT_TRUE(StartServiceA(demand, 0, nullptr));
  // StartServiceA returns once the entry runs; controls are taken once it reports running.
  ASSERT_TRUE(WaitFor([&] { return QueryServiceStatus(demand, &status) && status.dwCurrentState == SERVICE_RUNNING; }));

  SC_HANDLE off = OpenServiceA(manager_, "offsvc", SERVICE_ALL_ACCESS);
  // A disabled service refuses to start, and a missing image fails inside StartServiceA itself
  // with ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(StartServiceA(off, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DISABLED));
  SC_HANDLE lost = OpenServiceA(manager_, "lostsvc", SERVICE_ALL_ACCESS);
  EXPECT_FALSE(StartServiceA(lost, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(OpenServiceA(manager_, "nosuchsvc", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

  // Deleting a running service takes effect when it stops; a stopped one goes at once.
  ASSERT_TRUE(DeleteService(demand));
  // A second delete of a service already marked for deletion fails.
  EXPECT_FALSE(DeleteService(demand));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  ASSERT_TRUE(ControlService(demand, SERVICE_CONTROL_STOP, &status));
  // The still-open handle outlives the service: once the stop completes, queries through it fail
  // with ERROR_SERVICE_DOES_NOT_EXIST, yet it is still closed below.
  EXPECT_TRUE(WaitFor([&] { return !QueryServiceStatus(demand, &status) && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST; }));
  ASSERT_TRUE(DeleteService(off));
  EXPECT_EQ(OpenServiceA(manager_, "offsvc", SERVICE_ALL_ACCESS), nullptr);
  // lostsvc is never deleted; its key goes with the temporary root.
  for (SC_HANDLE h : {demand, off, lost}) CloseServiceHandle(h);
}

// aersc runs as a separate program, and its output is matched on fixed-width field labels. The
// checkpoint of control 129 is printed in hex as 0x81.
TEST_F(ServiceTest, AerscCommands) {
  StartSystem();
  ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }));
  test::ProgramResult query = test::RunProgram({test::BinPath("aersc"), "query", "aertestsvc"});
  EXPECT_EQ(query.exit_code, 0) << query.err;
  EXPECT_NE(query.out.find("STATE              : 4  RUNNING"), std::string::npos) << query.out;
  test::ProgramResult control = test::RunProgram({test::BinPath("aersc"), "control", "aertestsvc", "129"});
  EXPECT_EQ(control.exit_code, 0) << control.err;
  EXPECT_NE(control.out.find("CHECKPOINT         : 0x81"), std::string::npos) << control.out;
  test::ProgramResult stop = test::RunProgram({test::BinPath("aersc"), "stop", "aertestsvc"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }));
  test::ProgramResult start = test::RunProgram({test::BinPath("aersc"), "start", "aertestsvc"});
  EXPECT_EQ(start.exit_code, 0) << start.err;
  test::ProgramResult missing = test::RunProgram({test::BinPath("aersc"), "query", "nosuchsvc"});
  // An unknown service makes aersc exit 1 and print the error's name on stderr.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("ERROR_SERVICE_DOES_NOT_EXIST"), std::string::npos) << missing.err;
}

// No fixture and no running system: the binary run by hand cannot connect its dispatcher, so it
// exits 2 and logs the error number. The log lands in this root because TempRoot sets AERLO_ROOT,
// which testsvc's Log reads.
TEST(ServiceDispatcher, StartedByHandItEndsAfterFailingToConnect) {
  test::TempRoot root;
  test::ProgramResult run = test::RunProgram({test::BinPath("aer_testsvc")});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(ServiceLog().find("dispatcher-failed 1063"), std::string::npos);
  // Without a running system the control calls say so.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(OpenServiceA(manager, "aertestsvc", SERVICE_ALL_ACCESS), nullptr);
  // OpenSCManagerA still succeeds without a system; only opening a service reports
  // ERROR_NOT_READY.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  CloseServiceHandle(manager);
}

}  // namespace
}  // namespace aer
