// The search as the manager's command line runs it, and the found devices as the add-device
// dialog lists them. The command line (`aerdrvmgr search`, `add --search`) calls these; the
// window program's searching dialog has the same callback rules.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "manager/discovery/dsinfo.h"

namespace aer::disc {

// Called on the searching thread at every cycle end, with the number of devices found so far and
// the number of cycle ends so far; may not block for long (the search waits for it).
using SearchProgress = void (*)(unsigned found, unsigned cycleEnds, void* context);

// The found-device list a search fills: `add` keeps a device (the manager's list drops one that
// duplicates an entry), `count` tells how many it holds. Both are called on the searching thread.
struct FoundSink {
  void (*add)(const DS_INFO_EX& record, void* list);
  size_t (*count)(void* list);
  void* list;
};

// One search with the manager's callback rules: a stop request ends it at the next new device or
// cycle end; only devices with an entry in the model table are kept; at most 512, counted in the
// sink. The search's status (search.h).
int RunSearchInto(const FoundSink& sink, const std::atomic<bool>* stopRequested,
                  SearchProgress progress, void* context);
// The same into a plain vector (cleared first), the devices in the order found.
int RunSearch(std::vector<DS_INFO_EX>* found, const std::atomic<bool>* stopRequested,
              SearchProgress progress, void* context);

// One row of the add-device dialog's list, texts as the dialog shows them.
struct FoundRow {
  unsigned no = 0;          // 1-based position in the found list
  std::string model;        // model_name
  std::string lanMac;       // "00:A0:B1:00:00:01"
  std::string lanAddress;   // dotted; empty for 0 and 255.255.255.255
  std::string wanAddress;   // dotted; "---" for 0; empty for 255.255.255.255
  uint32_t ports = 0;       // model_port_count
};
FoundRow MakeFoundRow(const DS_INFO_EX& device, unsigned no);

// One tab-separated line per device: No, Model, LAN MAC Address, LAN Address, WAN Address, ports.
std::string FormatFoundText(const std::vector<DS_INFO_EX>& found);
// A JSON array of objects with the keys no, model, lanMac, lanAddress, wanAddress, ports, apid,
// hwid (hexadecimal text, as model names show unknown devices); an address the dialog shows as
// empty or "---" is null.
std::string FormatFoundJson(const std::vector<DS_INFO_EX>& found);

}  // namespace aer::disc
