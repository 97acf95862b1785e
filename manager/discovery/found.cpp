// The command line's search and the found-device rows (found.h).
#include "manager/discovery/found.h"

#include <arpa/inet.h>

#include <cstdio>

#include "manager/discovery/model.h"
#include "manager/discovery/search.h"

namespace aer::disc {

namespace {

// State shared between RunSearchInto and OnFound through the search's void* context. It lives on
// RunSearchInto's stack, so it is valid only while search_devices runs. cycleEnds starts at 0, so
// the first progress call reports 1.
struct RunState {
  const FoundSink* sink;
  const std::atomic<bool>* stopRequested;
  SearchProgress progress;
  void* context;
  unsigned cycleEnds = 0;
};

// The manager's callback, on the searching thread.
int OnFound(const DS_INFO_EX* record, void* context) {
  auto* run = static_cast<RunState*>(context);
  // Returning 0 ends the search and 1 lets it go on. The stop flag is tested first, so a stop
  // request wins over both a cycle end and a new device.
  if (run->stopRequested != nullptr && run->stopRequested->load()) return 0;
  // A null record marks the end of a search cycle, not a device.
  if (record == nullptr) {
    ++run->cycleEnds;
    if (run->progress != nullptr)
      run->progress(unsigned(run->sink->count(run->sink->list)), run->cycleEnds, run->context);
    return 1;
  }
  // The limit is checked against the sink's count before the model filter, so once 512 are kept,
  // the next device of any kind ends the search.
  if (run->sink->count(run->sink->list) >= kSearchMaxDevices) return 0;
  // Devices without an entry in the model table are never listed.
  if (model_find(ApidOf(*record), HwidOf(*record)) < 0) return 1;
  // Whether a duplicate is dropped is left to the sink's add, not this callback.
  run->sink->add(*record, run->sink->list);
  return 1;
}

// Dotted text of a network-order address; empty for 0 and the limited broadcast address.
std::string Dotted(uint32_t address) {
  if (address == 0 || address == 0xFFFFFFFFu) return "";
  char text[INET_ADDRSTRLEN];
  in_addr a{address};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

void AppendJsonString(std::string* out, const std::string& text) {
  *out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Names are bytes from the table, not necessarily UTF-8: each byte as its Latin-1 code.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      *out += escape;
    } else {
      *out += char(c);
    }
  }
  *out += '"';
}

void AppendJsonAddress(std::string* out, const std::string& dotted) {
  // Empty comes from Dotted for 0 or the broadcast address, and "---" from MakeFoundRow for a WAN
  // address of 0; both become null.
  if (dotted.empty() || dotted == "---") {
    *out += "null";
  } else {
    AppendJsonString(out, dotted);
  }
}

}  // namespace

int RunSearchInto(const FoundSink& sink, const std::atomic<bool>* stopRequested,
                  SearchProgress progress, void* context) {
  RunState run{&sink, stopRequested, progress, context};
  return search_devices(OnFound, &run);
}

int RunSearch(std::vector<DS_INFO_EX>* found, const std::atomic<bool>* stopRequested,
              SearchProgress progress, void* context) {
  // Clearing first makes the sink's count start at 0, so the 512 limit counts only this search.
  found->clear();
  // Capture-less lambdas convert to FoundSink's plain function pointers, and the vector travels as
  // the void* list.
  FoundSink sink{
      [](const DS_INFO_EX& record, void* list) {
        static_cast<std::vector<DS_INFO_EX>*>(list)->push_back(record);
      },
      [](void* list) { return static_cast<std::vector<DS_INFO_EX>*>(list)->size(); }, found};
  return RunSearchInto(sink, stopRequested, progress, context);
}

FoundRow MakeFoundRow(const DS_INFO_EX& device, unsigned no) {
  FoundRow row;
  row.no = no;
  row.model = model_name(ApidOf(device), HwidOf(device));
  // Six hex pairs and five colons make 17 characters, plus the NUL.
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", device.lanMac[0],
                device.lanMac[1], device.lanMac[2], device.lanMac[3], device.lanMac[4],
                device.lanMac[5]);
  row.lanMac = mac;
  row.lanAddress = Dotted(device.lanIp);
  // Zero is tested here because Dotted would turn it into empty text; the broadcast address still
  // comes out empty.
  row.wanAddress = device.wanIp == 0 ? "---" : Dotted(device.wanIp);
  row.ports = model_port_count(ApidOf(device), HwidOf(device));
  return row;
}

std::string FormatFoundText(const std::vector<DS_INFO_EX>& found) {
  std::string out;
  for (size_t i = 0; i < found.size(); ++i) {
    FoundRow row = MakeFoundRow(found[i], unsigned(i + 1));
    out += std::to_string(row.no) + '\t' + row.model + '\t' + row.lanMac + '\t' + row.lanAddress +
           '\t' + row.wanAddress + '\t' + std::to_string(row.ports) + '\n';
  }
  return out;
}

std::string FormatFoundJson(const std::vector<DS_INFO_EX>& found) {
  std::string out = "[";
  for (size_t i = 0; i < found.size(); ++i) {
    FoundRow row = MakeFoundRow(found[i], unsigned(i + 1));
    // The longest text, with apid ffffffff and hwid ffff, is 34 characters plus the NUL.
    char ids[48];
    std::snprintf(ids, sizeof ids, "\"apid\": \"%x\", \"hwid\": \"%x\"", ApidOf(found[i]),
                  HwidOf(found[i]));
    // The comma goes before every object after the first, so there is no trailing comma; an empty
    // list gives "[]\n".
    out += i == 0 ? "\n  {" : ",\n  {";
    out += "\"no\": " + std::to_string(row.no) + ", \"model\": ";
    AppendJsonString(&out, row.model);
    out += ", \"lanMac\": ";
    AppendJsonString(&out, row.lanMac);
    out += ", \"lanAddress\": ";
    AppendJsonAddress(&out, row.lanAddress);
    out += ", \"wanAddress\": ";
    AppendJsonAddress(&out, row.wanAddress);
    out += ", \"ports\": " + std::to_string(row.ports) + ", " + ids + "}";
  }
  out += found.empty() ? "]\n" : "\n]\n";
  return out;
}

}  // namespace aer::disc
