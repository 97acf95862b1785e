// Services: the dispatcher side a service program calls (StartServiceCtrlDispatcherA,
// RegisterServiceCtrlHandler(Ex)A, SetServiceStatus) and the control side other programs call
// (OpenSCManagerA ... DeleteService), with their Win32 shapes. Library aer_svcctl.
//
// A service is a program that `aersys` starts with an inherited control pipe (its descriptor in
// the environment variable AERLO_SERVICE_PIPE). Over the pipe the dispatcher learns the service
// name, receives control codes and reports status. A program started any other way has no pipe
// and StartServiceCtrlDispatcherA fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as a
// Windows service started from a console does. The control calls travel over the platform API
// socket to the service control manager in `aersys`; without a running system they fail with
// ERROR_NOT_READY.
#pragma once

#include "platform/base/winerror.h"
#include "platform/base/wintypes.h"

typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;

#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002u
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u

#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u

#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006u

#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u
#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008u

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_ALL_ACCESS 0xF003Fu
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_ALL_ACCESS 0xF01FFu
#define DELETE 0x00010000u

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
typedef SERVICE_STATUS* LPSERVICE_STATUS;

struct SERVICE_STATUS_HANDLE__;
typedef SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;
struct SC_HANDLE__;
typedef SC_HANDLE__* SC_HANDLE;

typedef void LPSERVICE_MAIN_FUNCTIONA(DWORD argc, LPSTR* argv);
typedef void LPHANDLER_FUNCTION(DWORD control);
typedef DWORD LPHANDLER_FUNCTION_EX(DWORD control, DWORD eventType, void* eventData, void* context);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA* lpServiceProc;
};

// The service side. StartServiceCtrlDispatcherA runs in the thread that calls it (the
// dispatcher thread): it starts the service entry of the table's first entry in a thread of its
// own with the installed service name as argv[0], calls the control handler here for every
// control code that arrives, and returns TRUE once the service has reported SERVICE_STOPPED.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION* handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR serviceName,
                                                    LPHANDLER_FUNCTION_EX* handler, void* context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS serviceStatus);

// The control side.
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess);
// Returns once the service's process has connected and its entry has been started.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
// Returns once the handler has handled the code, with the latest status.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE object);

namespace aer {
// How the last run of a service's process ended: -1 while it runs or never ran, the exit code
// (0..255) after a normal exit, 128 + the signal number after it was killed. Also shown by
// `aersc query`.
BOOL QueryServiceProcessExit(SC_HANDLE service, int* processExit);
}  // namespace aer
