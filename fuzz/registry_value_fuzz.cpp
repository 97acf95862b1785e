// libFuzzer target of the readers of a port's registry values: values of any type and length,
// written through the registry layer into a port's Device Parameters key in a temporary root, then
// read back by the service's port loader (LoadRelayPorts), the manager's reader (ReadPortValues)
// and the drivers' value query (ZwQueryValueKey with the drivers' 4-byte buffer). Each reader's
// result is compared with what its rules make of the bytes written.
//
// The input is a run of records: value index, type, length, data; type 0xFF deletes the value.
// The values start from a complete port every run.
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "manager/core/regstore.h"
#include "platform/kernel/kernel.h"
#include "fuzz/fuzz_root.h"
#include "platform/registry/registry.h"
#include "service/service.h"

namespace {

const char* const kNames[] = {
    "IPAddress",      "IPAddress1",   "IPAddress2",     "MacAddress", "DataPort",
    "CmdPort",        "COMNO",        "TransmissionMode", "FIFO",     "FastFlush",
    "SessionRecovery", "ReturnError", "NetTimeOut",     "EnableSecure", "EnableRedundant",
    "IsReverseCOM",   "KeepSecureConn"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];
constexpr const char* kInstance = "System\\CurrentControlSet\\Enum\\Root\\PORTS\\0000";
constexpr const char* kParameters =
    "System\\CurrentControlSet\\Enum\\Root\\PORTS\\0000\\Device Parameters";

struct Value {
  DWORD type;
  std::string bytes;
};
using Values = std::map<std::string, Value>;

std::string Dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The complete port every run starts from.
Values BasePort() {
  return {{"IPAddress", {REG_DWORD, Dword(0xC0A80102)}},
          {"IPAddress1", {REG_SZ, "device.example"}},
          {"IPAddress2", {REG_SZ, "10.0.0.9"}},
          {"DataPort", {REG_DWORD, Dword(4001)}},
          {"CmdPort", {REG_DWORD, Dword(966)}},
          {"COMNO", {REG_DWORD, Dword(5)}},
          {"NetTimeOut", {REG_DWORD, Dword(20000)}}};
}

// A temporary root with one port device of this system, made once for the whole run.
HKEY gKey = nullptr;
HANDLE gKernelKey = nullptr;

void MakeRoot() {
  UseFuzzRoot();
  HKEY instance;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInstance, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &instance, nullptr) != ERROR_SUCCESS)
    abort();
  const char id[] = "AERDRVPort0000\0";
  RegSetValueExA(instance, "HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(id), sizeof id);
  const char guid[] = "{4D36E978-E325-11CE-BFC1-08002BE10318}";
  RegSetValueExA(instance, "ClassGUID", 0, REG_SZ, reinterpret_cast<const BYTE*>(guid), sizeof guid - 1);
  RegCloseKey(instance);
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &gKey, nullptr) != ERROR_SUCCESS ||
      !NT_SUCCESS(ZwOpenKey(&gKernelKey, KEY_ALL_ACCESS,
                            (std::string("\\Registry\\Machine\\") + kParameters).c_str())))
    abort();
}

// Brings the key from the previous run's values to these, touching only what differs.
void Write(const Values& values) {
  static Values written;
  for (const auto& [name, v] : written)
    if (!values.count(name) && RegDeleteValueA(gKey, name.c_str()) != ERROR_SUCCESS) abort();
  for (const auto& [name, v] : values) {
    auto old = written.find(name);
    if (old != written.end() && old->second.type == v.type && old->second.bytes == v.bytes) continue;
    if (RegSetValueExA(gKey, name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.bytes.data()),
                       static_cast<DWORD>(v.bytes.size())) != ERROR_SUCCESS)
      abort();
  }
  written = values;
}

// The service's rules: a number is a REG_DWORD of 4 bytes; a text a REG_SZ of at most 63 bytes,
// up to its first NUL.
bool ServiceDword(const Values& values, const char* name, uint32_t* out) {
  auto it = values.find(name);
  if (it == values.end() || it->second.type != REG_DWORD || it->second.bytes.size() != 4) return false;
  memcpy(out, it->second.bytes.data(), 4);
  return true;
}
std::string ServiceText(const Values& values, const char* name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.type != REG_SZ || it->second.bytes.size() > 63) return "";
  return std::string(it->second.bytes.c_str());
}

// The manager's rules: a number is any value of 4 bytes; a text any value up to its first NUL,
// cut at the field's length.
bool ManagerDword(const Values& values, const char* name, uint32_t* out) {
  auto it = values.find(name);
  if (it == values.end() || it->second.bytes.size() != 4) return false;
  memcpy(out, it->second.bytes.data(), 4);
  return true;
}
std::string ManagerText(const Values& values, const char* name, size_t maxChars) {
  auto it = values.find(name);
  if (it == values.end()) return "";
  return std::string(it->second.bytes.c_str()).substr(0, maxChars);
}

// The service's table of every COM number, made once: a fresh one each run (most of a megabyte
// to map and fill) cost more than the registry. An entry loaded by a run is emptied at its end.
aer::svc::RelayPortConfig* PortTable() {
  static auto table = std::make_unique<aer::svc::RelayPortConfig[]>(aer::svc::kRelayPortCount);
  return table.get();
}

void CheckService(const Values& values) {
  aer::svc::RelayPortConfig* table = PortTable();
  if (!aer::svc::LoadRelayPorts(table)) abort();
  uint32_t ip, com, cmd, data, timeout;
  bool complete = ServiceDword(values, "IPAddress", &ip) && ServiceDword(values, "COMNO", &com) &&
                  ServiceDword(values, "CmdPort", &cmd) && ServiceDword(values, "DataPort", &data) &&
                  ServiceDword(values, "NetTimeOut", &timeout) && com <= aer::svc::kMaxComNumber;
  int loaded = -1;
  for (int c = 0; c < aer::svc::kRelayPortCount; ++c) {
    if (table[c].inUse == 0) continue;
    if (loaded >= 0) abort();
    loaded = c;
  }
  if (!complete) {
    if (loaded >= 0) abort();
    return;
  }
  if (loaded != int(com)) abort();
  const aer::svc::RelayPortConfig p = table[com];
  table[com] = aer::svc::RelayPortConfig();
  uint32_t flag = 0;
  if (p.ipAddress != ip || p.cmdPort != uint16_t(cmd) || p.dataPort != uint16_t(data) ||
      p.netTimeout != (timeout < 5000 ? 5000 : timeout))
    abort();
  if (ServiceText(values, "IPAddress1") != p.ipAddress1 || ServiceText(values, "IPAddress2") != p.ipAddress2)
    abort();
  if (p.enableSecure != (ServiceDword(values, "EnableSecure", &flag) && flag != 0 ? 1u : 0u)) abort();
  if (p.isReverse != (ServiceDword(values, "IsReverseCOM", &flag) && flag != 0 ? 1u : 0u)) abort();
  if (p.addrMode != (ServiceDword(values, "EnableRedundant", &flag) ? flag : 0u)) abort();
  if (p.keepSecureConn != (ServiceDword(values, "KeepSecureConn", &flag) ? flag : 0u)) abort();
}

void CheckManager(const Values& values) {
  COMINFO record;
  memset(&record, 0, sizeof record);
  uint32_t ip, com, cmd, data, reverse = 0;
  bool complete = ManagerDword(values, "IPAddress", &ip) && ManagerDword(values, "DataPort", &data) &&
                  ManagerDword(values, "CmdPort", &cmd) && ManagerDword(values, "COMNO", &com);
  if (ReadPortValues(gKey, &record, true) != complete) abort();
  if (!complete) return;
  ManagerDword(values, "IsReverseCOM", &reverse);
  if (record.ipAddress != htonl(ip) || record.dataPort != htons(uint16_t(data)) ||
      record.cmdPort != htons(uint16_t(cmd)) || record.comIndex != ((com - 1) & 0xFFF))
    abort();
  if (reverse != 1 && ManagerText(values, "IPAddress1", 63) != record.ipAddress1) abort();
  if (ManagerText(values, "IPAddress2", 63) != record.ipAddress2) abort();
  if (ManagerText(values, "MacAddress", 12).size() != strlen(record.macAddress)) abort();
}

// The drivers read a number with a buffer of the header and 4 data bytes; the query must stay
// inside it and give the whole value or say that it did not fit.
void CheckKernel(const Values& values) {
  constexpr ULONG kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  for (const char* name : kNames) {
    auto it = values.find(name);
    for (ULONG length : {ULONG(kHeader - 1), ULONG(kHeader + 4)}) {
      // Exactly `length` bytes on the heap, so that a write past them is caught.
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[length]);
      ULONG result = 0;
      NTSTATUS status = ZwQueryValueKey(gKernelKey, name, KeyValuePartialInformation, buffer.get(),
                                        length, &result);
      if (it == values.end()) {
        if (NT_SUCCESS(status)) abort();
        continue;
      }
      ULONG needed = kHeader + ULONG(it->second.bytes.size());
      if (result != needed) abort();
      if (NT_SUCCESS(status) != (length >= needed)) abort();
      if (!NT_SUCCESS(status)) continue;
      auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.get());
      if (info->Type != it->second.type || info->DataLength != it->second.bytes.size() ||
          memcmp(info->Data, it->second.bytes.data(), info->DataLength) != 0)
        abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gKey == nullptr) MakeRoot();
  Values values = BasePort();
  size_t pos = 0;
  while (size - pos >= 3) {
    const char* name = kNames[data[pos] % kNameCount];
    uint8_t type = data[pos + 1];
    size_t length = data[pos + 2];
    pos += 3;
    if (length > size - pos) length = size - pos;
    if (type == 0xFF) {
      values.erase(name);
    } else {
      values[name] = Value{type % 8u, std::string(reinterpret_cast<const char*>(data + pos), length)};
    }
    pos += length;
  }
  Write(values);
  CheckService(values);
  CheckManager(values);
  CheckKernel(values);
  return 0;
}
