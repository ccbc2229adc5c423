// Test doubles at the parser's two seams: a pin-creation callback that records the names
// and hands out recording sinks, and a sink that records what it is given.
#pragma once
#include <baseclasses/streams.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "delivery/SampleSink.h"
#include "filter/ParserCallback.h"
#include "parser/StreamParser.h"

// Stands in for what a parser writes to and drives the parser with chosen window sizes.
// RecordingCallback creates and owns one RecordingSink for each pin it grants, and each sink logs
// what it receives as Delivery records. FeedInWindows then compares the records added by a Parse
// call with the window passed to that call. A record keeps the raw pointer for this range check
// and a copy of the bytes for later content checks, because the window changes after each call.
struct Delivery {
  const BYTE* pData;
  LONG cbData;
  std::vector<BYTE> bytes;
  REFERENCE_TIME rtTime;
  BOOL bTimeValid;
  BOOL bOwned = FALSE;  // handed over in a buffer of its own (pData is null)
  BOOL bDiscontinuity = FALSE;
};

class RecordingSink : public CSampleSink {
 public:
  explicit RecordingSink(std::wstring name) : m_name(std::move(name)) {}
  virtual ~RecordingSink() = default;

  HRESULT Deliver(const BYTE* pData, LONG cbData, REFERENCE_TIME rtTime, BOOL bTimeValid) override {
    Delivery delivery{pData, cbData, {}, rtTime, bTimeValid};
    // The bytes are copied now because pData points into the caller's window. An empty delivery is
    // still logged, with bytes left empty.
    if (cbData > 0) delivery.bytes.assign(pData, pData + cbData);
    m_deliveries.push_back(std::move(delivery));
    return S_OK;
  }
  HRESULT DeliverOwned(std::vector<BYTE>* pBuffer, ULONG cbOffset, REFERENCE_TIME rtTime, BOOL bTimeValid,
                       BOOL bDiscontinuity) override {
    // The recorded length starts at cbOffset: a 188-byte buffer with offset 4 gives 184. cbOffset
    // must not exceed the buffer size.
    Delivery delivery{nullptr, LONG(pBuffer->size() - cbOffset), {}, rtTime, bTimeValid, TRUE, bDiscontinuity};
    delivery.bytes.assign(pBuffer->begin() + ptrdiff_t(cbOffset), pBuffer->end());
    m_deliveries.push_back(std::move(delivery));
    // Emptying the buffer shows the caller that its contents were taken.
    pBuffer->clear();
    return S_OK;
  }
  void CountBreak(BOOL bContinuityError, BOOL bPayloadDropped) override {
    // The two flags are counted independently, so one call can raise both counters.
    if (bContinuityError) ++m_cContinuityErrors;
    if (bPayloadDropped) ++m_cBreakDropped;
  }
  HRESULT AddMediaType(CMediaType* pmt) override {
    m_offered.emplace_back(*pmt);
    return S_OK;
  }
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) override {
    ++m_cConnectionQueries;
    // CopyMediaType duplicates the format block, so the caller has to free its copy.
    return CopyMediaType(pmt, &m_connection);
  }

  void Connect(const CMediaType& mt) { m_connection = mt; }
  void Disconnect() { m_connection = CMediaType(); }

  std::vector<BYTE> AllBytes() const {
    std::vector<BYTE> all;
    for (const Delivery& delivery : m_deliveries) all.insert(all.end(), delivery.bytes.begin(), delivery.bytes.end());
    return all;
  }

  const std::wstring m_name;
  std::vector<Delivery> m_deliveries;
  std::vector<CMediaType> m_offered;
  CMediaType m_connection;
  int m_cConnectionQueries = 0;
  int m_cContinuityErrors = 0;
  int m_cBreakDropped = 0;
};

class RecordingCallback : public CParserCallback {
 public:
  virtual ~RecordingCallback() = default;

  HRESULT CreateOutputPin(LPCWSTR pszName, CSampleSink** ppSink) override {
    // The name is recorded before the failure check, so a refused request appears in m_names but
    // adds no sink.
    m_names.emplace_back(pszName);
    if (m_bFail) return E_OUTOFMEMORY;
    // Each sink has its own heap allocation, so the pointer handed out stays valid when m_sinks
    // grows.
    m_sinks.push_back(std::make_unique<RecordingSink>(pszName));
    *ppSink = m_sinks.back().get();
    return S_OK;
  }

  RecordingSink* Sink(size_t i) const { return i < m_sinks.size() ? m_sinks[i].get() : nullptr; }
  RecordingSink* SinkNamed(const std::wstring& name) const {
    for (const auto& sink : m_sinks) {
      if (sink->m_name == name) return sink.get();
    }
    return nullptr;
  }

  BOOL m_bFail = FALSE;
  std::vector<std::wstring> m_names;
  std::vector<std::unique_ptr<RecordingSink>> m_sinks;
};

// Feeds a stream the way the filter does: each call sees the unconsumed tail of the last
// call followed by the next bytes, in one contiguous buffer. Checks that every delivery
// names a range inside the window of its call. cuts repeats cyclically; 0 means the rest.
struct FeedResult {
  bool bRangesInside = true;
  size_t cbLeft = 0;  // bytes never consumed
};

inline FeedResult FeedInWindows(CStreamParser& parser, RecordingCallback& callback, const std::vector<BYTE>& stream,
                                const std::vector<size_t>& cuts) {
  FeedResult result;
  std::vector<BYTE> window;
  size_t offset = 0;
  size_t cut = 0;
  while (offset < stream.size()) {
    size_t n = cuts.empty() ? 0 : cuts[cut++ % cuts.size()];
    // With cuts {4}, a 10-byte stream arrives as pieces of 4, 4 and 2; with {3, 0}, as 3 and 7.
    if (n == 0 || n > stream.size() - offset) n = stream.size() - offset;
    window.insert(window.end(), stream.begin() + ptrdiff_t(offset), stream.begin() + ptrdiff_t(offset + n));
    offset += n;

    std::vector<size_t> before;
    // Log sizes before the call separate new deliveries from older ones, whose pointers refer to
    // earlier windows.
    for (const auto& sink : callback.m_sinks) before.push_back(sink->m_deliveries.size());
    ULONG cbConsumed = 0;
    parser.Parse(window.data(), ULONG(window.size()), &cbConsumed);
    const BYTE* pBegin = window.data();
    const BYTE* pEnd = pBegin + window.size();
    for (size_t i = 0; i < callback.m_sinks.size(); ++i) {
      const auto& deliveries = callback.m_sinks[i]->m_deliveries;
      // A sink created during this Parse call has no entry in before, so its log is checked from
      // the start.
      for (size_t k = i < before.size() ? before[i] : 0; k < deliveries.size(); ++k) {
        const Delivery& d = deliveries[k];
        if (d.bOwned) continue;
        if (d.cbData < 0 || d.pData < pBegin || d.pData + d.cbData > pEnd) result.bRangesInside = false;
      }
    }
    // Consuming more than was offered counts as a range failure, and the clamp keeps the erase
    // below within the window.
    if (cbConsumed > window.size()) {
      result.bRangesInside = false;
      cbConsumed = ULONG(window.size());
    }
    window.erase(window.begin(), window.begin() + cbConsumed);
  }
  result.cbLeft = window.size();
  return result;
}
