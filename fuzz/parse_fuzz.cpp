// Detection and parsing: arbitrary first data into Init, then arbitrary stream bytes in
// chunks of the real chunk allocator, cut where the input says, through the allocator's
// window into Parse, as the filter's data entry does it. The sinks read every byte they are
// given and check that it lies inside the window that Parse was handed.
#include <baseclasses/streams.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzLayout.h"
#include "FuzzSupport.h"
#include "delivery/SampleSink.h"
#include "delivery/SequentialAllocator.h"
#include "filter/ParserCallback.h"
#include "filter/StreamFilter.h"
#include "parser/StreamParser.h"

namespace {

using namespace fuzz_layout;

const LONG kChunkCount = 40;

// Reads every byte, so that AddressSanitizer sees a read past the chunk memory. Built without
// coverage feedback: the fuzzer learns nothing from this loop, and tracing its compares
// would cost more than all the parsing.
__attribute__((noinline, no_sanitize("coverage"))) unsigned SumBytes(const BYTE* p, size_t cb) {
  unsigned sum = 0;
  for (size_t i = 0; i < cb; ++i) sum += p[i];
  return sum;
}

struct Window {
  const BYTE* pStart = nullptr;
  ULONG cb = 0;
};

class CheckingSink : public CSampleSink {
 public:
  CheckingSink(const Window* pWindow, bool bPesConnection) : m_pWindow(pWindow), m_bPesConnection(bPesConnection) {}
  virtual ~CheckingSink() = default;

  HRESULT Deliver(const BYTE* pData, LONG cbData, REFERENCE_TIME, BOOL) override {
    FUZZ_CHECK(cbData >= 0);
    const uintptr_t start = reinterpret_cast<uintptr_t>(m_pWindow->pStart);
    const uintptr_t data = reinterpret_cast<uintptr_t>(pData);
    FUZZ_CHECK(data >= start && data - start <= m_pWindow->cb);
    FUZZ_CHECK(static_cast<ULONG>(cbData) <= m_pWindow->cb - (data - start));
    m_Sum += SumBytes(pData, static_cast<size_t>(cbData));
    return S_OK;
  }

  HRESULT DeliverOwned(std::vector<BYTE>* pBuffer, ULONG cbOffset, REFERENCE_TIME, BOOL, BOOL) override {
    FUZZ_CHECK(pBuffer != nullptr && cbOffset <= pBuffer->size());
    m_Sum += SumBytes(pBuffer->data() + cbOffset, pBuffer->size() - cbOffset);
    pBuffer->clear();
    return S_OK;
  }

  void CountBreak(BOOL, BOOL) override {}

  HRESULT AddMediaType(CMediaType* pmt) override {
    FUZZ_CHECK(pmt != nullptr);
    FUZZ_CHECK(pmt->FormatLength() == 0 || pmt->Format() != nullptr);
    m_Sum += SumBytes(pmt->Format(), pmt->FormatLength());
    return S_OK;
  }

  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) override {
    std::memset(pmt, 0, sizeof *pmt);
    if (m_bPesConnection) pmt->majortype = MEDIATYPE_MPEG2_PES;
    return S_OK;
  }

 private:
  const Window* m_pWindow;
  bool m_bPesConnection;
  volatile unsigned m_Sum = 0;
};

class SinkFactory : public CParserCallback {
 public:
  SinkFactory(const Window* pWindow, bool bPesConnection) : m_pWindow(pWindow), m_bPesConnection(bPesConnection) {}

  HRESULT CreateOutputPin(LPCWSTR pszName, CSampleSink** ppSink) override {
    FUZZ_CHECK(pszName != nullptr && ppSink != nullptr);
    m_Sinks.push_back(std::make_unique<CheckingSink>(m_pWindow, m_bPesConnection));
    *ppSink = m_Sinks.back().get();
    return S_OK;
  }

 private:
  const Window* m_pWindow;
  bool m_bPesConnection;
  std::vector<std::unique_ptr<CheckingSink>> m_Sinks;
};

LONG FreeCount(CSequentialAllocator* pAllocator) {
  LONG lFree = -1;
  pAllocator->GetFreeCount(&lFree);
  return lFree;
}

// One committed pool per chunk size, kept for the whole run.
CSequentialAllocator* Pool(uint32_t cbChunk) {
  static CSequentialAllocator* pools[3] = {};
  const int index = cbChunk == 32768 ? 0 : cbChunk == 4096 ? 1 : 2;
  if (!pools[index]) {
    HRESULT hr = S_OK;
    CSequentialAllocator* pAllocator = new CSequentialAllocator(nullptr, &hr);
    FUZZ_CHECK(SUCCEEDED(hr));
    pAllocator->AddRef();
    ALLOCATOR_PROPERTIES request = {kChunkCount, static_cast<LONG>(cbChunk), 1, 0};
    ALLOCATOR_PROPERTIES actual = {};
    FUZZ_CHECK(pAllocator->SetProperties(&request, &actual) == S_OK);
    FUZZ_CHECK(pAllocator->Commit() == S_OK);
    pools[index] = pAllocator;
  }
  return pools[index];
}

// The preset form reads the kind and the preset types from a filter; one serves the run.
CStreamFilter* PresetFilter() {
  static CStreamFilter* pFilter = nullptr;
  if (!pFilter) {
    HRESULT hr = S_OK;
    CUnknown* pUnknown = CStreamFilter::CreateInstance(nullptr, &hr);
    FUZZ_CHECK(pUnknown != nullptr && SUCCEEDED(hr));
    pFilter = static_cast<CStreamFilter*>(pUnknown);
    pFilter->AddRef();
  }
  return pFilter;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SendLogsNowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < PARSE_HEADER_BYTES) return 0;
  const uint8_t flags = data[0];
  const ULONG cbFirstWanted = data[1] | (ULONG(data[2]) << 8);
  const uint8_t cutSeed = data[3];
  const BYTE* pStream = data + PARSE_HEADER_BYTES;
  const size_t cbStream = size - PARSE_HEADER_BYTES;

  const uint32_t cbChunk = PARSE_CHUNK_SIZES[flags & 0x03];
  const uint8_t form = flags & 0x0C;
  const bool bPesConnection = (flags & PARSE_PES_CONNECTION) != 0;
  const bool bTimeBase = (flags & PARSE_TIME_BASE) != 0;

  Window window;
  SinkFactory sinks(&window, bPesConnection);
  CStreamParser parser(&sinks);

  if (form == PARSE_FORM_LIVE_AUDIO) {
    // The filter hands the live audio form a 16-bit mono PCM format and the length 99.
    WAVEFORMATEX wfx = {WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
    parser.Init(reinterpret_cast<const BYTE*>(&wfx), 99);
  } else if (form == PARSE_FORM_PRESET) {
    CStreamFilter* pFilter = PresetFilter();
    pFilter->SetPresetKind((flags >> 4) & 0x03);
    parser.SetFilter(pFilter);
    parser.Init(nullptr, 0);
  } else {
    // The first data, in a buffer of exactly its length; 0 and 99 would pick the audio forms.
    ULONG cbFirst = static_cast<ULONG>(std::min<size_t>(cbFirstWanted, cbStream));
    if (cbFirst == 0 || cbFirst == 99) ++cbFirst;
    std::vector<BYTE> first(pStream, pStream + std::min<size_t>(cbFirst, cbStream));
    first.resize(cbFirst, 0);
    parser.Init(first.data(), cbFirst);
  }
  parser.RefreshDeliveryModes();

  CSequentialAllocator* pAllocator = Pool(cbChunk);
  FUZZ_CHECK(FreeCount(pAllocator) == kChunkCount);
  Generator cuts(cutSeed);

  size_t offset = 0;
  int nWindow = 0;
  while (offset < cbStream) {
    // The receive loop takes no chunk while fewer than 4 are free.
    if (FreeCount(pAllocator) < 4) break;
    IMediaSample* pChunk = nullptr;
    FUZZ_CHECK(pAllocator->GetBuffer(&pChunk, nullptr, nullptr, 0) == S_OK);
    BYTE* pBuffer = nullptr;
    pChunk->GetPointer(&pBuffer);

    size_t cbFill = cbChunk;
    if (cutSeed != 0 && cuts.Next() % 8 == 0) cbFill = cuts.Next() % cbChunk + 1;
    cbFill = std::min(cbFill, cbStream - offset);
    std::memcpy(pBuffer, pStream + offset, cbFill);
    offset += cbFill;
    pChunk->SetActualDataLength(static_cast<LONG>(cbFill));

    // The data entry: append, parse the whole window, advance by what was consumed.
    pAllocator->AppendSample(pChunk);
    LONG lValid = 0;
    BYTE* pValid = pAllocator->GetValidRegion(&lValid);
    FUZZ_CHECK(lValid >= 0);
    window.pStart = pValid;
    window.cb = static_cast<ULONG>(lValid);
    ULONG cbConsumed = 0;
    HRESULT hr = parser.Parse(pValid, static_cast<ULONG>(lValid), &cbConsumed);
    if (hr == S_OK) {
      FUZZ_CHECK(cbConsumed <= static_cast<ULONG>(lValid));
      pAllocator->Advance(static_cast<LONG>(cbConsumed));
    }
    pChunk->Release();

    ++nWindow;
    if (bTimeBase && nWindow % 3 == 0) {
      parser.AdjustTimeBase(nWindow % 2 ? 2 : -2);
      if (nWindow % 5 == 0) parser.ResetTimeBase();
    }
    if (bPesConnection && nWindow % 4 == 0) parser.RefreshDeliveryModes();
  }

  // The filter empties the window when the graph stops: every chunk must be back.
  pAllocator->AdvanceAll();
  FUZZ_CHECK(FreeCount(pAllocator) == kChunkCount);
  return 0;
}
