// The add dialog's side of the search: one search into the model's found-device list (the
// manager's search callback keeps devices through AddFound, which drops duplicates), the found
// devices as the dialog lists and ticks them, and its OK in list mode. Nothing here reports to
// the user: the callers turn the message numbers into messages.
#pragma once

#include <cstddef>
#include <vector>

#include "manager/core/dslist.h"
#include "manager/discovery/found.h"

// One search from an empty found-device list; `progress` at every cycle end, on the searching
// thread. The search's status (manager/discovery/search.h).
int SearchIntoFoundList(TDsList& model, aer::disc::SearchProgress progress, void* context);

// A row of the add dialog's list of found devices.
struct ListedDevice {
  size_t index;       // in the model's found-device list
  DS_INFO_EX device;
  bool ticked;        // some serial port of the device is not mapped on its LAN address yet
};

// The found devices as the add dialog lists them, in list order (the row's No is its position
// + 1). `clash` tells whether two listed devices cannot be told apart by address (message 222).
// Needs the loaded port list.
std::vector<ListedDevice> ListFoundDevices(const TDsList& model, bool* clash);

// The data and command ports of serial port i of a found device.
uint16_t FoundDataPort(uint32_t i);
uint16_t FoundCmdPort(uint32_t i);

// The add dialog's OK in list mode over the ticked rows: 0 when ports were added, else the
// number of the message that refuses (220 clash among the ticked rows, 221 none ticked, 202
// every port mapped already). Every check runs before the first port is added.
int AddTickedDevices(TDsList& model, const std::vector<ListedDevice>& rows);
