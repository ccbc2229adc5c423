// The udp:// addresses a player opens through IFileSourceFilter::Load:
//
//   udp://@              the port the filter bound when it was created
//   udp://@:PORT         unicast on PORT
//   udp://GROUP:PORT     the IPv4 multicast group GROUP (224.0.0.0 to 239.255.255.255) on PORT
//   udp://SOURCE@GROUP:PORT  the group as sent by SOURCE only (a source-specific join)
//   rtp://...            any of the forms above, the datagrams carrying RTP
//
// each optionally followed by ?NAME=VALUE&NAME=VALUE with these names:
//
//   bytes=N      the most first bytes to read before the stream is opened (1 to 1048576);
//                fewer once every stream's header is in them (without it: up to 1048576)
//   wait=S       the most seconds to wait for them (more than 0, at most 60, up to three
//                decimals; 5)
//   pull=0|1     pull mode: the filter asks for every block (0)
//   record=PATH  record the raw stream to PATH, %XX escapes decoded (not recorded)
//   sources=A,B  a group's sources, joined source-specifically (beside SOURCE@, up to 64 in all)
//   block=A,B    an any-source join of the group that blocks these sources (not with sources)
//   iface=ADDR   the local interface address to join on, and to receive on for unicast (any)
//   buffer=N     the socket's receive buffer in bytes (4096 to 268435456; the filter's default)
//   program=N    a transport stream's program to play (1 to 65535; the first program of the
//                PAT with a stream the filter can type)
//
// Reading an address touches nothing: the parsed form is applied by the caller.
#pragma once
#include <baseclasses/streams.h>

#include <string>
#include <vector>

struct UdpAddress {
  bool bBoundPort = false;        // udp://@: whatever port the filter holds
  WORD wPort = 0;                 // host byte order; 0 with bBoundPort
  ULONG ulGroup = 0;              // network byte order; 0 for unicast
  ULONG cbFirstBytes = 65536;     // bytes= as given; else where the first data is first looked at
  bool bFirstBytesGiven = false;  // bytes= named the cap
  DWORD dwWaitMilliseconds = 5000;
  bool bPull = false;
  std::string recordPath;      // empty: no recording
  bool bRtp = false;           // rtp://
  std::vector<ULONG> sources;  // network byte order: SOURCE@ and sources=, or block=
  bool bBlockSources = false;  // sources are blocked from an any-source join
  ULONG ulInterface = 0;       // network byte order; 0 any
  ULONG cbReceiveBuffer = 0;   // 0: the filter's default
  ULONG ulProgram = 0;     // 0: the default program
};

// The most sources an address may name.
const ULONG kMaximumSources = 64;
// The receive buffer an address may ask for.
const ULONG kMinimumReceiveBuffer = 4096;
const ULONG kMaximumReceiveBuffer = 268435456;

// The largest first-bytes count an address may ask for.
const ULONG kMaximumFirstBytes = 1048576;
// The longest wait an address may ask for.
const DWORD kMaximumWaitMilliseconds = 60000;

// S_OK and the parsed form; E_POINTER without an address; E_INVALIDARG for anything
// malformed or out of range (pAddress is then unchanged).
HRESULT ParseUdpAddress(LPCWSTR pszAddress, UdpAddress* pAddress);
