// The udp:// addresses a player opens through IFileSourceFilter::Load:
//
//   udp://@              the port the filter bound when it was created
//   udp://@:PORT         unicast on PORT
//   udp://GROUP:PORT     the IPv4 multicast group GROUP (224.0.0.0 to 239.255.255.255) on PORT
//
// each optionally followed by ?NAME=VALUE&NAME=VALUE with these names:
//
//   bytes=N      first bytes to wait for before the stream is opened (1 to 1048576; 65536)
//   wait=S       seconds to wait for them (more than 0, at most 60, up to three decimals; 5)
//   pull=0|1     pull mode: the filter asks for every block (0)
//   record=PATH  record the raw stream to PATH, %XX escapes decoded (not recorded)
//   program=N    a transport stream's program to play (1 to 65535; the first program of the
//                PAT with a stream the filter can type)
//
// Reading an address touches nothing: the parsed form is applied by the caller.
#pragma once
#include <baseclasses/streams.h>

#include <string>

struct UdpAddress {
  bool bBoundPort = false;  // udp://@: whatever port the filter holds
  WORD wPort = 0;           // host byte order; 0 with bBoundPort
  ULONG ulGroup = 0;        // network byte order; 0 for unicast
  ULONG cbFirstBytes = 65536;
  DWORD dwWaitMilliseconds = 5000;
  bool bPull = false;
  std::string recordPath;  // empty: no recording
  ULONG ulProgram = 0;     // 0: the default program
};

// The largest first-bytes count an address may ask for.
const ULONG kMaximumFirstBytes = 1048576;
// The longest wait an address may ask for.
const DWORD kMaximumWaitMilliseconds = 60000;

// S_OK and the parsed form; E_POINTER without an address; E_INVALIDARG for anything
// malformed or out of range (pAddress is then unchanged).
HRESULT ParseUdpAddress(LPCWSTR pszAddress, UdpAddress* pAddress);
