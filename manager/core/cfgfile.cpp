/*
 * Reads and writes the COM mapping export file through an INI wrapper. ExportMapping writes a
 * [Parameters] section and one [Port<n>] section per current record, numbered from 1 in list
 * order. ImportMapping reads Total_Ports sections back through ReadPortSection, hands each record
 * to the model, and collects per-section outcomes and messages in an ImportReport. Serial settings
 * are never stored, so every imported port gets fixed serial defaults.
 */
#include "manager/core/cfgfile.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <set>

#include "manager/core/regstore.h"
#include "manager/core/texts.h"

namespace {

constexpr const char* kParameters = "Parameters";

// The fallback is formatted as uppercase hex so ReadInt can recognize it: 20000 gives "4E20".
std::string HexText(int64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

// The leading decimal integer of a text, 0 when there is none; saturates far beyond any field.
int64_t LeadingInteger(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  // One sign is allowed. Once the value reaches 10^12 further digits are skipped, not added, so
  // "123abc" gives 123, "x1" gives 0 and "-7" gives -7.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    if (value < 1000000000000LL) value = value * 10 + (text[i] - '0');
  return negative ? -value : value;
}

std::string SectionName(int index) { return "Port" + std::to_string(index); }

// Negative values clamp to 0 and values above 32 bits to 0xFFFFFFFF.
uint32_t ToU32(int64_t value) {
  if (value < 0) return 0;
  return value > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

// A missing key returns the fallback text, which maps straight back to the fallback: with 20000, a
// missing key gives 20000 and "30000" gives 30000.
int64_t TCfgFile::ReadInt(const std::string& section, const std::string& key, int64_t fallback) const {
  std::string fallbackText = HexText(fallback);
  std::string text = ini_.ReadString(section, key, fallbackText);
  if (text == fallbackText) return fallback;
  return LeadingInteger(text);
}

std::string TCfgFile::ReadText(const std::string& section, const std::string& key) const {
  return ini_.ReadString(section, key, "0");
}

uint32_t TCfgFile::ReadAddress(const std::string& section, const std::string& key) const {
  std::string text = ini_.ReadString(section, key, "");
  if (text.empty()) return 0;
  uint32_t address = InetAddr(text);
  return address == 0xFFFFFFFFu ? 0 : address;
}

void TCfgFile::WriteInt(const std::string& section, const std::string& key, int64_t value) {
  ini_.WriteString(section, key, std::to_string(value));
}

void TCfgFile::WriteText(const std::string& section, const std::string& key, const std::string& value) {
  ini_.WriteString(section, key, value);
}

bool ExportMapping(TDsList& model, const std::string& path) {
  // The file is built from scratch in memory, so it holds only the keys written here.
  TCfgFile file;
  const auto& records = model.current();
  file.WriteInt(kParameters, "Total_Ports", static_cast<int64_t>(records.size()));
  file.WriteInt(kParameters, "SessionRecovery", 1);
  int k = 1;
  for (const auto& owned : records) {
    COMINFO& r = *owned;
    std::string section = SectionName(k++);
    bool noAddress = r.ipAddress == 0 || r.ipAddress == 0xFFFFFFFFu;
    file.WriteText(section, "IP", noAddress ? "0" : DottedAddress(r.ipAddress, false));
    file.WriteInt(section, "DataPort", ntohs(r.dataPort));
    file.WriteInt(section, "CommandPort", ntohs(r.cmdPort));
    // An empty first address text is filled in inside the model's own record, so exporting also
    // changes the model.
    if (r.ipAddress1[0] == '\0' && r.ipAddress != 0)
      CopyText(r.ipAddress1, DottedAddress(r.ipAddress, false).c_str());
    file.WriteText(section, "IP_Domain1", r.ipAddress1);
    file.WriteText(section, "IP_Domain2", r.ipAddress2);
    file.WriteText(section, "MAC_Address", r.macAddress);
    // COMNO is 1-based: COM index 0 is written as 1.
    file.WriteInt(section, "COMNO", r.comIndex + 1);
    file.WriteInt(section, "TransmissionMode", r.txMode);
    file.WriteInt(section, "FIFO", r.fifo);
    file.WriteInt(section, "FastFlush", r.fastFlush);
    file.WriteInt(section, "NetworkTimeout", r.netTimeout);
    file.WriteInt(section, "ReturnError", r.returnError);
    file.WriteInt(section, "Reconnection", r.sessionRecovery);
    file.WriteInt(section, "EnableRedundant", r.addrMode);
    file.WriteInt(section, "EnableSecure", r.enableSecure);
    file.WriteInt(section, "KeepSecureConn", r.keepSecureConn);
    file.WriteInt(section, "IsReverseCOM", r.isReverse);
  }
  // Any existing file is deleted before saving, and the result reflects only the save.
  unlink(path.c_str());
  return file.Save(path);
}

void ReadPortSection(const TCfgFile& file, int index, ImportedPort* port) {
  std::string section = SectionName(index);
  COMINFO& r = port->record;
  // The record is zeroed first, so any field not set below stays 0.
  memset(&r, 0, sizeof r);
  r.ipAddress = file.ReadAddress(section, "IP");
  r.dataPort = htons(static_cast<uint16_t>(file.ReadInt(section, "DataPort", 0)));
  r.cmdPort = htons(static_cast<uint16_t>(file.ReadInt(section, "CommandPort", 0)));
  CopyText(r.ipAddress1, file.ReadText(section, "IP_Domain1").c_str());
  CopyText(r.ipAddress2, file.ReadText(section, "IP_Domain2").c_str());
  CopyText(r.macAddress, file.ReadText(section, "MAC_Address").c_str());
  port->comNumber = file.ReadInt(section, "COMNO", 0);
  // Only the low 16 bits of COMNO-1 are kept, so a missing or 0 COMNO gives index 0xFFFF;
  // ImportMapping range-checks comNumber, not this index.
  r.comIndex = static_cast<uint16_t>(port->comNumber - 1);
  r.txMode = static_cast<uint8_t>(file.ReadInt(section, "TransmissionMode", 0));
  r.fifo = static_cast<uint8_t>(file.ReadInt(section, "FIFO", 0));
  r.fastFlush = static_cast<uint8_t>(file.ReadInt(section, "FastFlush", 0));
  // A missing NetworkTimeout defaults to 20000 and a missing Reconnection to on; other missing
  // numbers give 0.
  r.netTimeout = ToU32(file.ReadInt(section, "NetworkTimeout", 20000));
  r.returnError = file.ReadInt(section, "ReturnError", 0) != 0;
  r.sessionRecovery = file.ReadInt(section, "Reconnection", 1) != 0;
  r.addrMode = ToU32(file.ReadInt(section, "EnableRedundant", 0));
  r.enableSecure = file.ReadInt(section, "EnableSecure", 0) != 0;
  r.keepSecureConn = file.ReadInt(section, "KeepSecureConn", 0) != 0;
  r.isReverse = ToU32(file.ReadInt(section, "IsReverseCOM", 0));
  // ReadText returns "0" for a missing key, so a missing, "0" or "(null)" IP_Domain1 takes the
  // address's dotted text, while such an IP_Domain2 becomes empty.
  if (strcmp(r.ipAddress1, "(null)") == 0 || strcmp(r.ipAddress1, "0") == 0)
    CopyText(r.ipAddress1, DottedAddress(r.ipAddress, true).c_str());
  if (strcmp(r.ipAddress2, "(null)") == 0 || strcmp(r.ipAddress2, "0") == 0) CopyText(r.ipAddress2, "");
  // Serial settings are not in the file, so each port gets the kBaud9600Index baud index and the
  // fixed values below.
  r.baudIndex = kBaud9600Index;
  r.parity = 0;
  r.dataBits = 3;
  r.stopBits = 0;
  r.flowControl = 0;
  r.added = 1;
}

void ImportMapping(TDsList& model, const TCfgFile& file, ImportReport* report) {
  // Without [Parameters] nothing is read and only formatError is set.
  if (!file.HasSection(kParameters)) {
    report->formatError = true;
    return;
  }
  // A Total_Ports that is missing, 0 or negative reads no sections and leaves a clean report.
  int64_t total = file.ReadInt(kParameters, "Total_Ports", 0);
  std::set<uint32_t> refused;
  for (int64_t i = 1; i <= total; ++i) {
    ImportedPort port;
    ReadPortSection(file, static_cast<int>(i), &port);
    ImportResult result;
    // The COM number is judged as written: one that only fits a COM index after losing its high
    // bits (65537 would be COM1) is above the limit.
    if (port.comNumber < 1 || port.comNumber > static_cast<int64_t>(model.portLimit())) {
      result = kImportAboveLimit;
    } else {
      result = model.AddImportedPort(std::make_unique<COMINFO>(port.record));
    }
    // Every section read gets a line, including the one that stops the import.
    report->lines.push_back({static_cast<int>(i), port.comNumber, result});
    if (result == kImportDuplicate) {
      COMINFO& r = port.record;
      // Only the local copy is filled in for the warning; the model was handed a separate copy.
      if (r.ipAddress != 0 && r.ipAddress1[0] == '\0') CopyText(r.ipAddress1, DottedAddress(r.ipAddress, false).c_str());
      report->duplicates.push_back(std::string(MgrText(202)) + "\n" + "\nIP address 1:\t" + r.ipAddress1 +
                                   "\nIP address 2:\t" + r.ipAddress2 + "\nData port:\t\t" +
                                   std::to_string(ntohs(r.dataPort)) + "\nCommand port:\t" +
                                   std::to_string(ntohs(r.cmdPort)));
    } else if (result == kImportAboveLimit) {
      report->aboveLimit = true;
      // An above-limit section stops the import: earlier sections stay added and later ones are
      // never read.
      break;
    } else if (result == kImportComTaken) {
      // The set keeps each refused COM number once, in increasing order: refusals of 5, 2, 5
      // report 2 and 5.
      refused.insert(static_cast<uint32_t>(port.comNumber));
    }
  }
  report->refusedComNumbers.assign(refused.begin(), refused.end());
}
