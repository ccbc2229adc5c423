// The data path as the receiver drives it, without the network: a real CStreamFilter with
// its pins connected to releasing sinks in a running graph, fed chunk after chunk from
// memory (GetBuffer in ring order, the datagram's 32768 bytes copied into the chunk,
// ReceiveChunk, Release), either back to back or paced as the receive loop feeds.
#pragma once
#include <baseclasses/streams.h>

#include <cstdint>
#include <string>
#include <vector>

class CFilterGraph;
class CReleasingSink;
class CStreamFilter;
class CStreamOutputPin;

namespace bench {

// One pass over the chunks, until every sample has come back from downstream.
struct PassFigures {
  double dSeconds = 0;     // wall clock
  double dCpuSeconds = 0;  // every thread of the process: the feeding thread and each queue's
  double dFeedCpuSeconds = 0;  // the feeding thread alone, while it fed
  uint64_t nSwitches = 0;  // context switches of every thread of the process
};

class DataPathBench {
 public:
  static const size_t kChunkBytes = 32768;
  static const size_t kHeaderBytes = 65536;

  DataPathBench() = default;
  ~DataPathBench();
  DataPathBench(const DataPathBench&) = delete;
  DataPathBench& operator=(const DataPathBench&) = delete;

  // Creates the filter, initialises it with the stream's first cbHeader bytes (64 KiB by
  // default), connects every pin to a releasing sink and runs the graph with the receiver's
  // worker stopped, so that this thread is the only one filling chunks.
  bool Open(const std::vector<uint8_t>& stream, std::string* pError, size_t cbHeader = kHeaderBytes);
  // Feeds nChunks whole chunks of pData back to back and waits until the sinks have let go
  // of every sample.
  PassFigures Pass(const uint8_t* pData, size_t nChunks);
  // The same with one chunk every dPeriodSeconds, as datagrams arriving at that rate would
  // be fed.
  PassFigures PacedPass(const uint8_t* pData, size_t nChunks, double dPeriodSeconds);
  // Hands on cbTail (< a chunk) bytes as one short chunk, as the receiver does with a partly
  // gathered chunk once nothing has arrived for a while, and waits for downstream.
  void FeedTail(const uint8_t* pData, size_t cbTail);
  void Close();

  size_t PinCount() const { return m_Sinks.size(); }
  std::string PinName(size_t n) const;
  uint64_t SamplesDelivered() const;
  uint64_t BytesDelivered() const;
  // One pin's: what its sink took, and the payloads the pin held back before its stream's
  // first random access point (H.264, HEVC), counted by the pin itself.
  uint64_t PinSamples(size_t n) const;
  uint64_t PinBytes(size_t n) const;
  uint64_t PinHeldBeforeRap(size_t n) const;

 private:
  bool Fail(const std::string& message, std::string* pError);
  void WaitUntilDownstreamIdle();
  bool DownstreamIdle();
  PassFigures Feed(const uint8_t* pData, size_t nChunks, double dPeriodSeconds);

  CStreamFilter* m_pFilter = nullptr;  // counted
  CFilterGraph* m_pGraph = nullptr;    // counted
  std::vector<CReleasingSink*> m_Sinks;  // counted
  std::vector<CStreamOutputPin*> m_Pins;  // the filter's, beside their sinks
  std::vector<std::string> m_PinNames;
  LONG m_lChunkCount = 0;
};

}  // namespace bench
