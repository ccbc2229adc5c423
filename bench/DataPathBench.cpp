/*
 * Drives a stream filter in a running graph with chunks copied from memory and measures what each
 * pass costs. Open builds the filter, the graph and one sink per output pin; it must succeed
 * before a pass, and Close undoes it. Feed takes a chunk from the filter's allocator, fills it,
 * hands it to the filter and drops it, then waits for the sinks to let go of the samples. m_Sinks,
 * m_Pins and m_PinNames share one index, the output pin's number.
 */
#include "DataPathBench.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <time.h>

#include "Measurement.h"
#include "ReleasingSink.h"
#include "delivery/SequentialAllocator.h"
#include "delivery/StreamOutputPin.h"
#include "filter/StreamFilter.h"
#include "graph/FilterGraph.h"

namespace bench {

DataPathBench::~DataPathBench() { Close(); }

// Tears down whatever Open has built so far, so that each failing step can leave with a single
// return.
bool DataPathBench::Fail(const std::string& message, std::string* pError) {
  if (pError) *pError = message;
  Close();
  return false;
}

bool DataPathBench::Open(const std::vector<uint8_t>& stream, std::string* pError, size_t cbHeader) {
  if (stream.size() < cbHeader + kChunkBytes) return Fail("the stream is too short", pError);
  HRESULT hr = S_OK;
  CUnknown* pUnknown = CStreamFilter::CreateInstance(nullptr, &hr);
  if (!pUnknown || FAILED(hr)) return Fail("cannot create the filter", pError);
  m_pFilter = static_cast<CStreamFilter*>(pUnknown);
  // A CUnknown starts with a count of zero; this is the bench's own reference, given back by
  // NonDelegatingRelease in Close.
  m_pFilter->NonDelegatingAddRef();

  std::vector<BYTE> header(stream.begin(), stream.begin() + ptrdiff_t(cbHeader));
  hr = m_pFilter->Vod_Init(header.data(), static_cast<ULONG>(header.size()));
  if (FAILED(hr) || m_pFilter->GetPinCount() == 0) return Fail("the filter detected no streams", pError);

  if (FAILED(CFilterGraph::Create(&m_pGraph))) return Fail("cannot create the graph", pError);
  if (FAILED(m_pGraph->AddFilter(static_cast<IBaseFilter*>(m_pFilter), L"source")))
    return Fail("cannot add the filter to the graph", pError);
  for (int n = 0; n < m_pFilter->GetPinCount(); n++) {
    CReleasingSink* pSink = CReleasingSink::Create(n, nullptr);
    if (!pSink) return Fail("cannot create a sink", pError);
    // Stored before the steps that can fail, so that Close releases it whichever of them does.
    m_Sinks.push_back(pSink);
    std::wstring name = L"sink " + std::to_wstring(n);
    if (FAILED(m_pGraph->AddFilter(pSink, name.c_str()))) return Fail("cannot add a sink to the graph", pError);
    CBasePin* pPin = m_pFilter->GetPin(n);
    // Every output pin of the filter is one of its stream pins.
    m_Pins.push_back(static_cast<CStreamOutputPin*>(pPin));
    if (FAILED(m_pGraph->ConnectDirect(pPin, pSink->InputPin(), nullptr)))
      return Fail("cannot connect output pin " + std::to_string(n), pError);
    LPWSTR pszId = nullptr;
    std::string pinName = "pin " + std::to_string(n);
    if (SUCCEEDED(pPin->QueryId(&pszId)) && pszId) {
      pinName.clear();
      for (const WCHAR* p = pszId; *p; p++) pinName += static_cast<char>(*p < 128 ? *p : '?');
      CoTaskMemFree(pszId);
    }
    m_PinNames.push_back(pinName);
  }
  if (FAILED(m_pGraph->Run())) return Fail("cannot run the graph", pError);
  // The worker would take chunks in ring order too; with it gone this thread is the
  // receiver.
  m_pFilter->ReleaseSocket();

  ALLOCATOR_PROPERTIES properties;
  // Feed copies 32768 bytes without asking a chunk's size, and DownstreamIdle does its sums with
  // the number of chunks, so both are settled here.
  if (FAILED(m_pFilter->GetChunkAllocator()->GetProperties(&properties)) ||
      properties.cbBuffer != static_cast<LONG>(kChunkBytes) || properties.cBuffers <= 0)
    return Fail("the chunk allocator is not committed with 32768-byte chunks", pError);
  m_lChunkCount = properties.cBuffers;
  return true;
}

// Every chunk outside the window is back on the free list and every chunk inside it is held
// by the window alone, and every sample a pin's queue took has reached its sink (a sample
// of a pin's own buffer, as a transport stream's payloads are, holds no chunk): every sample
// has been let go downstream.
bool DataPathBench::DownstreamIdle() {
  for (size_t n = 0; n < m_Pins.size() && n < m_Sinks.size(); n++)
    if (m_Sinks[n]->Samples() < m_Pins[n]->GetCounters().packets.Read()) return false;
  CSequentialAllocator* pAllocator = m_pFilter->GetChunkAllocator();
  LONG lLength = 0;
  BYTE* pValid = pAllocator->GetValidRegion(&lLength);
  LONG lFirst = 0;
  // With these start values an empty window counts as no chunks: -1 - 0 + 1 = 0.
  LONG lLast = -1;
  if (pValid && lLength > 0) {
    lFirst = pAllocator->BufferIndex(pValid);
    // The last valid byte, not the one after it: 65536 bytes from the start of chunk 3 end in
    // chunk 4, which makes two chunks.
    lLast = pAllocator->BufferIndex(pValid + lLength - 1);
  }
  LONG lFree = 0;
  pAllocator->GetFreeCount(&lFree);
  // With 16 chunks and a window of chunks 3 to 4, 14 must be free; at 13, a chunk outside the
  // window is still held.
  if (lFree + (lLast - lFirst + 1) < m_lChunkCount) return false;
  for (LONG i = lFirst; i <= lLast; i++) {
    CMediaSample* pChunk = pAllocator->SampleFromPointer(pValid + (i - lFirst) * static_cast<LONG>(kChunkBytes));
    if (!pChunk) continue;
    ULONG ulReferences = pChunk->AddRef();  // the window's, ours, and one per sample
    pChunk->Release();
    if (ulReferences > 2) return false;
  }
  return true;
}

// Polled with short sleeps, not spun: the wait is inside the measured CPU time, and a
// spinning thread would also take a CPU from the queues' threads it waits for.
void DataPathBench::WaitUntilDownstreamIdle() {
  // Gives up after 30 s, so a sample that does not return cannot hang the bench; the pass then
  // ends with that wait in its figures.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!DownstreamIdle() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

PassFigures DataPathBench::Pass(const uint8_t* pData, size_t nChunks) { return Feed(pData, nChunks, 0); }

PassFigures DataPathBench::PacedPass(const uint8_t* pData, size_t nChunks, double dPeriodSeconds) {
  return Feed(pData, nChunks, dPeriodSeconds);
}

PassFigures DataPathBench::Feed(const uint8_t* pData, size_t nChunks, double dPeriodSeconds) {
  CSequentialAllocator* pAllocator = m_pFilter->GetChunkAllocator();
  PassFigures figures;
  const uint64_t nSwitchesStart = ProcessContextSwitches();
  const double dCpuStart = ProcessCpuSeconds();
  const double dFeedCpuStart = ThreadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(dPeriodSeconds));
  for (size_t i = 0; i < nChunks; i++) {
    // Due times count from the start, not from the chunk before: with a period of 0.01 s chunk 5
    // is due at 50 ms, and a late chunk goes at once without shifting the later ones.
    if (dPeriodSeconds > 0) std::this_thread::sleep_until(start + period * static_cast<int64_t>(i));
    IMediaSample* pChunk = nullptr;
    if (FAILED(pAllocator->GetBuffer(&pChunk, nullptr, nullptr, 0)) || !pChunk) break;
    BYTE* pBuffer = nullptr;
    pChunk->GetPointer(&pBuffer);
    std::memcpy(pBuffer, pData + i * kChunkBytes, kChunkBytes);  // the datagram lands
    m_pFilter->ReceiveChunk(pChunk);
    // Drops the feeder's own reference; if it were kept, the chunk could not go back to the free
    // list and DownstreamIdle would stay false.
    pChunk->Release();
  }
  // Taken before the wait, so that the polling counts in the wall clock and process figures but
  // not in the feeding thread's.
  figures.dFeedCpuSeconds = ThreadCpuSeconds() - dFeedCpuStart;
  WaitUntilDownstreamIdle();
  figures.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.dCpuSeconds = ProcessCpuSeconds() - dCpuStart;
  figures.nSwitches = ProcessContextSwitches() - nSwitchesStart;
  return figures;
}

void DataPathBench::FeedTail(const uint8_t* pData, size_t cbTail) {
  IMediaSample* pChunk = nullptr;
  // Only 1 to 32767 bytes pass, as a whole chunk belongs to Feed. The range is tested before
  // GetBuffer, so a refused tail takes no chunk.
  if (cbTail == 0 || cbTail >= kChunkBytes ||
      FAILED(m_pFilter->GetChunkAllocator()->GetBuffer(&pChunk, nullptr, nullptr, 0)) || !pChunk)
    return;
  BYTE* pBuffer = nullptr;
  pChunk->GetPointer(&pBuffer);
  std::memcpy(pBuffer, pData, cbTail);
  pChunk->SetActualDataLength(static_cast<LONG>(cbTail));
  m_pFilter->ReceiveChunk(pChunk);
  // Feed sets no length of its own, so the full one is put back before the chunk can be reused.
  pChunk->SetActualDataLength(static_cast<LONG>(kChunkBytes));
  pChunk->Release();
  WaitUntilDownstreamIdle();
}

std::string DataPathBench::PinName(size_t n) const { return n < m_PinNames.size() ? m_PinNames[n] : ""; }

uint64_t DataPathBench::SamplesDelivered() const {
  uint64_t n = 0;
  for (CReleasingSink* pSink : m_Sinks) n += pSink->Samples();
  return n;
}

uint64_t DataPathBench::BytesDelivered() const {
  uint64_t n = 0;
  for (CReleasingSink* pSink : m_Sinks) n += pSink->Bytes();
  return n;
}

uint64_t DataPathBench::PinSamples(size_t n) const { return n < m_Sinks.size() ? m_Sinks[n]->Samples() : 0; }

uint64_t DataPathBench::PinBytes(size_t n) const { return n < m_Sinks.size() ? m_Sinks[n]->Bytes() : 0; }

uint64_t DataPathBench::PinHeldBeforeRap(size_t n) const {
  return n < m_Pins.size() ? m_Pins[n]->GetCounters().heldBeforeRap.Read() : 0;
}

// The graph stops before the filter closes and the references go. m_Pins is only cleared, as the
// pins belong to the filter, whose reference goes last. Null pointers and empty lists make a
// second call harmless, as when the destructor runs after Fail.
void DataPathBench::Close() {
  if (m_pGraph) m_pGraph->Stop();
  if (m_pFilter) m_pFilter->Vod_Close();
  if (m_pGraph) {
    m_pGraph->Release();  // disconnects and releases every filter
    m_pGraph = nullptr;
  }
  for (CReleasingSink* pSink : m_Sinks) pSink->Release();
  m_Sinks.clear();
  m_Pins.clear();
  if (m_pFilter) {
    m_pFilter->NonDelegatingRelease();
    m_pFilter = nullptr;
  }
}

}  // namespace bench
