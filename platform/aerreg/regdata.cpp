/*
 * Text conversions for aerreg with no registry calls: an HKLM key path, a type name and --data
 * text are turned into a path and the raw bytes the registry stores, and stored bytes are turned
 * back into query text or REGEDIT4 export lines. kTypes serves both directions, name to type for
 * parsing (REG_NONE excluded) and type to name for display. Strings are stored with a terminating
 * NUL and REG_MULTI_SZ with one more, which FormatData and ExportLine expect when they read the
 * bytes back.
 */
#include "platform/aerreg/regdata.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/registry/registry.h"

namespace aer::regtool {
namespace {

// An ASCII comparison of whole strings in any case: "hklm" equals "HKLM", but "HKLMX" and "HKL" do
// not.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && b[i] == '\0';
}

// An empty separator gives upper-case pairs run together ("0A1B"); any other gives lower-case
// pairs joined by it ("0a,1b"), as export lines use.
std::string Hex(const std::string& bytes, const char* separator) {
  std::string out;
  char pair[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    std::snprintf(pair, sizeof pair, separator[0] == '\0' ? "%02X" : "%02x", static_cast<unsigned char>(bytes[i]));
    out += pair;
  }
  return out;
}

const struct {
  const char* name;
  DWORD type;
} kTypes[] = {
    {"REG_NONE", REG_NONE},     {"REG_SZ", REG_SZ},         {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY}, {"REG_DWORD", REG_DWORD},   {"REG_MULTI_SZ", REG_MULTI_SZ},
};

}  // namespace

// The root is the text before the first backslash, and the returned path drops it: "HKLM\System\"
// gives "System", and "HKLM" or "HKLM\" give the empty path of HKLM itself.
bool ParseKey(const std::string& text, std::string* path, std::string* error) {
  size_t slash = text.find('\\');
  std::string root = text.substr(0, slash);
  if (!EqualsNoCase(root, "HKLM") && !EqualsNoCase(root, "HKEY_LOCAL_MACHINE")) {
    *error = "malformed key \"" + text + "\": it must start with HKLM (HKEY_LOCAL_MACHINE), the only root here";
    return false;
  }
  std::string rest = slash == std::string::npos ? "" : text.substr(slash + 1);
  if (!rest.empty() && rest.back() == '\\') rest.pop_back();
  // "HKLM\\" keeps one backslash after the root; dropping it as trailing leaves nothing, yet the
  // text went past the root, so the name between them is empty.
  if (slash != std::string::npos && rest.empty() && text.size() > slash + 1) {
    *error = "malformed key \"" + text + "\": empty key name";
    return false;
  }
  size_t start = 0;
  while (!rest.empty()) {
    size_t end = rest.find('\\', start);
    size_t length = (end == std::string::npos ? rest.size() : end) - start;
    if (length == 0) {
      *error = "malformed key \"" + text + "\": empty key name between backslashes";
      return false;
    }
    // The limit applies to each component, not to the whole path.
    if (length > AER_MAX_KEY_NAME) {
      *error = "malformed key \"" + text + "\": a key name is longer than 255 characters";
      return false;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  *path = rest;
  return true;
}

bool ParseType(const std::string& text, DWORD* type) {
  for (const auto& row : kTypes) {
    // REG_NONE is in the table only so TypeName can show it; it cannot be chosen for writing.
    if (row.type != REG_NONE && EqualsNoCase(text, row.name)) {
      *type = row.type;
      return true;
    }
  }
  return false;
}

// An unknown type is formatted into the caller's scratch string, so the pointer returned stays
// valid as long as that string does.
const char* TypeName(DWORD type, std::string* scratch) {
  for (const auto& row : kTypes)
    if (row.type == type) return row.name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(type));
  *scratch = text;
  return scratch->c_str();
}

bool ParseData(DWORD type, const std::string& text, std::string* bytes, std::string* error) {
  bytes->clear();
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      *bytes = text;
      bytes->push_back('\0');
      return true;
    case REG_MULTI_SZ: {
      size_t start = 0;
      // "a,b" becomes a, NUL, b, NUL and a final NUL; empty text skips the loop and gives the
      // final NUL alone.
      while (!text.empty()) {
        size_t comma = text.find(',', start);
        bytes->append(text, start, comma == std::string::npos ? std::string::npos : comma - start);
        bytes->push_back('\0');
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      bytes->push_back('\0');
      return true;
    }
    case REG_DWORD: {
      // "0x" alone is too short to count as hex, and then fails the decimal check because of the
      // x.
      bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      const char* digits = text.c_str() + (hex ? 2 : 0);
      bool ok = digits[0] != '\0';
      for (const char* p = digits; ok && *p != '\0'; ++p)
        ok = hex ? std::isxdigit(static_cast<unsigned char>(*p)) : std::isdigit(static_cast<unsigned char>(*p));
      // Too many digits make strtoull saturate above 0xFFFFFFFF, which the check below refuses, so
      // long inputs cannot wrap.
      unsigned long long value = ok ? std::strtoull(digits, nullptr, hex ? 16 : 10) : 0;
      if (!ok || value > 0xFFFFFFFFull) {
        *error = "--data \"" + text + "\" is not a DWORD (decimal or 0x hexadecimal, at most 0xFFFFFFFF)";
        return false;
      }
      DWORD dword = static_cast<DWORD>(value);
      // The four bytes are stored in the host's memory order.
      bytes->assign(reinterpret_cast<const char*>(&dword), sizeof dword);
      return true;
    }
    case REG_BINARY: {
      // Each pair of hex digits becomes one byte, so "0A1B" gives 0x0A and 0x1B; odd lengths are
      // refused before any byte is read.
      if (text.size() % 2 != 0) {
        *error = "--data \"" + text + "\" is not binary data (pairs of hex digits, e.g. 0A1B)";
        return false;
      }
      for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
          *error = "--data \"" + text + "\" is not binary data (pairs of hex digits, e.g. 0A1B)";
          return false;
        }
        bytes->push_back(static_cast<char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
      }
      return true;
    }
    default:
      *error = "type not writable";
      return false;
  }
}

std::string FormatData(DWORD type, const std::string& bytes) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // The text stops at the first NUL, so the stored terminator is not shown.
      return bytes.substr(0, bytes.find('\0'));
    case REG_DWORD:
      // A DWORD is shown as lower-case 0x hex only when it is exactly four bytes; other sizes fall
      // back to raw hex.
      if (bytes.size() == 4) {
        DWORD value;
        std::memcpy(&value, bytes.data(), 4);
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
        return text;
      }
      return Hex(bytes, "");
    case REG_MULTI_SZ: {
      std::string out;
      size_t start = 0;
      while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        // An empty item ends the list, as the extra NUL at the end of REG_MULTI_SZ data does, so
        // "a", NUL, "b", NUL, NUL shows as "a,b".
        if (end == start) break;
        if (!out.empty()) out += ',';
        out.append(bytes, start, end - start);
        start = end + 1;
      }
      return out;
    }
    default:
      return Hex(bytes, "");
  }
}

std::string ExportLine(const std::string& name, DWORD type, const std::string& bytes) {
  std::string line;
  // The default value is written as @; other names are quoted with backslash and quote escaped.
  if (name.empty()) {
    line = "@=";
  } else {
    line = "\"";
    for (char c : name) {
      if (c == '\\' || c == '"') line += '\\';
      line += c;
    }
    line += "\"=";
  }
  // Plain quoted text is used only for REG_SZ whose single NUL is the last byte; anything else
  // falls through to a hex form.
  bool plainText = type == REG_SZ && !bytes.empty() && bytes.find('\0') == bytes.size() - 1;
  if (plainText) {
    line += '"';
    for (char c : bytes.substr(0, bytes.size() - 1)) {
      if (c == '\\' || c == '"') line += '\\';
      line += c;
    }
    return line + '"';
  }
  if (type == REG_DWORD && bytes.size() == 4) {
    DWORD value;
    std::memcpy(&value, bytes.data(), 4);
    char text[24];
    // Eight lower-case hex digits, so 42 becomes "dword:0000002a".
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value));
    return line + text;
  }
  if (type == REG_BINARY) return line + "hex:" + Hex(bytes, ",");
  char prefix[24];
  // Other types carry their number in the prefix, so REG_EXPAND_SZ (type 2) becomes "hex(2):"
  // followed by its bytes as comma-separated pairs.
  std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(type));
  return line + prefix + Hex(bytes, ",");
}

}  // namespace aer::regtool
