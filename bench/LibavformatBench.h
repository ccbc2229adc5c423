// libavformat's MPEG program stream or transport stream demultiplexer over bytes in memory,
// read through a custom I/O context: every packet read with av_read_frame and freed, as an application
// that picked it instead would do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One stream's packets in a pass, for the comparison pin by pin.
struct LibavformatStream {
  std::string codec;  // libavcodec's name, e.g. "h264"
  bool bVideo = false;
  bool bKeyed = false;  // H.264 or HEVC: a decoder starts at a key picture
  int nId = 0;          // the transport stream's PID; the stream id in a program stream
  uint64_t nPackets = 0;
  // Payloads: without frame parsers a packet is a PES packet's payload, but the mpegts
  // demultiplexer cuts one of more than about 200 KiB (an H.264 key frame at a broadcast
  // rate) into packets that share its position (AVPacket::pos); they count as one.
  uint64_t nPayloads = 0;
  uint64_t nBytes = 0;
  // H.264 and HEVC: the payloads before the first that holds an IDR (H.264) or IRAP (HEVC)
  // picture, from which a decoder cannot start.
  uint64_t nPayloadsBeforeKey = 0;
  uint64_t nBytesBeforeKey = 0;
  uint64_t nLastPayloadBytes = 0;
};

struct LibavformatPass {
  double dSeconds = 0;     // wall clock
  double dCpuSeconds = 0;  // the process's CPU time (the demultiplexer runs on the calling thread)
  uint64_t nPackets = 0;
  uint64_t nPayloadBytes = 0;
  std::vector<LibavformatStream> streams;  // in libavformat's order (a transport stream's: its program's)
};

// pszFormat: the demultiplexer's name, "mpeg" (program and system streams) or "mpegts".
// bFrameParsing false sets AVFMT_FLAG_NOPARSE: the demultiplexer alone, without the frame
// parsers that split the video into pictures. False with a message when the stream cannot
// be opened.
bool LibavformatDemux(const char* pszFormat, const uint8_t* pData, size_t cbData, bool bFrameParsing,
                      LibavformatPass* pPass, std::string* pError);

}  // namespace bench
