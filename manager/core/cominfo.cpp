/*
 * Classifies the running Windows from the version query and fills a new port record with its
 * default settings. Any query failure or unlisted version counts as NT 4.
 */
#include "manager/core/cominfo.h"

#include "platform/version/version.h"

OsClass QueryOsClass() {
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) return kOsWinNT4;
  if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return kOsWin9x;
  if (info.dwMajorVersion == 4) return kOsWinNT4;
  if (info.dwMajorVersion == 5) {
    if (info.dwMinorVersion == 0) return kOsWin2000;
    if (info.dwMinorVersion == 1) return kOsWinXP;
    if (info.dwMinorVersion == 2) return kOsWin2003;
  }
  if (info.dwMajorVersion == 6) return kOsWinVista;
  return kOsWinNT4;
}

void SetNewPortDefaults(COMINFO* record) {
  record->fifo = 0;
  record->txMode = 0;
  record->baudIndex = kBaud9600Index;
  record->parity = 0;
  // Index 3 in kDataBitsTable is 8 bits; with baud index 12, parity 0 and stop bits 0 this gives
  // 9600,n,8,1.
  record->dataBits = 3;
  record->stopBits = 0;
  record->flowControl = 0;
  record->fastFlush = 1;
  record->sessionRecovery = 1;
  record->returnError = 0;
  record->netTimeout = 20000;
  record->enableSecure = 0;
  record->keepSecureConn = 0;
}
