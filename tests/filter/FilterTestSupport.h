// Doubles and helpers for the filter's tests: a parser double whose Parse answers follow
// a script, a filter that makes that parser, a counting application callback, and a
// reader for the lines a test appends to the main log.
#pragma once
#include <baseclasses/streams.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/SampleSink.h"
#include "delivery/SequentialAllocator.h"
#include "filter/ParserCallback.h"
#include "filter/StreamFilter.h"
#include "parser/StreamParserBase.h"
#include "receiver/StreamReceiver.h"

namespace filter_test {

// One call of Parse as the parser saw it.
struct ParseCall {
  const BYTE* pData;
  ULONG cbData;
  std::vector<BYTE> bytes;  // a copy of the window
};

// What a Parse call answers: the result and the bytes consumed.
struct ParseAnswer {
  HRESULT hr;
  ULONG cbConsumed;
};

// Everything the parser double saw, and how it behaves. Lives in the test, so that it
// outlives the parsers the filter destroys.
struct ParserScript {
  // Pins the parser creates in Init, in this order.
  std::vector<std::wstring> pinNames;
  HRESULT initResult = S_OK;
  BOOL failCreate = FALSE;  // CreateParser answers none
  BOOL keepWindowCopies = TRUE;
  // Decides each Parse answer; by default everything is consumed.
  std::function<ParseAnswer(const ParseCall&, size_t nCall)> parse;

  // Records.
  int created = 0;
  int destroyed = 0;
  int initCalls = 0;
  const BYTE* initData = nullptr;
  ULONG initLength = 0;
  std::vector<BYTE> initBytes;  // sizeof(WAVEFORMATEX) bytes when the length is 0 or 99
  CStreamFilter* filterSet = nullptr;
  std::vector<HRESULT> pinResults;
  std::vector<CSampleSink*> sinks;
  std::vector<ParseCall> parseCalls;
  int resetTimeBase = 0;
  int resetWithWorker = 0;  // time-base resets made while the receiver's worker still ran
  int refreshDeliveryModes = 0;
  LONG reservedValue = -1;
};

class CFakeParser : public CStreamParserBase {
 public:
  CFakeParser(CParserCallback* pCallback, ParserScript* pScript) : CStreamParserBase(pCallback), m_pScript(pScript) {
    ++m_pScript->created;
  }
  ~CFakeParser() override { ++m_pScript->destroyed; }

  HRESULT Init(const BYTE* pData, ULONG cbData) override {
    ++m_pScript->initCalls;
    m_pScript->initData = pData;
    m_pScript->initLength = cbData;
    m_pScript->initBytes.clear();
    if (pData) {
      ULONG cbCopy = (cbData == 0 || cbData == 99) ? sizeof(WAVEFORMATEX) : cbData;
      m_pScript->initBytes.assign(pData, pData + cbCopy);
    }
    for (const std::wstring& name : m_pScript->pinNames) {
      CSampleSink* pSink = nullptr;
      HRESULT hr = m_pCallback->CreateOutputPin(name.c_str(), &pSink);
      m_pScript->pinResults.push_back(hr);
      m_pScript->sinks.push_back(pSink);
      if (SUCCEEDED(hr) && pSink) {
        CMediaType mt(&MEDIATYPE_Video);
        mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
        mt.SetFormatType(&FORMAT_None);
        pSink->AddMediaType(&mt);
      }
    }
    return m_pScript->initResult;
  }
  void SetReservedValue(LONG lValue) override { m_pScript->reservedValue = lValue; }
  void SetFilter(CStreamFilter* pFilter) override {
    m_pFilter = pFilter;
    m_pScript->filterSet = pFilter;
  }
  void ResetTimeBase() override {
    ++m_pScript->resetTimeBase;
    CStreamReceiver* pReceiver = m_pFilter ? m_pFilter->GetReceiver() : nullptr;
    if (pReceiver && pReceiver->ThreadExists()) ++m_pScript->resetWithWorker;
  }
  void AdjustTimeBase(LONG) override {}
  void RefreshDeliveryModes() override { ++m_pScript->refreshDeliveryModes; }
  HRESULT Parse(const BYTE* pData, ULONG cbData, ULONG* pcbConsumed) override {
    ParseCall call{pData, cbData, {}};
    if (m_pScript->keepWindowCopies && pData) call.bytes.assign(pData, pData + cbData);
    ParseAnswer answer{S_OK, cbData};
    if (m_pScript->parse) answer = m_pScript->parse(call, m_pScript->parseCalls.size());
    m_pScript->parseCalls.push_back(std::move(call));
    *pcbConsumed = answer.cbConsumed;
    return answer.hr;
  }

 private:
  ParserScript* m_pScript;
};

// A filter whose parsers are doubles following the script.
class CTestFilter : public CStreamFilter {
 public:
  CTestFilter(ParserScript* pScript, HRESULT* phr) : CStreamFilter(nullptr, phr), m_pScript(pScript) {}
  CStreamParserBase* CreateParser(CParserCallback* pCallback) override {
    if (m_pScript->failCreate) return nullptr;
    return new CFakeParser(pCallback, m_pScript);
  }

 private:
  ParserScript* m_pScript;
};

// Holds one reference on a test filter for the scope.
class FilterHolder {
 public:
  explicit FilterHolder(ParserScript* pScript) {
    HRESULT hr = S_OK;
    m_pFilter = new CTestFilter(pScript, &hr);
    m_hr = hr;
    m_pFilter->NonDelegatingAddRef();
  }
  ~FilterHolder() { m_pFilter->NonDelegatingRelease(); }
  FilterHolder(const FilterHolder&) = delete;
  FilterHolder& operator=(const FilterHolder&) = delete;

  CTestFilter* operator->() const { return m_pFilter; }
  CTestFilter* get() const { return m_pFilter; }
  HRESULT ConstructionResult() const { return m_hr; }

 private:
  CTestFilter* m_pFilter;
  HRESULT m_hr;
};

// Counts the filter's flow-control calls.
struct CountingCallback : IVodCallback {
  int tempPause = 0;
  int continues = 0;
  std::vector<std::vector<LONG>> requests;
  HRESULT STDMETHODCALLTYPE Vod_TempPause() override {
    ++tempPause;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Vod_Continue() override {
    ++continues;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Vod_RequestData(BYTE b1, BYTE b2, BYTE b3, LONG cbBytes) override {
    requests.push_back({b1, b2, b3, cbBytes});
    return S_OK;
  }
};

inline std::string MainLogPath() {
#ifdef _WIN32
  // The system's logs have a fixed place on Windows.
  return "c:\\quillcast.ini";
#else
  const char* dir = std::getenv("QUILLCAST_LOG_DIR");
  return std::string(dir && *dir ? dir : ".") + "/quillcast.ini";
#endif
}

// The lines appended to the main log since construction.
class LogTail {
 public:
  LogTail() : m_offset(FileSize()) {}
  std::vector<std::string> Lines() const {
    std::ifstream in(MainLogPath(), std::ios::binary);
    std::vector<std::string> lines;
    if (!in) return lines;
    in.seekg(static_cast<std::streamoff>(m_offset));
    std::string line;
    while (std::getline(in, line)) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  // Only the lines that start with one of the prefixes.
  std::vector<std::string> Lines(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> kept;
    for (const std::string& line : Lines())
      for (const std::string& prefix : prefixes)
        if (line.compare(0, prefix.size(), prefix) == 0) {
          kept.push_back(line);
          break;
        }
    return kept;
  }

 private:
  static size_t FileSize() {
    std::ifstream in(MainLogPath(), std::ios::binary | std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
  }
  size_t m_offset;
};

// Takes the next chunk the way the receiver does, fills it from a byte pattern and hands
// it to the filter's data entry, then drops the receiver's own reference.
inline HRESULT FeedChunk(CStreamFilter* pFilter, BYTE seed, BYTE** ppChunk = nullptr) {
  IMediaSample* pChunk = nullptr;
  HRESULT hr = pFilter->GetChunkAllocator()->GetBuffer(&pChunk, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* pBuffer = nullptr;
  pChunk->GetPointer(&pBuffer);
  LONG cb = pChunk->GetSize();
  for (LONG i = 0; i < cb; ++i) pBuffer[i] = static_cast<BYTE>(seed + i * 7);
  if (ppChunk) *ppChunk = pBuffer;
  hr = pFilter->ReceiveChunk(pChunk);
  pChunk->Release();
  return hr;
}

// Guards a test that takes chunks against a hang: if the scope has not ended by the
// deadline, the pool is decommitted, which wakes a waiting GetBuffer with a failure.
class HangGuard {
 public:
  HangGuard(CStreamFilter* pFilter, std::chrono::seconds deadline)
      : m_thread([this, pFilter, deadline] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (!m_changed.wait_for(lock, deadline, [this] { return m_bDone; })) {
            m_bFired = true;
            pFilter->GetChunkAllocator()->Decommit();
          }
        }) {}
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bDone = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  bool Fired() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bFired;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_bDone = false;
  bool m_bFired = false;
  std::thread m_thread;
};

inline LONG FreeChunks(CStreamFilter* pFilter) {
  LONG lFree = -1;
  pFilter->GetChunkAllocator()->GetFreeCount(&lFree);
  return lFree;
}

// Waits until lFree chunks are free: chunks come back on the threads that release the last
// sample on them (an output queue's, a sink's), a moment after the hand-off. The deadline
// only guards against a hang; the result is the count last seen.
inline LONG WaitForFreeChunks(CStreamFilter* pFilter, LONG lFree) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  LONG lSeen = FreeChunks(pFilter);
  while (lSeen != lFree && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lSeen = FreeChunks(pFilter);
  }
  return lSeen;
}

}  // namespace filter_test
