// The transport layers alone: every packet reader at every place of the input, the section
// assembler over the input cut into payloads where it says (pointer fields past the payload,
// section lengths past the section, endless continuation), the table readers on every section
// it hands on, and the demultiplexer: first data into Init with the program the input picks,
// then the stream in windows that keep the unconsumed tail, as the filter hands them on. The
// sinks read every byte of each payload they take.
//
// Input: flags (bits 0-1: program 0..3; bit 2: PES connection), first-data length (16 bits,
// little-endian), cut seed, then the stream.
#include <baseclasses/streams.h>

#include <cstring>
#include <memory>
#include <vector>

#include "FuzzLayout.h"
#include "FuzzSupport.h"
#include "delivery/SampleSink.h"
#include "filter/ParserCallback.h"
#include "parser/StreamParser.h"
#include "transport/ProgramTables.h"
#include "transport/TransportDemux.h"
#include "transport/TransportPackets.h"

namespace {

const size_t kHeaderBytes = 4;

__attribute__((noinline, no_sanitize("coverage"))) unsigned SumBytes(const BYTE* p, size_t cb) {
  unsigned sum = 0;
  for (size_t i = 0; i < cb; ++i) sum += p[i];
  return sum;
}

class CheckingSink : public CSampleSink {
 public:
  explicit CheckingSink(bool bPes) : m_bPes(bPes) {}
  virtual ~CheckingSink() = default;
  HRESULT Deliver(const BYTE* pData, LONG cbData, REFERENCE_TIME, BOOL) override {
    // The transport path hands over buffers of its own, never window ranges.
    FUZZ_CHECK(false);
    return E_FAIL;
  }
  HRESULT DeliverOwned(std::vector<BYTE>* pBuffer, ULONG cbOffset, REFERENCE_TIME, BOOL, BOOL) override {
    FUZZ_CHECK(pBuffer != nullptr && cbOffset < pBuffer->size());
    m_Sum += SumBytes(pBuffer->data() + cbOffset, pBuffer->size() - cbOffset);
    pBuffer->clear();
    return S_OK;
  }
  void CountBreak(BOOL, BOOL) override {}
  HRESULT AddMediaType(CMediaType* pmt) override {
    FUZZ_CHECK(pmt != nullptr);
    m_Sum += SumBytes(pmt->Format(), pmt->FormatLength());
    return S_OK;
  }
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) override {
    std::memset(pmt, 0, sizeof *pmt);
    if (m_bPes) pmt->majortype = MEDIATYPE_MPEG2_PES;
    return S_OK;
  }

 private:
  bool m_bPes;
  volatile unsigned m_Sum = 0;
};

class SinkFactory : public CParserCallback {
 public:
  explicit SinkFactory(bool bPes) : m_bPes(bPes) {}
  HRESULT CreateOutputPin(LPCWSTR pszName, CSampleSink** ppSink) override {
    FUZZ_CHECK(pszName != nullptr);
    m_Sinks.push_back(std::make_unique<CheckingSink>(m_bPes));
    *ppSink = m_Sinks.back().get();
    return S_OK;
  }

 private:
  bool m_bPes;
  std::vector<std::unique_ptr<CheckingSink>> m_Sinks;
};

class TableReader : public CSectionAssembler::CSink {
 public:
  void OnSection(const BYTE* p, ULONG cb) override {
    FUZZ_CHECK(cb <= TS_SECTION_MAX_BYTES);
    CPatInfo pat;
    CPmtInfo pmt;
    if (ReadPat(p, cb, &pat)) m_cEntries += unsigned(pat.programs.size());
    if (ReadPmt(p, cb, &pmt)) m_cEntries += unsigned(pmt.streams.size());
  }
  void OnCrcError() override {}
  volatile unsigned m_cEntries = 0;
};

void ReadEveryPacket(const BYTE* p, size_t cb) {
  for (size_t k = 0; k + TS_PACKET_BYTES <= cb; ++k) {
    CTsPacket packet;
    if (!ReadTsPacket(p + k, ULONG(cb - k), &packet) || !packet.bHasPayload) continue;
    FUZZ_CHECK(packet.pPayload >= p + k && packet.pPayload + packet.cbPayload <= p + k + TS_PACKET_BYTES);
    SumBytes(packet.pPayload, packet.cbPayload);
  }
  ULONG cbStride = 0, ulFirst = 0;
  if (FindTsLayout(p, ULONG(cb), TS_SYNC_PACKETS, &cbStride, &ulFirst)) FUZZ_CHECK(ulFirst < cb);
}

void AssembleSections(const BYTE* p, size_t cb, uint8_t seed) {
  fuzz_layout::Generator cuts(seed);
  CSectionAssembler assembler;
  TableReader reader;
  for (size_t at = 0; at < cb;) {
    const size_t n = std::min<size_t>(cb - at, cuts.Next() % 184 + 1);
    const uint32_t r = cuts.Next();
    if (r % 17 == 0) assembler.Break();
    assembler.Add(p + at, ULONG(n), (r & 1) != 0, &reader);
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SendLogsNowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  const uint8_t flags = data[0];
  const size_t cbFirstWanted = data[1] | (size_t(data[2]) << 8);
  const uint8_t cutSeed = data[3];
  const BYTE* pStream = data + kHeaderBytes;
  const size_t cbStream = size - kHeaderBytes;

  ReadEveryPacket(pStream, cbStream);
  AssembleSections(pStream, cbStream, cutSeed);

  // The first data in a buffer of exactly its length.
  const size_t cbFirst = std::min(cbFirstWanted, cbStream);
  std::vector<BYTE> first(pStream, pStream + cbFirst);
  SinkFactory sinks((flags & 0x04) != 0);
  CStreamParser parser(&sinks);
  CTransportDemux demux(&parser, &sinks);
  demux.HasPinInformation(first.data(), ULONG(first.size()), flags & 0x03);
  if (FAILED(demux.Init(first.data(), ULONG(first.size()), flags & 0x03))) return 0;
  demux.RefreshDeliveryModes();

  // Windows as the filter hands them on: the unconsumed tail, then the next bytes.
  fuzz_layout::Generator cuts(cutSeed);
  std::vector<BYTE> window;
  size_t offset = 0;
  while (offset < cbStream) {
    const size_t n = std::min<size_t>(cbStream - offset, cuts.Next() % 4096 + 1);
    window.insert(window.end(), pStream + offset, pStream + offset + n);
    offset += n;
    // A buffer of exactly the window's length, so that a read past it is seen.
    std::vector<BYTE> exact(window);
    ULONG cbConsumed = 0;
    demux.Parse(exact.data(), ULONG(exact.size()), &cbConsumed);
    FUZZ_CHECK(cbConsumed <= exact.size());
    window.erase(window.begin(), window.begin() + ptrdiff_t(cbConsumed));
  }
  return 0;
}
