// The found-device list as the add dialog lists it and adds from it (foundlist.h).
#include "manager/core/foundlist.h"

#include <arpa/inet.h>
#include <stdio.h>

#include <string>

#include "manager/core/regstore.h"
#include "manager/discovery/model.h"

namespace {

void AddToModel(const DS_INFO_EX& record, void* list) { static_cast<TDsList*>(list)->AddFound(record); }
size_t ModelFoundCount(void* list) { return static_cast<TDsList*>(list)->FoundCount(); }

bool HasMac(const uint8_t* mac) {
  for (int i = 0; i < 6; ++i)
    if (mac[i] != 0) return true;
  return false;
}

bool SameHwid(const DS_INFO_EX& a, const DS_INFO_EX& b) { return a.hwid[0] == b.hwid[0] && a.hwid[1] == b.hwid[1]; }

// Two devices the user could not tell apart by address.
bool Clash(const DS_INFO_EX& a, const DS_INFO_EX& b) {
  if (!a.hasMac2 && !b.hasMac2) return a.lanIp == b.lanIp;
  if (a.hasMac2 && b.hasMac2)
    return (a.lanIp == b.lanIp && a.wanIp == b.wanIp) || (a.lanIp == b.wanIp && a.wanIp == b.lanIp);
  return false;
}

bool AnyClash(const std::vector<const DS_INFO_EX*>& devices) {
  for (size_t i = 0; i < devices.size(); ++i)
    for (size_t j = i + 1; j < devices.size(); ++j)
      if (Clash(*devices[i], *devices[j])) return true;
  return false;
}

}  // namespace

int SearchIntoFoundList(TDsList& model, aer::disc::SearchProgress progress, void* context) {
  model.ClearFound();
  aer::disc::FoundSink sink{AddToModel, ModelFoundCount, &model};
  return aer::disc::RunSearchInto(sink, nullptr, progress, context);
}

// The command ports of the first sixteen serial ports come before the data ports of the rest.
uint16_t FoundDataPort(uint32_t i) { return static_cast<uint16_t>(i < 16 ? 950 + i : 966 + i); }
uint16_t FoundCmdPort(uint32_t i) { return static_cast<uint16_t>(i < 16 ? 966 + i : 982 + i); }

std::vector<ListedDevice> ListFoundDevices(const TDsList& model, bool* clash) {
  std::vector<DS_INFO_EX> found;
  for (size_t i = 0; i < model.FoundCount(); ++i) found.push_back(model.FoundAt(i));
  std::vector<ListedDevice> rows;
  for (size_t i = 0; i < found.size(); ++i) {
    const DS_INFO_EX& d = found[i];
    if (!HasMac(d.lanMac)) continue;
    // A device that also answered with its second MAC is listed by that answer only.
    bool shadowed = false;
    for (const DS_INFO_EX& other : found)
      if (!d.hasMac2 && other.hasMac2 && SameHwid(d, other) && (other.lanIp == d.lanIp || other.wanIp == d.lanIp))
        shadowed = true;
    if (shadowed) continue;
    ListedDevice row{i, d, false};
    uint32_t ports = model_port_count(ApidOf(d), HwidOf(d));
    for (uint32_t p = 0; p < ports; ++p)
      if (!model.IsMapped(d.lanIp, htons(FoundDataPort(p)), htons(FoundCmdPort(p)))) row.ticked = true;
    rows.push_back(row);
  }
  std::vector<const DS_INFO_EX*> listed;
  for (const ListedDevice& row : rows) listed.push_back(&row.device);
  *clash = AnyClash(listed);
  return rows;
}

int AddTickedDevices(TDsList& model, const std::vector<ListedDevice>& rows) {
  std::vector<const DS_INFO_EX*> ticked;
  for (const ListedDevice& row : rows)
    if (row.ticked) ticked.push_back(&row.device);
  if (AnyClash(ticked)) return 220;
  if (ticked.empty()) return 221;
  bool added = false;
  for (const DS_INFO_EX* d : ticked) {
    uint32_t ports = model_port_count(ApidOf(*d), HwidOf(*d));
    std::string lan = DottedAddress(d->lanIp, false);
    std::string wan = DottedAddress(d->wanIp, false);
    char mac[13];
    snprintf(mac, sizeof mac, "%02x%02x%02x%02x%02x%02x", d->lanMac[0], d->lanMac[1], d->lanMac[2],
             d->lanMac[3], d->lanMac[4], d->lanMac[5]);
    for (uint32_t i = 0; i < ports; ++i) {
      uint16_t data = FoundDataPort(i), cmd = FoundCmdPort(i);
      if (!model.IsDuplicatePort(d->lanIp, 0, lan.c_str(), "", 1, htons(data), htons(cmd))) {
        model.AddNewPort(d->lanIp, lan.c_str(), "", mac, data, cmd, 1, 0);
        added = true;
      }
      // A device with a WAN address is reached over either address: a second COM port per serial
      // port, on the same TCP ports.
      if (wan != "0.0.0.0" && !model.IsDuplicatePort(0, d->wanIp, "", wan.c_str(), 2, htons(data), htons(cmd))) {
        model.AddNewPort(0, "", wan.c_str(), mac, data, cmd, 2, 0);
        added = true;
      }
    }
  }
  return added ? 0 : 202;
}
