// The manager's device model table: which answering devices are listed at all, their model name
// and how many serial ports they have. Loaded once, before any search starts, and only read
// afterwards (from the search worker and the window thread), so it has no lock.
//
// Key material: the REG_BINARY value ModelKey of HKLM\SOFTWARE\TAVO\AerloSearch when it is set,
// otherwise the built-in default (modelcodec.h) that the shipped AerloID.dat is made with. A
// ModelKey that is not 16 bytes of REG_BINARY leaves the table empty rather than falling back.
#pragma once

#include <cstdint>
#include <string>

#include "manager/discovery/modelcodec.h"

namespace aer::disc {

inline constexpr const char* kModelFileName = "AerloID.dat";
inline constexpr const char* kSearchSettingsKey = "SOFTWARE\\TAVO\\AerloSearch";

// The key material from the setting; false (and nothing usable) when ModelKey is present but is
// not 16 bytes of REG_BINARY.
bool ReadModelKey(ModelKeyMaterial* material);

// Loads `path` with the key material of the setting; the status of the load (kModelOk, a
// ModelStatus, or kModelNoFile / kModelBadKey). Any failure leaves the table empty.
inline constexpr int kModelNoFile = -10;
inline constexpr int kModelBadKey = -11;
int ModelLoadPath(const std::string& path);

}  // namespace aer::disc

// AerloID.dat beside the running program (the manager's directory); in an installation whose
// programs are in <prefix>/bin, <prefix>/lib/aerlo/AerloID.dat. Never reports an error: a file that
// cannot be used leaves the table empty.
void model_load();
// Index of the first entry in file order with this hwid and this apid or apid 0; -1 when none.
int model_find(uint32_t apid, uint16_t hwid);
// The port count of the entry model_find gives; 0 when none matches.
uint32_t model_port_count(uint32_t apid, uint16_t hwid);
// The entry's model name; "%x,%x" of apid and hwid when none matches.
std::string model_name(uint32_t apid, uint16_t hwid);
