// The data path as the receiver drives it, without the network: a real CStreamFilter with
// its pins connected to releasing sinks in a running graph, fed chunk after chunk from
// memory (GetBuffer in ring order, the datagram's 32768 bytes copied into the chunk,
// ReceiveChunk, Release).
#pragma once
#include <baseclasses/streams.h>

#include <cstdint>
#include <string>
#include <vector>

class CFilterGraph;
class CReleasingSink;
class CStreamFilter;

namespace bench {

class DataPathBench {
 public:
  static const size_t kChunkBytes = 32768;
  static const size_t kHeaderBytes = 65536;

  DataPathBench() = default;
  ~DataPathBench();
  DataPathBench(const DataPathBench&) = delete;
  DataPathBench& operator=(const DataPathBench&) = delete;

  // Creates the filter, initialises it with the stream's first 64 KiB, connects every pin
  // to a releasing sink and runs the graph with the receiver's worker stopped, so that this
  // thread is the only one filling chunks.
  bool Open(const std::vector<uint8_t>& stream, std::string* pError);
  // Feeds nChunks whole chunks of pData and waits until the sinks have let go of every
  // sample; the seconds that took.
  double Pass(const uint8_t* pData, size_t nChunks);
  void Close();
  // CPU time of this thread while it fed the last pass's chunks (without the wait at its end).
  double LastPassCpuSeconds() const { return m_dLastPassCpu; }

  size_t PinCount() const { return m_Sinks.size(); }
  std::string PinName(size_t n) const;
  uint64_t SamplesDelivered() const;
  uint64_t BytesDelivered() const;

 private:
  bool Fail(const std::string& message, std::string* pError);
  void WaitUntilDownstreamIdle();
  bool DownstreamIdle();

  CStreamFilter* m_pFilter = nullptr;  // counted
  CFilterGraph* m_pGraph = nullptr;    // counted
  std::vector<CReleasingSink*> m_Sinks;  // counted
  std::vector<std::string> m_PinNames;
  LONG m_lChunkCount = 0;
  double m_dLastPassCpu = 0;
};

}  // namespace bench
