// The class registry file: reading, writing and the entry operations.
#include <comhost/registry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Stores class and protocol records in one text file, a bracketed header per record followed by
// key=value lines. Reading hands each line to ParseLine, which appends to the lists and keeps its
// place in two flags. Nothing is cached: each lookup reads the file again, and each change reads
// it, builds new lists and has WriteRegistryFile replace the whole file. The class and protocol
// writers carry the other kind of record over unchanged. Free-text values go through Escape, which
// turns backslash, newline and carriage return into two-character codes so that a value cannot
// break its line.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// Reads left to right so that an escaped backslash followed by the letter n stays two characters
// and does not become a newline. An unknown code yields its second character, and a lone backslash
// at the end is kept.
std::string Unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out += value[i];
    }
  }
  return out;
}

const char* Flag(bool b) { return b ? "1" : "0"; }

// Creates every missing directory above the file.
bool MakeParentDirectories(const std::string& path) {
  // Starts at 1 to pass over the root slash: /a/b/file creates /a and then /a/b, leaving the last
  // component to the caller.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string directory = path.substr(0, slash);
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Folds ASCII letters only, whatever the locale. Protocol names are stored and compared in this
// form.
std::string LowerCase(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

const char kProtocolBlock[] = "[protocol ";

// What the whole file holds.
struct RegistryFile {
  std::vector<RegisteredClass> classes;
  std::vector<RegisteredProtocol> protocols;
};

// At most one flag is set at a time, since each header clears the other. A set flag means that the
// matching list's last element is the open record, which is what back() relies on. After a
// malformed header both are false and lines are skipped until the next good header.
void ParseLine(const std::string& line, std::vector<RegisteredClass>& entries, bool& inValidEntry,
               std::vector<RegisteredProtocol>& protocols, bool& inProtocol) {
  if (line.empty() || line[0] == '#') return;
  // Tested before the general bracket case, which would take the name for a CLSID and reject it.
  if (line.compare(0, sizeof(kProtocolBlock) - 1, kProtocolBlock) == 0) {
    inValidEntry = false;
    const std::string name = line.substr(sizeof(kProtocolBlock) - 1);
    inProtocol = name.size() >= 2 && name.back() == ']';
    if (inProtocol) {
      protocols.emplace_back();
      protocols.back().name = LowerCase(name.substr(0, name.size() - 1));
    }
    return;
  }
  if (inProtocol) {
    if (line[0] == '[') {
      inProtocol = false;
    } else {
      const std::string key = "source-filter=";
      if (line.compare(0, key.size(), key) == 0) GuidFromText(line.substr(key.size()), &protocols.back().sourceFilter);
      return;
    }
  }
  if (line[0] == '[') {
    GUID clsid;
    inValidEntry = line.size() >= 2 && line.back() == ']' && GuidFromText(line.substr(1, line.size() - 2), &clsid);
    if (inValidEntry) {
      entries.emplace_back();
      entries.back().clsid = clsid;
    }
    return;
  }
  if (!inValidEntry) return;
  // The first equals sign splits the line, so a value may contain more of them.
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return;
  const std::string key = line.substr(0, equals);
  const std::string value = Unescape(line.substr(equals + 1));
  RegisteredClass& entry = entries.back();

  if (key == "name") {
    entry.name = value;
  } else if (key == "module") {
    entry.modulePath = value;
  } else if (key == "threading") {
    entry.threadingModel = value;
  } else if (key == "merit") {
    // The mere presence of this key marks the class as a filter.
    entry.bFilter = true;
    entry.dwMerit = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 0));
  } else if (key == "pin") {
    // Opens a new pin; the pin.* keys after it apply to this last one, so their order in the file
    // matters, and any before the first pin are ignored.
    entry.pins.emplace_back();
    entry.pins.back().name = value;
  } else if (key.compare(0, 4, "pin.") == 0 && !entry.pins.empty()) {
    RegisteredPin& pin = entry.pins.back();
    const std::string field = key.substr(4);
    if (field == "rendered") {
      pin.bRendered = value == "1";
    } else if (field == "output") {
      pin.bOutput = value == "1";
    } else if (field == "zero") {
      pin.bZero = value == "1";
    } else if (field == "many") {
      pin.bMany = value == "1";
    } else if (field == "connects-to-filter") {
      GuidFromText(value, &pin.connectsToFilter);
    } else if (field == "connects-to-pin") {
      pin.connectsToPin = value;
    } else if (field == "type") {
      const size_t space = value.find(' ');
      RegisteredPinType type;
      // Added only when both GUIDs parse, so half a pair never reaches the list.
      if (space != std::string::npos && GuidFromText(value.substr(0, space), &type.majorType) &&
          GuidFromText(value.substr(space + 1), &type.minorType))
        pin.mediaTypes.push_back(type);
    }
  }
}

}  // namespace

std::string GuidToText(REFGUID g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Accepts exactly the 38-character braced form, with hex digits of either case. On failure *pGuid
// keeps its old value, because the parts are gathered in locals and copied last.
bool GuidFromText(const std::string& text, GUID* pGuid) {
  // Positions of the hex digits in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' || text[19] != '-' ||
      text[24] != '-')
    return false;
  auto hex = [&](size_t first, size_t count, uint64_t* value) {
    *value = 0;
    for (size_t i = first; i < first + count; ++i) {
      const char c = text[i];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return false;
      *value = *value * 16 + static_cast<uint64_t>(digit);
    }
    return true;
  };
  uint64_t data1, data2, data3, clock, node;
  if (!hex(1, 8, &data1) || !hex(10, 4, &data2) || !hex(15, 4, &data3) || !hex(20, 4, &clock) || !hex(25, 12, &node))
    return false;
  GUID g;
  g.Data1 = static_cast<DWORD>(data1);
  g.Data2 = static_cast<WORD>(data2);
  g.Data3 = static_cast<WORD>(data3);
  // Data4 holds the digits in reading order: a fourth group of C012 gives bytes C0 and 12, and the
  // loop shifts the last group by 40, 32 and so on down to 0.
  g.Data4[0] = static_cast<BYTE>(clock >> 8);
  g.Data4[1] = static_cast<BYTE>(clock);
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(node >> (8 * (5 - i)));
  *pGuid = g;
  return true;
}

std::string WideToUtf8(const WCHAR* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text; ++text) {
    uint32_t c = static_cast<uint32_t>(*text);
    // Surrogates and values past the Unicode range have no UTF-8 form, so U+FFFD stands in.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // For U+20AC the three bytes are E2, 82 and AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string ClassRegistryPath() {
  const char* configured = std::getenv("QUILLCAST_COM_REGISTRY");
  // An empty variable counts as unset. Without HOME the path is relative to the current directory.
  if (configured != nullptr && configured[0] != '\0') return configured;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.config/quillcast/com-registry";
}

namespace {

RegistryFile ReadRegistryFile() {
  RegistryFile contents;
  std::ifstream file(ClassRegistryPath());
  // A file that cannot be opened reads as an empty registry, not as an error.
  if (!file) return contents;
  bool inValidEntry = false;
  bool inProtocol = false;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ParseLine(line, contents.classes, inValidEntry, contents.protocols, inProtocol);
  }
  return contents;
}

HRESULT WriteRegistryFile(const RegistryFile& contents) {
  const std::vector<RegisteredClass>& entries = contents.classes;
  const std::string path = ClassRegistryPath();
  // With nothing left to store the file is removed; if it was not there, that is success too.
  if (entries.empty() && contents.protocols.empty()) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return SELFREG_E_CLASS;
    return S_OK;
  }
  std::ostringstream text;
  text << "# Quillcast COM class registry\n";
  for (const RegisteredClass& entry : entries) {
    text << '[' << GuidToText(entry.clsid) << "]\n";
    text << "name=" << Escape(entry.name) << '\n';
    text << "module=" << Escape(entry.modulePath) << '\n';
    text << "threading=" << Escape(entry.threadingModel) << '\n';
    // The merit line is what marks a filter on reading, and the pins are written only under it, so
    // pins of an entry that is not a filter are not kept.
    if (entry.bFilter) {
      char merit[16];
      std::snprintf(merit, sizeof merit, "0x%08X", entry.dwMerit);
      text << "merit=" << merit << '\n';
      for (const RegisteredPin& pin : entry.pins) {
        text << "pin=" << Escape(pin.name) << '\n';
        text << "pin.rendered=" << Flag(pin.bRendered) << '\n';
        text << "pin.output=" << Flag(pin.bOutput) << '\n';
        text << "pin.zero=" << Flag(pin.bZero) << '\n';
        text << "pin.many=" << Flag(pin.bMany) << '\n';
        text << "pin.connects-to-filter=" << GuidToText(pin.connectsToFilter) << '\n';
        text << "pin.connects-to-pin=" << Escape(pin.connectsToPin) << '\n';
        for (const RegisteredPinType& type : pin.mediaTypes)
          text << "pin.type=" << GuidToText(type.majorType) << ' ' << GuidToText(type.minorType) << '\n';
      }
    }
    text << '\n';
  }
  for (const RegisteredProtocol& protocol : contents.protocols) {
    text << kProtocolBlock << protocol.name << "]\n";
    text << "source-filter=" << GuidToText(protocol.sourceFilter) << "\n\n";
  }

  // Written beside the file and renamed over it, so that a reader never sees half a file.
  if (!MakeParentDirectories(path)) return SELFREG_E_CLASS;
  // The process id keeps two processes from writing to the same temporary file, and the same
  // directory lets rename replace the target in one step.
  const std::string temporary = path + ".new." + std::to_string(getpid());
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return SELFREG_E_CLASS;
    file << text.str();
    // Brings a write error such as a full disk to light before the rename, while the old file is
    // still in place.
    file.flush();
    if (!file) {
      std::remove(temporary.c_str());
      return SELFREG_E_CLASS;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

}  // namespace

std::vector<RegisteredClass> ReadClassRegistry() { return ReadRegistryFile().classes; }

HRESULT WriteClassRegistry(const std::vector<RegisteredClass>& entries) {
  RegistryFile contents = ReadRegistryFile();
  contents.classes = entries;
  return WriteRegistryFile(contents);
}

std::vector<RegisteredProtocol> ReadProtocolRegistry() { return ReadRegistryFile().protocols; }

HRESULT RegisterProtocolEntry(const std::string& name, REFCLSID clsid) {
  // The name goes into the header unescaped, so a bracket or line break would spoil it, and the
  // reader rejects an empty one.
  if (name.empty() || name.find_first_of("]\r\n") != std::string::npos) return E_INVALIDARG;
  RegistryFile contents = ReadRegistryFile();
  const std::string lower = LowerCase(name);
  bool bReplaced = false;
  // No early exit: duplicates of the name, as in a hand-edited file, all get the new filter.
  for (RegisteredProtocol& protocol : contents.protocols) {
    if (protocol.name == lower) {
      protocol.sourceFilter = clsid;
      bReplaced = true;
    }
  }
  if (!bReplaced) {
    RegisteredProtocol protocol;
    protocol.name = lower;
    protocol.sourceFilter = clsid;
    contents.protocols.push_back(protocol);
  }
  return WriteRegistryFile(contents);
}

// Removes a record only when both name and filter match, so unregistering one filter leaves a
// protocol that another has since taken over. Finding none is success and writes nothing.
HRESULT UnregisterProtocolEntry(const std::string& name, REFCLSID clsid) {
  RegistryFile contents = ReadRegistryFile();
  const std::string lower = LowerCase(name);
  std::vector<RegisteredProtocol> kept;
  for (const RegisteredProtocol& protocol : contents.protocols)
    if (protocol.name != lower || !IsEqualCLSID(protocol.sourceFilter, clsid)) kept.push_back(protocol);
  if (kept.size() == contents.protocols.size()) return S_OK;
  contents.protocols = kept;
  return WriteRegistryFile(contents);
}

bool FindProtocolSourceFilter(const std::string& name, CLSID* pClsid) {
  const std::string lower = LowerCase(name);
  for (const RegisteredProtocol& protocol : ReadProtocolRegistry()) {
    // A record with a null filter is passed over and the search goes on, so a later one of the
    // same name can still match.
    if (protocol.name == lower && !IsEqualCLSID(protocol.sourceFilter, GUID_NULL)) {
      if (pClsid) *pClsid = protocol.sourceFilter;
      return true;
    }
  }
  return false;
}

// The entry takes the place of the first record with its CLSID and later duplicates are dropped:
// A, B, A with a new A becomes new A, B. A CLSID not found is appended.
HRESULT RegisterClassEntry(const RegisteredClass& entry) {
  std::vector<RegisteredClass> entries;
  bool replaced = false;
  for (const RegisteredClass& existing : ReadClassRegistry()) {
    if (!IsEqualCLSID(existing.clsid, entry.clsid)) {
      entries.push_back(existing);
    } else if (!replaced) {
      entries.push_back(entry);
      replaced = true;
    }
  }
  if (!replaced) entries.push_back(entry);
  return WriteClassRegistry(entries);
}

HRESULT UnregisterClassEntry(REFCLSID clsid) {
  std::vector<RegisteredClass> entries = ReadClassRegistry();
  std::vector<RegisteredClass> kept;
  for (const RegisteredClass& entry : entries)
    if (!IsEqualCLSID(entry.clsid, clsid)) kept.push_back(entry);
  if (kept.size() == entries.size()) return S_OK;
  return WriteClassRegistry(kept);
}

// The first match wins. pEntry may be null to ask only whether the class exists, and is untouched
// when it does not.
bool FindRegisteredClass(REFCLSID clsid, RegisteredClass* pEntry) {
  for (const RegisteredClass& entry : ReadClassRegistry()) {
    if (IsEqualCLSID(entry.clsid, clsid)) {
      if (pEntry) *pEntry = entry;
      return true;
    }
  }
  return false;
}
