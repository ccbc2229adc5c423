// libavformat's MPEG program stream or transport stream demultiplexer over bytes in memory,
// read through a custom I/O context: every packet read with av_read_frame and freed, as an application
// that picked it instead would do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

struct LibavformatPass {
  double dSeconds = 0;     // wall clock
  double dCpuSeconds = 0;  // the process's CPU time (the demultiplexer runs on the calling thread)
  uint64_t nPackets = 0;
  uint64_t nPayloadBytes = 0;
};

// pszFormat: the demultiplexer's name, "mpeg" (program and system streams) or "mpegts".
// bFrameParsing false sets AVFMT_FLAG_NOPARSE: the demultiplexer alone, without the frame
// parsers that split the video into pictures. False with a message when the stream cannot
// be opened.
bool LibavformatDemux(const char* pszFormat, const uint8_t* pData, size_t cbData, bool bFrameParsing,
                      LibavformatPass* pPass, std::string* pError);

}  // namespace bench
