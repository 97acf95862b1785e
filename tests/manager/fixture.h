// A registry fixture for the manager's core: a fresh root with an emulated Windows version, and
// helpers that lay out ports the way the registry keeps them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "manager/core/cominfo.h"
#include "manager/core/regstore.h"
#include "platform/registry/registry.h"
#include "tests/support/devices.h"
#include "tests/support/temp_root.h"

namespace mgrtest {

class ManagerRoot : public ::testing::Test {
 protected:
  void UseWindows(const char* version) {
    std::ofstream(root_.path() + "/platform.ini") << "[System]\nVersion=" << version << "\n";
  }

  static HKEY Create(const std::string& path) {
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    return key;
  }

  static bool Exists(const std::string& path) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  // The port values a Plug and Play port needs at least.
  static void RequiredValues(HKEY key, DWORD address, DWORD data, DWORD cmd, DWORD com) {
    aer::test::SetDword(key, "IPAddress", address);
    aer::test::SetDword(key, "DataPort", data);
    aer::test::SetDword(key, "CmdPort", cmd);
    aer::test::SetDword(key, "COMNO", com);
  }

  // A root device AERDRVPort<n> at instance NNNN with the required values.
  static void PnpPort(const std::string& instance, const std::string& hardwareId, DWORD address, DWORD data,
                      DWORD cmd, DWORD com) {
    RegCloseKey(aer::test::MakeDevice(instance, hardwareId));
    HKEY params = aer::test::HardwareKey(instance);
    RequiredValues(params, address, data, cmd, com);
    RegCloseKey(params);
  }

  static void SerialComm(const std::string& name, const std::string& data) {
    HKEY map = Create(kSerialCommKey);
    aer::test::SetText(map, name.c_str(), data);
    RegCloseKey(map);
  }

  static COMINFO Record(const char* address1, const char* address2, uint16_t data, uint16_t cmd, uint16_t com) {
    COMINFO r = {};
    uint32_t number = inet_addr(address1);
    r.ipAddress = number == INADDR_NONE ? 0 : number;
    CopyText(r.ipAddress1, address1);
    CopyText(r.ipAddress2, address2);
    r.dataPort = htons(data);
    r.cmdPort = htons(cmd);
    r.comIndex = static_cast<uint16_t>(com - 1);
    r.addrMode = 1;
    SetNewPortDefaults(&r);
    return r;
  }

  aer::test::TempRoot root_;
};

}  // namespace mgrtest
