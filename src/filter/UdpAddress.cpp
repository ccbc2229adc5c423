// Reading udp:// addresses: small checks over the wide string, each refusing what it does
// not fully understand, so that a typing mistake is reported rather than half-obeyed.
#include "filter/UdpAddress.h"

#include <cstring>

namespace {

bool IsDigit(WCHAR c) { return c >= L'0' && c <= L'9'; }

// Applied to the scheme only. Parameter names are compared exactly, so "Bytes=1" is refused as
// unknown.
WCHAR Lower(WCHAR c) { return c >= L'A' && c <= L'Z' ? WCHAR(c - L'A' + L'a') : c; }

// A decimal number of digits only, no sign, at most nMaximum.
bool ReadNumber(const std::wstring& text, unsigned long nMaximum, unsigned long* pValue) {
  // Ten digits are at most 9,999,999,999, which the 64-bit sum holds without overflow. The sum is
  // compared with nMaximum before it is narrowed, so a large number cannot wrap into range.
  // Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  unsigned long long n = 0;
  for (WCHAR c : text) {
    if (!IsDigit(c)) return false;
    n = n * 10 + unsigned(c - L'0');
  }
  if (n > nMaximum) return false;
  *pValue = static_cast<unsigned long>(n);
  return true;
}

bool ReadPort(const std::wstring& text, WORD* pwPort) {
  unsigned long n = 0;
  if (!ReadNumber(text, 65535, &n) || n == 0) return false;
  *pwPort = WORD(n);
  return true;
}

// Four dotted decimal parts, each 0 to 255, in network byte order.
bool ReadAddress(const std::wstring& text, ULONG* pulAddress) {
  BYTE parts[4];
  size_t start = 0;
  for (int i = 0; i < 4; i++) {
    // The last part runs to the end of the text, so a fifth part is caught as well: in "1.2.3.4.5"
    // it reads "4.5", and the dot fails the digit check. With fewer than three dots, find returns
    // npos and the address is refused.
    size_t end = i < 3 ? text.find(L'.', start) : text.size();
    if (end == std::wstring::npos) return false;
    unsigned long n = 0;
    // An empty part, as in "1..2.3", is refused by ReadNumber. The length limit also turns away
    // padded parts such as "0010".
    if (end - start > 3 || !ReadNumber(text.substr(start, end - start), 255, &n)) return false;
    parts[i] = BYTE(n);
    start = end + 1;
  }
  // The bytes in address order are the network byte order.
  ULONG ulAddress = 0;
  std::memcpy(&ulAddress, parts, sizeof(ulAddress));
  *pulAddress = ulAddress;
  return true;
}

// Goes through memory rather than shifting, so it yields the first dotted part whatever the
// machine's byte order: 239 for 239.1.2.3.
BYTE FirstPart(ULONG ulAddress) {
  BYTE parts[4];
  std::memcpy(parts, &ulAddress, sizeof parts);
  return parts[0];
}

// The group range only.
bool ReadGroup(const std::wstring& text, ULONG* pulGroup) {
  ULONG ul = 0;
  if (!ReadAddress(text, &ul) || FirstPart(ul) < 224 || FirstPart(ul) > 239) return false;
  *pulGroup = ul;
  return true;
}

// A host's own unicast address: a sender or a local interface, not 0.0.0.0, a group or
// the broadcast address.
bool ReadHost(const std::wstring& text, ULONG* pulAddress) {
  ULONG ul = 0;
  // The test from 224 up shuts out the groups and everything above them; 0 and all ones read the
  // same in either byte order.
  if (!ReadAddress(text, &ul) || ul == 0 || ul == 0xFFFFFFFFu || FirstPart(ul) >= 224) return false;
  *pulAddress = ul;
  return true;
}

// Host addresses separated by commas, each once, added to pList.
bool ReadHostList(const std::wstring& text, std::vector<ULONG>* pList) {
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(L',', start);
    ULONG ul = 0;
    // An empty entry, from an empty list or a leading, doubled or trailing comma, fails in
    // ReadHost.
    if (!ReadHost(text.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start), &ul))
      return false;
    // pList may already hold the SOURCE@ address, so repeating that one in sources= is refused
    // too. On failure the entries added so far stay in pList; ParseUdpAddress then discards its
    // whole local result.
    for (ULONG ulSeen : *pList)
      if (ulSeen == ul) return false;
    pList->push_back(ul);
    if (comma == std::wstring::npos) return true;
    start = comma + 1;
  }
}

// Seconds with up to three decimals, into milliseconds.
bool ReadSeconds(const std::wstring& text, DWORD* pdwMilliseconds) {
  size_t dot = text.find(L'.');
  std::wstring whole = text.substr(0, dot);
  std::wstring fraction = dot == std::wstring::npos ? std::wstring() : text.substr(dot + 1);
  if (dot != std::wstring::npos && (fraction.empty() || fraction.size() > 3)) return false;
  unsigned long nWhole = 0;
  // The whole part may be missing only when there is a dot: ".5" is half a second, while an empty
  // value is refused. "5." has already failed above for its empty fraction.
  if (whole.empty() ? dot == std::wstring::npos : !ReadNumber(whole, 60, &nWhole)) return false;
  unsigned long nFraction = 0;
  if (!fraction.empty() && !ReadNumber(fraction, 999, &nFraction)) return false;
  // Scales the fraction to thousandths by the digits written, leading zeros included: "1.5" gives
  // 500 and so 1500 ms, "1.05" gives 5, then 50, and so 1050 ms.
  for (size_t i = fraction.size(); i < 3; i++) nFraction *= 10;
  const unsigned long nMilliseconds = nWhole * 1000 + nFraction;
  // The whole part alone may be 60, so "60.001" gets this far and is refused here as 60001 ms. "0"
  // and "0.000" are refused here too.
  if (nMilliseconds == 0 || nMilliseconds > kMaximumWaitMilliseconds) return false;
  *pdwMilliseconds = DWORD(nMilliseconds);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path in the narrow form the recording opens, %XX escapes decoded. Windows paths go
// through the ANSI code page as fopen expects them; elsewhere UTF-8.
bool ReadPath(const std::wstring& text, std::string* pPath) {
  if (text.empty()) return false;
  std::string narrow;
#ifdef _WIN32
  // The length is passed explicitly, so neither the count nor the converted text includes a
  // terminator.
  const int cch = WideCharToMultiByte(CP_ACP, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
  if (cch <= 0) return false;
  narrow.resize(size_t(cch));
  BOOL bLossy = FALSE;
  WideCharToMultiByte(CP_ACP, 0, text.c_str(), int(text.size()), &narrow[0], cch, nullptr, &bLossy);
  // A path with a character replaced by the code page's default would name a different file, so it
  // is refused.
  if (bLossy) return false;
#else
  for (WCHAR w : text) {
    unsigned long c = static_cast<unsigned long>(w);
    // Surrogate values have no UTF-8 form of their own, and nothing is encoded above 0x10FFFF.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c < 0x80) {
      narrow += char(c);
    } else if (c < 0x800) {
      // Two-byte form, for example U+00E9: the top bits give 0xC3 and the low six give 0xA9.
      narrow += char(0xC0 | (c >> 6));
      narrow += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      narrow += char(0xE0 | (c >> 12));
      narrow += char(0x80 | ((c >> 6) & 0x3F));
      narrow += char(0x80 | (c & 0x3F));
    } else {
      narrow += char(0xF0 | (c >> 18));
      narrow += char(0x80 | ((c >> 12) & 0x3F));
      narrow += char(0x80 | ((c >> 6) & 0x3F));
      narrow += char(0x80 | (c & 0x3F));
    }
  }
#endif
  std::string path;
  // Escapes are decoded after the conversion, so each %XX is one raw byte of the narrow path:
  // "%20" becomes a space. A literal percent sign has to be written %25, and an ampersand %26,
  // because ReadParameters splits at '&' first.
  for (size_t i = 0; i < narrow.size(); i++) {
    if (narrow[i] != '%') {
      path += narrow[i];
      continue;
    }
    // Both hex digits must be present: a path ending in "%4" is refused.
    if (i + 2 >= narrow.size()) return false;
    const int nHigh = HexValue(narrow[i + 1]);
    const int nLow = HexValue(narrow[i + 2]);
    if (nHigh < 0 || nLow < 0) return false;
    path += char(nHigh * 16 + nLow);
    i += 2;
  }
  // A NUL would cut the path short where fopen reads it.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  *pPath = path;
  return true;
}

bool ReadParameters(const std::wstring& query, UdpAddress* pAddress) {
  bool bSeenBytes = false, bSeenWait = false, bSeenPull = false, bSeenRecord = false, bSeenProgram = false;
  bool bSeenSources = false, bSeenBlock = false, bSeenInterface = false, bSeenBuffer = false;
  // Taken before the loop, because sources= and block= append to the same list and SOURCE@ could
  // not be told apart afterwards.
  const bool bSourceInAuthority = !pAddress->sources.empty();
  size_t start = 0;
  // With <= an empty item at the end is still looked at, so a bare "?" or a trailing "&" is
  // refused for having no '='. After the last item start is size + 1, which ends the loop.
  while (start <= query.size()) {
    size_t end = query.find(L'&', start);
    if (end == std::wstring::npos) end = query.size();
    const std::wstring item = query.substr(start, end - start);
    // Splits at the first '=', so a value may itself contain that sign, as a record path can.
    const size_t equals = item.find(L'=');
    if (equals == std::wstring::npos) return false;
    const std::wstring name = item.substr(0, equals);
    const std::wstring value = item.substr(equals + 1);
    unsigned long n = 0;
    if (name == L"bytes") {
      if (bSeenBytes || !ReadNumber(value, kMaximumFirstBytes, &n) || n == 0) return false;
      pAddress->cbFirstBytes = ULONG(n);
      pAddress->bFirstBytesGiven = true;
      bSeenBytes = true;
    } else if (name == L"wait") {
      if (bSeenWait || !ReadSeconds(value, &pAddress->dwWaitMilliseconds)) return false;
      bSeenWait = true;
    } else if (name == L"pull") {
      if (bSeenPull || (value != L"0" && value != L"1")) return false;
      pAddress->bPull = value == L"1";
      bSeenPull = true;
    } else if (name == L"program") {
      if (bSeenProgram || !ReadNumber(value, 65535, &n) || n == 0) return false;
      pAddress->ulProgram = ULONG(n);
      bSeenProgram = true;
    } else if (name == L"record") {
      if (bSeenRecord || !ReadPath(value, &pAddress->recordPath)) return false;
      bSeenRecord = true;
    } else if (name == L"sources" || name == L"block") {
      // Both names fill one list, and each may be given once. Which of them was used is settled
      // after the loop, so their order in the query does not matter.
      bool& bSeen = name == L"sources" ? bSeenSources : bSeenBlock;
      if (bSeen || !ReadHostList(value, &pAddress->sources)) return false;
      bSeen = true;
    } else if (name == L"iface") {
      if (bSeenInterface || !ReadHost(value, &pAddress->ulInterface)) return false;
      bSeenInterface = true;
    } else if (name == L"buffer") {
      if (bSeenBuffer || !ReadNumber(value, kMaximumReceiveBuffer, &n) || n < kMinimumReceiveBuffer) return false;
      pAddress->cbReceiveBuffer = ULONG(n);
      bSeenBuffer = true;
    } else {
      return false;
    }
    start = end + 1;
  }
  // Sources belong to a group; a join either takes only some sources or blocks some.
  if (!pAddress->sources.empty() && pAddress->ulGroup == 0) return false;
  if (bSeenBlock && (bSeenSources || bSourceInAuthority)) return false;
  // Counts SOURCE@ together with the listed sources, hence the check on the finished list.
  if (pAddress->sources.size() > kMaximumSources) return false;
  pAddress->bBlockSources = bSeenBlock;
  return true;
}

}  // namespace

HRESULT ParseUdpAddress(LPCWSTR pszAddress, UdpAddress* pAddress) {
  if (pszAddress == nullptr || pAddress == nullptr) return E_POINTER;
  std::wstring text;
  for (LPCWSTR p = pszAddress; *p; p++) {
    // Longer than any address of this form could be: refused before it is looked at.
    if (text.size() >= 4096) return E_INVALIDARG;
    text += *p;
  }
  const std::wstring udp = L"udp://", rtp = L"rtp://";
  // Keeps the loop below within the text. Both schemes are six characters long, so the one length
  // serves for either.
  if (text.size() < udp.size()) return E_INVALIDARG;
  std::wstring scheme;
  for (size_t i = 0; i < udp.size(); i++) scheme += Lower(text[i]);
  if (scheme != udp && scheme != rtp) return E_INVALIDARG;

  // Everything is gathered in this local and copied out only at the end, which leaves the caller's
  // structure untouched on failure.
  UdpAddress address;
  address.bRtp = scheme == rtp;
  // The authority ends at the first '?', so an '@' or ':' in a record path is never taken for part
  // of it.
  const size_t question = text.find(L'?', scheme.size());
  const std::wstring authority =
      text.substr(scheme.size(), question == std::wstring::npos ? std::wstring::npos : question - scheme.size());
  if (authority == L"@") {
    address.bBoundPort = true;
  } else if (authority.compare(0, 2, L"@:") == 0) {
    if (!ReadPort(authority.substr(2), &address.wPort)) return E_INVALIDARG;
  } else {
    // SOURCE@GROUP:PORT, or GROUP:PORT.
    const size_t at = authority.find(L'@');
    const size_t begin = at == std::wstring::npos ? 0 : at + 1;
    const size_t colon = authority.rfind(L':');
    if (colon == std::wstring::npos || colon < begin ||
        !ReadGroup(authority.substr(begin, colon - begin), &address.ulGroup) ||
        !ReadPort(authority.substr(colon + 1), &address.wPort))
      return E_INVALIDARG;
    if (at != std::wstring::npos) {
      ULONG ulSource = 0;
      if (!ReadHost(authority.substr(0, at), &ulSource)) return E_INVALIDARG;
      address.sources.push_back(ulSource);
    }
  }
  // Has to come after the authority, since the parameter checks depend on the group and on any
  // SOURCE@ already stored.
  if (question != std::wstring::npos && !ReadParameters(text.substr(question + 1), &address)) return E_INVALIDARG;
  *pAddress = address;
  return S_OK;
}
