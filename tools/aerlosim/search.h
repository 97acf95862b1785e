// Search answers of the simulated devices: UDP port 4800, every identity of the simulator answers
// a search request that does not already list it.
#pragma once

#include <cstdint>
#include <string>

namespace CLI {
class App;
}

namespace aerlosim {

enum class SearchReply { kLong, kShort, kPadded };   // padded: the long form in 100 bytes
enum class SearchFault { kNone, kStatus, kSequence, kLength32, kTruncated };

struct SearchConfig {
  bool enabled = false;
  uint32_t apid = 0x80000001;            // sent little-endian, as the manager reads it
  uint16_t hwid = 0x0101;
  SearchReply form = SearchReply::kLong;
  SearchFault fault = SearchFault::kNone;
  uint32_t wan = 0;                      // network order; 0 = none
  uint8_t mac2[6] = {};                  // second MAC of the long form
  unsigned count = 0;                    // identities answering; 0 = one per device
  unsigned repeat = 1;                   // each reply sent this many times
};

// The search options as given, turned into a SearchConfig once the command line is parsed.
struct SearchOptionText {
  std::string reply = "long", fault = "none", wan, mac2;
};
// Adds --search, --apid, --hwid, --reply, --wan, --mac2, --search-count, --reply-repeat and
// --bad-reply to the simulator's command line.
void AddSearchOptions(CLI::App& app, SearchConfig& config, SearchOptionText* text);
// -1 with the reason on stderr when an option is malformed.
int FinishSearchOptions(const SearchOptionText& text, SearchConfig* config);

struct Sim;
// Binds UDP port 4800 on every address; before SimOpen, so that no request is missed once the
// ready lines are out. 0 or -1 (with the reason on stderr).
int SearchOpen(Sim& sim);
// Starts the answering thread (after SimOpen: it writes to the command log); SearchStop ends it
// and must run before SimClose.
void SearchStart(Sim& sim);
void SearchStop();

}  // namespace aerlosim
