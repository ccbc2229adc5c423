// The settings an application makes through IReceiveOptions before Vod_Init (or that Load
// takes from the address): kept on the filter, read by the receiver and the parser when
// they are made.
#pragma once
#include <quillcast/quillcast.h>

#include <vector>

struct ReceiveOptions {
  enum { kMaxSources = 64 };  // more than any provider's source list

  ULONG ulProgram = 0;  // 0: the first program with a stream the filter can type
  BOOL bRtp = FALSE;
  std::vector<ULONG> sources;  // network byte order
  BOOL bBlockSources = FALSE;  // the sources are blocked from an any-source join
  ULONG ulInterface = 0;       // network byte order; 0 any
  ULONG cbReceiveBuffer = 0;   // 0: the default
};
