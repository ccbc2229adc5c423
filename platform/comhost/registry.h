// The class registry of the COM host for targets without Windows: a plain-text file that
// says which module serves which class, with the filter record that registration writes
// beside it. Its path is $QUILLCAST_COM_REGISTRY, by default
// $HOME/.config/quillcast/com-registry.
//
// The file holds one block per class:
//
//   [{C183B089-7381-4EA3-90B1-13519E382D95}]
//   name=Quillcast
//   module=/usr/lib/libquillcast.so
//   threading=Both
//   merit=0x00600000                      (filters only; the pins follow)
//   pin=Output
//   pin.rendered=0
//   pin.output=1
//   pin.zero=0
//   pin.many=0
//   pin.connects-to-filter={00000000-0000-0000-0000-000000000000}
//   pin.connects-to-pin=
//   pin.type={major type} {minor type}    (one line per media type of the pin above)
//
// and one block per protocol whose addresses a registered source filter opens:
//
//   [protocol udp]
//   source-filter={C183B089-7381-4EA3-90B1-13519E382D95}
//
// Values run to the end of the line; a backslash escapes a backslash ("\\"), a line feed
// ("\n") or a carriage return ("\r"). Lines starting with '#' are comments.
#pragma once
#include <win32/wintypes.h>

#include <string>
#include <vector>

struct RegisteredPinType {
  GUID majorType;
  GUID minorType;
};

struct RegisteredPin {
  std::string name;
  bool bRendered = false;
  bool bOutput = false;
  bool bZero = false;
  bool bMany = false;
  GUID connectsToFilter = GUID_NULL;
  std::string connectsToPin;
  std::vector<RegisteredPinType> mediaTypes;
};

struct RegisteredClass {
  CLSID clsid = GUID_NULL;
  std::string name;
  std::string modulePath;
  std::string threadingModel;
  bool bFilter = false;  // a filter record (merit and pins) belongs to the class
  DWORD dwMerit = 0;
  std::vector<RegisteredPin> pins;
};

struct RegisteredProtocol {
  std::string name;  // lower case, e.g. "udp"
  CLSID sourceFilter = GUID_NULL;
};

// The registry file's path from the environment.
std::string ClassRegistryPath();

// Every entry of the file, in file order; a missing file is an empty registry.
std::vector<RegisteredClass> ReadClassRegistry();
// Replaces the file's class entries, keeping its protocol records; with nothing left, the
// file is removed.
HRESULT WriteClassRegistry(const std::vector<RegisteredClass>& entries);

// Every protocol record of the file, in file order.
std::vector<RegisteredProtocol> ReadProtocolRegistry();
// Makes clsid the protocol's source filter (the name in any case), replacing another.
HRESULT RegisterProtocolEntry(const std::string& name, REFCLSID clsid);
// Removes the protocol's record if it names clsid; S_OK also when there is none.
HRESULT UnregisterProtocolEntry(const std::string& name, REFCLSID clsid);
// FALSE when no source filter is registered for the protocol.
bool FindProtocolSourceFilter(const std::string& name, CLSID* pClsid);

// Adds the entry, replacing one for the same class.
HRESULT RegisterClassEntry(const RegisteredClass& entry);
// Removes the class's entry; S_OK also when there was none.
HRESULT UnregisterClassEntry(REFCLSID clsid);
// FALSE when the class is not registered.
bool FindRegisteredClass(REFCLSID clsid, RegisteredClass* pEntry);

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case.
std::string GuidToText(REFGUID guid);
// Reads the registry form back (either case); FALSE for anything else.
bool GuidFromText(const std::string& text, GUID* pGuid);
// UTF-8 of a wide string (null gives an empty string).
std::string WideToUtf8(const WCHAR* text);
