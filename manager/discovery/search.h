// The broadcast device search. One search at a time per process (the search lock); it runs on
// the calling thread, the searching dialog's worker, and reports every new device and every
// cycle end to a callback on that thread, holding no lock of its own while it calls.
//
// A search: fill the local address table (the adapter list on the Windows Server 2003 class,
// otherwise the addresses of the host's own name; at most 16, loopback adapters left out); one
// UDP socket with SO_BROADCAST per address, bound to it with any port; then cycles. Each cycle
// sends the request (listing the first 256 devices found so far) from every socket to
// 255.255.255.255:4800 and collects replies until 1000 ms pass without an accepted one. A reply
// whose identity (apid, hwid, LAN MAC) was already seen is not reported again. The cycle counter
// goes back to 1 after a cycle with a new device and up by 1 after one without; at 5 the search
// ends. 512 devices end it too.
#pragma once

#include "manager/discovery/dsinfo.h"

// Called with a new device (valid only during the call) or with nullptr at a cycle end; 0 stops
// the search, anything else lets it go on.
using SearchCallback = int (*)(const DS_INFO_EX* record, void* context);

inline constexpr int kSearchDone = 1;            // ran to its end (also with 512 devices, or none)
inline constexpr int kSearchNetworkFailed = -3;  // no local address, no socket, receive failure
inline constexpr int kSearchStopped = -4;        // the callback returned 0
inline constexpr int kSearchFailed = -1;         // no memory for the found list

inline constexpr unsigned kSearchMaxDevices = 512;
inline constexpr unsigned kSearchMaxAddresses = 16;
inline constexpr unsigned kSearchCycleLimit = 5;
inline constexpr unsigned kSearchReplyWindowMs = 1000;

// Once per process, before the first search: loads the device model table (model.h). Sockets need
// no start-up on this platform, so it returns true; a missing or damaged table is not a failure.
bool search_init();
// Runs one search; kSearchDone, kSearchNetworkFailed, kSearchStopped or kSearchFailed.
int search_devices(SearchCallback on_found, void* context);
