// The whole road over loopback UDP: a real filter whose receiver's stream loop takes
// 32768-byte datagrams from its socket, with every pin connected to a releasing sink. The
// sender stamps each datagram as it goes out (on loopback it is in the socket's queue at
// once) and the sinks stamp each sample; a sample belongs to the datagram that filled the
// chunk holding its last byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct LoopbackResult {
  double dRate = 0;             // datagrams a second asked for
  double dAchievedRate = 0;     // datagrams sent / time from first to last send
  uint64_t nDatagrams = 0;
  uint64_t nBytesDelivered = 0; // payload bytes that reached the sinks
  bool bLossless = false;       // nBytesDelivered equals the in-memory data path's figure
  int64_t nDiscarded = 0;            // datagrams the receiver read only to throw away
  double dCpuSecondsPerMiB = 0; // the filter's threads and the sinks, without the sender
  double dMedianDelayMs = 0;
  double dP99DelayMs = 0;
  size_t nTimedSamples = 0;
};

// Sends nChunks chunks of the stream at dRate datagrams a second; nExpectedBytes is what
// the data path delivers for the same chunks when nothing is lost.
bool LoopbackRun(const std::vector<uint8_t>& stream, size_t nChunks, double dRate, uint64_t nExpectedBytes,
                 LoopbackResult* pResult, std::string* pError);

}  // namespace bench
