/*
 * Maps message and caption numbers to fixed English texts through one static table. The numbers
 * the port rules return, such as 202, 233 and 234, are looked up here by the caller that shows
 * them. Some texts, such as 229, 239 and 607, hold printf placeholders that the caller fills in.
 * Every pointer returned refers to a string literal or to "", so it stays valid for the whole run.
 */
#include "manager/core/texts.h"

namespace {

// One table row. Its pointer aims at a literal that lives for the whole program.
struct TextEntry {
  // The number callers pass, for example 227 for the timeout range text.
  int id;
  const char* text;
};

// Kept in increasing order of number.
const TextEntry kTexts[] = {
    {100, "COM"},
    {102, "Hi-Performance"},
    {103, "Classical"},
    {104, "FIFO"},
    {105, "Enable"},
    {106, "Disable"},
    {107, "Fast Flush"},
    {108, "current"},
    {109, "in use"},
    {110, "assigned"},
    {111, "Port"},
    {112, "Secure"},
    {113, "Keep-conn"},
    {114, "Remember to configure the corresponding port to \"Redundant COM\" mode in device server."},
    {200, "Export COM port settings OK."},
    {201, "File format error."},
    {202, "The selected Aerlo(s) have been added already. Port can not be added."},
    {203, "COM port number exceeds maximum limit. Abort."},
    {204, "Import COM port settings ok. Please select [Apply] to activate the settings."},
    {205, "Do you really want to discard the changes?"},
    {207, "Port(s) are Selected."},
    {208, "The modified/removed COM port must to be closed first.\n\r\nDo you really want to apply the changes?"},
    {210, "COM Port Configuration is applied successfully.\n\r\nRemember to change Aerlo operation mode to "
          "Device Control/Pipelink or Reverse Pipelink mode."},
    {211, "Configuration is not changed. Abort."},
    {212, "COM number is assigned duplicated:"},
    {217, "COM port configuration is changed. Save and exit?"},
    {220, "Selected targets included the same IP Address."},
    {221, "No Aerlo is Selected."},
    {222, "Duplicate Aerlo IPs are detected. Please make sure the Aerlo IP Address is unique."},
    {224, "Do you want to activate the COM Port now?\n"},
    {225, "COM Port Configuration is applied ok."},
    {226, "COM Port Configuration is applied FAILED!\n\r\nPlease shutdown all programs before you retry.\n\r\n"
          "If you still get the same problem, please reboot your system and try again."},
    {227, "Timeout range is 500..20000."},
    {229, "Security is enabled. The minimun timeout will be %dms."},
    {230, "COM number already exists in system. Port can not be added."},
    {231, "Duplicate Aerlo IP address is detected:"},
    {232, "Duplicate Aerlo domain name is detected:"},
    {233, "The IP address can not be emtpy."},
    {234, "Invalid IP address format."},
    {235, "COM Port Configuration is applied successfully.\n\r\nRemember to change Aerlo operation mode to "
          "Device Control/Pipelink mode.\n\r\nPlease restart Windows system to complete the port installation."},
    {236, "The MAC address is invalid or empty."},
    {238, "The socket port is out of range. (recommanded range: 1024~65535)"},
    {239, "The specified \"%s\" is occupied by other programs.\n\nPlease use other port numbers."},
    {240, "Please CLOSE all Reverse Pipelink ports before modifying the values.\n\nAre you sure to continue?"},
    {242, "Number of serial ports exceeds range. Abort."},
    {300, "Product Name: "},
    {301, "Version: "},
    {302, "Company: "},
    {401, "Aerlo Windows Driver Manager"},
    {402, "1.10 Build 13082208"},
    {403, "Tavo Wireless Co., Ltd."},
    {500, "No"},
    {501, "COM Port"},
    {502, "LAN Address"},
    {505, "Mode"},
    {506, "Parameter"},
    {508, "Total COM Port"},
    {509, "Model"},
    {510, "LAN MAC Address"},
    {512, "WAN Address"},
    {604, " +"},
    {605, " -"},
    {606, " *"},
    {607, "Found %d Aerlo(s), remain timeout = %d second(s)"},
};

}  // namespace

// Returns the text for a message number. The returned pointer never needs freeing.
const char* MgrText(int id) {
  // A linear scan over about seventy rows, so the table order is not needed for a match. If a
  // number appeared twice, its first row would win.
  for (const TextEntry& entry : kTexts)
    if (entry.id == id) return entry.text;
  // An unknown number gives "" rather than null, so the result can go straight into a message or a
  // format call.
  return "";
}
