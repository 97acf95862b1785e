// The INF files the device installer reads: sections of `key = value` lines, fields separated by
// commas, `;` comments, %name% replaced from [Strings], one pair of quotes around a field
// removed. Section and key names compare without regard to case. Line continuations and
// platform-decorated sections (.NT, .NTx86) are not read.
//
// From a driver INF the installer takes its setup class ([Version] Class, ClassGUID) and its
// models: each [Manufacturer] entry names a models section whose lines are
// `description = install-section, hardware-id[, ...]`; the service of a model is the first
// AddService of [<install-section>.Services]. A hardware id ending in `*` names every id that
// begins with the text before it (in any letter case); other ids match whole, in any letter case.
#pragma once

#include <string>
#include <vector>

#include "platform/base/wintypes.h"

namespace aer::devinst {

struct InfLine {
  std::string key;                  // empty for a line without `=`
  std::vector<std::string> fields;  // the value's fields, strings replaced
};

struct InfSection {
  std::string name;
  std::vector<InfLine> lines;
};

struct InfFile {
  std::vector<InfSection> sections;
  const InfSection* Find(const std::string& name) const;
  // The first field of the first line with the key in the section; empty when there is none.
  std::string Value(const std::string& section, const std::string& key) const;
};

// Reads and parses an INF. Win32 errors: ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (or another
// error of opening or reading), ERROR_INVALID_DATA for a file over 1 MiB or with a NUL byte.
DWORD InfLoad(const std::string& path, InfFile* inf);

struct InfModel {
  std::string description;
  std::string installSection;
  std::vector<std::string> hardwareIds;
  std::string service;  // empty when the install section adds none
};

struct InfDriver {
  std::string className;
  GUID classGuid;
  std::vector<InfModel> models;
};

// The class and models of a loaded INF: ERROR_WRONG_INF_STYLE without [Version],
// ERROR_INVALID_CLASS without a valid ClassGUID.
DWORD InfReadDriver(const InfFile& inf, InfDriver* driver);

// Whether a hardware id of the INF names the device's hardware id.
bool InfIdMatches(const std::string& infId, const std::string& deviceId);

}  // namespace aer::devinst
