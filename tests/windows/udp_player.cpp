// A player under Wine, as an ordinary DirectShow application opens a udp:// address: it asks
// the graph for the protocol's source filter (AddSourceFilter), and where the graph has none
// it creates the registered class itself and opens the address through IFileSourceFilter.
// Every pin goes to the system's Sample Grabber and Null Renderer, the graph is run straight
// from stopped, and each pin's payloads are written to DIR/<pin name>.es, one line per sample
// to DIR/<pin name>.index ("bytes start stop flags"; flags: 1 stamped, 2 sync point,
// 4 discontinuity), and the type the pin connected with to DIR/<pin name>.type.
//
//   udp_player ADDRESS DIR [decode|raw-aac] [TRANSITIONS SEED]
//
// With decode the "Audio" pin's grabber passes its samples on to the system's MPEG Audio
// Decoder, whose PCM a second grabber writes to DIR/Audio-decoded.pcm, before the Null
// Renderer. With raw-aac the "Audio" pin's grabber takes raw AAC frames only
// (MEDIASUBTYPE_RAW_AAC1), so that the pin connects with the type it offers after ADTS.
//
// Before Load it writes DIR/ready with the port the filter bound, so that a sender can start;
// on stdout it reports what it did. Exits 0 when every pin delivered something.
//
// With TRANSITIONS, the graph instead goes through that many state changes at random (Run,
// Pause, Stop, each held for a random while) with the graph's own clock, and after each Run
// reports how far every pin's first stamped sample lies from the stream time, and how long
// the longest state change took.
#include <control.h>
#include <objbase.h>
#include <qedit.h>
#include <quillcast/quillcast.h>
#include <strmif.h>
#include <uuids.h>
#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const CLSID kSampleGrabber = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const CLSID kNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

int Fail(const char* pszWhat, HRESULT hr);

// The graph's stream time as the player keeps it: the clock's time since the last Run,
// plus what went by in runs before a pause; 0 after a stop.
class CStreamClock {
 public:
  CStreamClock() { InitializeCriticalSection(&m_cs); }
  ~CStreamClock() {
    if (m_pClock) m_pClock->Release();
    DeleteCriticalSection(&m_cs);
  }
  void SetClock(IReferenceClock* pClock) { m_pClock = pClock; }
  REFERENCE_TIME ClockTime() {
    REFERENCE_TIME rt = 0;
    if (m_pClock) m_pClock->GetTime(&rt);
    return rt;
  }
  void Ran() {
    EnterCriticalSection(&m_cs);
    m_rtRunStart = ClockTime();
    m_bRunning = true;
    LeaveCriticalSection(&m_cs);
  }
  void Paused() {
    EnterCriticalSection(&m_cs);
    if (m_bRunning) m_rtBefore += ClockTime() - m_rtRunStart;
    m_bRunning = false;
    LeaveCriticalSection(&m_cs);
  }
  void Stopped() {
    EnterCriticalSection(&m_cs);
    m_rtBefore = 0;
    m_bRunning = false;
    LeaveCriticalSection(&m_cs);
  }
  REFERENCE_TIME StreamTime() {
    EnterCriticalSection(&m_cs);
    const REFERENCE_TIME rt = m_rtBefore + (m_bRunning ? ClockTime() - m_rtRunStart : 0);
    LeaveCriticalSection(&m_cs);
    return rt;
  }

 private:
  CRITICAL_SECTION m_cs;
  IReferenceClock* m_pClock = nullptr;
  bool m_bRunning = false;
  REFERENCE_TIME m_rtRunStart = 0;
  REFERENCE_TIME m_rtBefore = 0;
};

// Appends every sample's bytes to one file and a line about the sample to another.
class CPayloadWriter final : public ISampleGrabberCB {
 public:
  // The bytes go to path, the samples' lines to path's name with .index in place of its
  // extension.
  explicit CPayloadWriter(const std::string& path)
      : m_pFile(std::fopen(path.c_str(), "wb")),
        m_pIndex(std::fopen((path.substr(0, path.rfind('.')) + ".index").c_str(), "w")) {
    InitializeCriticalSection(&m_cs);
  }
  ~CPayloadWriter() {
    if (m_pFile) std::fclose(m_pFile);
    if (m_pIndex) std::fclose(m_pIndex);
    DeleteCriticalSection(&m_cs);
  }
  bool IsOpen() const { return m_pFile != nullptr && m_pIndex != nullptr; }
  LONG Samples() {
    EnterCriticalSection(&m_cs);
    LONG n = m_nSamples;
    LeaveCriticalSection(&m_cs);
    return n;
  }
  LONGLONG Bytes() {
    EnterCriticalSection(&m_cs);
    LONGLONG n = m_nBytes;
    LeaveCriticalSection(&m_cs);
    return n;
  }
  DWORD LastTick() {
    EnterCriticalSection(&m_cs);
    DWORD n = m_dwLast;
    LeaveCriticalSection(&m_cs);
    return n;
  }
  // The next stamped sample is a first one after a Run: its distance from the stream time
  // is kept.
  void AwaitFirst(CStreamClock* pClock) {
    EnterCriticalSection(&m_cs);
    m_pClock = pClock;
    m_bAwaitFirst = true;
    LeaveCriticalSection(&m_cs);
  }
  // Whether the first sample came, and how far from the stream time (100 ns units).
  bool FirstCame(REFERENCE_TIME* prtOffset) {
    EnterCriticalSection(&m_cs);
    const bool bCame = !m_bAwaitFirst;
    *prtOffset = m_rtFirstOffset;
    LeaveCriticalSection(&m_cs);
    return bCame;
  }
  void StopAwaiting() {
    EnterCriticalSection(&m_cs);
    m_bAwaitFirst = false;
    LeaveCriticalSection(&m_cs);
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISampleGrabberCB)) {
      *ppv = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Lives for the whole program.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample* pSample) override {
    BYTE* pData = nullptr;
    if (FAILED(pSample->GetPointer(&pData))) return S_OK;
    const LONG cb = pSample->GetActualDataLength();
    REFERENCE_TIME rtStart = 0, rtStop = 0;
    const bool bTimed = SUCCEEDED(pSample->GetTime(&rtStart, &rtStop));
    EnterCriticalSection(&m_cs);
    if (m_bAwaitFirst && bTimed) {
      m_rtFirstOffset = rtStart - m_pClock->StreamTime();
      m_bAwaitFirst = false;
    }
    if (m_pFile && cb > 0) std::fwrite(pData, 1, size_t(cb), m_pFile);
    if (m_pIndex && cb > 0)
      std::fprintf(m_pIndex, "%ld %lld %lld %u\n", long(cb), static_cast<long long>(rtStart),
                   static_cast<long long>(rtStop),
                   (bTimed ? 1u : 0u) | (pSample->IsSyncPoint() == S_OK ? 2u : 0u) |
                       (pSample->IsDiscontinuity() == S_OK ? 4u : 0u));
    m_nSamples++;
    m_nBytes += cb;
    m_dwLast = GetTickCount();
    LeaveCriticalSection(&m_cs);
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, LONG) override { return S_OK; }

 private:
  FILE* m_pFile;
  FILE* m_pIndex;
  CRITICAL_SECTION m_cs;
  LONG m_nSamples = 0;
  LONGLONG m_nBytes = 0;
  DWORD m_dwLast = 0;
  CStreamClock* m_pClock = nullptr;
  bool m_bAwaitFirst = false;
  REFERENCE_TIME m_rtFirstOffset = 0;
};

// Run, Pause and Stop at random, each held for a random while; after each Run the first
// stamped sample of every pin is looked for. Returns 0 when every call succeeded.
int RandomTransitions(IGraphBuilder* pGraph, IMediaControl* pControl, const std::vector<CPayloadWriter*>& writers,
                      int nTransitions, unsigned seed) {
  CStreamClock clock;
  IMediaFilter* pMediaFilter = nullptr;
  pGraph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&pMediaFilter));
  IFilterGraph* pFilterGraph = nullptr;
  pGraph->QueryInterface(IID_IFilterGraph, reinterpret_cast<void**>(&pFilterGraph));
  if (!pMediaFilter || !pFilterGraph) return Fail("IMediaFilter", E_NOINTERFACE);
  pFilterGraph->SetDefaultSyncSource();
  pFilterGraph->Release();
  IReferenceClock* pClock = nullptr;
  pMediaFilter->GetSyncSource(&pClock);
  pMediaFilter->Release();
  if (!pClock) return Fail("the graph's clock", E_FAIL);
  clock.SetClock(pClock);

  std::srand(seed);
  int nState = 0;  // 0 stopped, 1 paused, 2 running
  int nRuns = 0, nFirst = 0, nMissing = 0;
  REFERENCE_TIME rtWorst = 0;
  DWORD dwLongestCall = 0;
  bool bFailed = false;
  for (int i = 0; i < nTransitions; ++i) {
    const int nNext = (nState + 1 + std::rand() % 2) % 3;
    if (nNext == 2)
      for (CPayloadWriter* pWriter : writers) pWriter->AwaitFirst(&clock);
    const DWORD dwStart = GetTickCount();
    HRESULT hr = nNext == 2 ? pControl->Run() : nNext == 1 ? pControl->Pause() : pControl->Stop();
    const DWORD dwCall = GetTickCount() - dwStart;
    if (dwCall > dwLongestCall) dwLongestCall = dwCall;
    static const char* const kNames[] = {"stop", "pause", "run"};
    std::printf("transition %d: %s 0x%08lX in %lu ms\n", i, kNames[nNext], static_cast<unsigned long>(hr),
                static_cast<unsigned long>(dwCall));
    if (FAILED(hr)) bFailed = true;
    if (nNext == 2) clock.Ran();
    if (nNext == 1) clock.Paused();
    if (nNext == 0) clock.Stopped();
    nState = nNext;
    const DWORD dwHold = 300 + DWORD(std::rand() % 900);
    if (nState == 2) {
      ++nRuns;
      // Every pin's first stamped sample, or 2 s.
      const DWORD dwRun = GetTickCount();
      std::vector<bool> came(writers.size(), false);
      for (;;) {
        bool bAll = true;
        for (size_t k = 0; k < writers.size(); ++k) {
          REFERENCE_TIME rtOffset = 0;
          if (came[k] || !writers[k]->FirstCame(&rtOffset)) {
            bAll = bAll && came[k];
            continue;
          }
          came[k] = true;
          ++nFirst;
          const REFERENCE_TIME rtDistance = rtOffset < 0 ? -rtOffset : rtOffset;
          if (rtDistance > rtWorst) rtWorst = rtDistance;
          std::printf("run %d pin %u: first sample %+lld ms from the stream time\n", nRuns, unsigned(k),
                      static_cast<long long>(rtOffset / 10000));
        }
        if (bAll || GetTickCount() - dwRun > 2000) break;
        Sleep(10);
      }
      for (size_t k = 0; k < writers.size(); ++k) {
        if (came[k]) continue;
        writers[k]->StopAwaiting();
        ++nMissing;
        std::printf("run %d pin %u: no first sample within 2 s\n", nRuns, unsigned(k));
      }
    }
    Sleep(dwHold);
  }
  pControl->Stop();
  std::fflush(stdout);
  std::printf(
      "random: %d transitions, %d runs, first samples %d, missing %d, worst offset %lld ms, longest call %lu ms\n",
      nTransitions, nRuns, nFirst, nMissing, static_cast<long long>(rtWorst / 10000),
      static_cast<unsigned long>(dwLongestCall));
  return bFailed ? 1 : 0;
}

// Each returned pin carries the reference that Next added, and the caller must release it. A
// filter that cannot enumerate gives an empty vector.
std::vector<IPin*> Pins(IBaseFilter* pFilter) {
  std::vector<IPin*> pins;
  IEnumPins* pEnum = nullptr;
  if (FAILED(pFilter->EnumPins(&pEnum))) return pins;
  IPin* pPin = nullptr;
  while (pEnum->Next(1, &pPin, nullptr) == S_OK) pins.push_back(pPin);
  pEnum->Release();
  return pins;
}

std::string PinName(IPin* pPin) {
  PIN_INFO info = {};
  if (FAILED(pPin->QueryPinInfo(&info))) return "pin";
  // QueryPinInfo adds a reference to the owning filter; without this release the filter would
  // outlive the graph.
  if (info.pFilter) info.pFilter->Release();
  std::string name;
  // The name becomes part of a file name, so a space, a control character or anything beyond ASCII
  // turns into an underscore: "Video 1" gives "Video_1".
  for (const WCHAR* p = info.achName; *p; p++) name += (*p > 0x20 && *p < 0x7F) ? char(*p) : '_';
  return name;
}

// Always returns 1, so that main can report and leave in one statement.
int Fail(const char* pszWhat, HRESULT hr) {
  std::printf("failed: %s (0x%08lX)\n", pszWhat, static_cast<unsigned long>(hr));
  return 1;
}

// Runs the graph straight from stopped, as players do, until every pin has been quiet for a
// while after the stream. Returns 0 when every pin delivered something.
int RunUntilQuiet(IMediaControl* pControl, const std::vector<CPayloadWriter*>& writers,
                  const std::vector<std::string>& labels) {
  HRESULT hr = pControl->Run();
  std::printf("Run: 0x%08lX\n", static_cast<unsigned long>(hr));
  if (FAILED(hr)) return Fail("Run", hr);
  OAFilterState state = State_Stopped;
  hr = pControl->GetState(10000, &state);
  std::printf("GetState: 0x%08lX state %ld\n", static_cast<unsigned long>(hr), long(state));
  if (hr != S_OK || state != State_Running) return Fail("the graph did not reach running", hr);
  std::fflush(stdout);

  // Until every pin has been quiet for a while after the stream, with a guard against hangs.
  const DWORD dwStart = GetTickCount();
  for (;;) {
    Sleep(100);
    const DWORD dwNow = GetTickCount();
    bool bQuiet = true;
    for (CPayloadWriter* pWriter : writers)
      if (pWriter->Samples() == 0 || dwNow - pWriter->LastTick() < 3000) bQuiet = false;
    if (bQuiet || dwNow - dwStart > 90000) break;
  }
  pControl->Stop();
  bool bAll = !writers.empty();
  for (size_t i = 0; i < writers.size(); i++) {
    std::printf("%s: %ld samples, %lld bytes\n", labels[i].c_str(), writers[i]->Samples(), writers[i]->Bytes());
    if (writers[i]->Samples() == 0) bAll = false;
  }
  std::printf(bAll ? "every pin delivered\n" : "a pin delivered nothing\n");
  return bAll ? 0 : 1;
}

IBaseFilter* CreateFilter(REFCLSID clsid) {
  IBaseFilter* pFilter = nullptr;
  if (FAILED(
          CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter))))
    return nullptr;
  return pFilter;
}

// A pin's first pin of a direction on the filter, counted; null when it has none.
IPin* FirstPin(IBaseFilter* pFilter, PIN_DIRECTION want) {
  IPin* pFound = nullptr;
  for (IPin* pPin : Pins(pFilter)) {
    PIN_DIRECTION direction = PINDIR_INPUT;
    if (pFound == nullptr && SUCCEEDED(pPin->QueryDirection(&direction)) && direction == want) {
      pFound = pPin;
      continue;
    }
    pPin->Release();
  }
  return pFound;
}

const GUID kRawAac1 = {0x000000FF, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const CLSID kMpegAudioDecoder = {0x4A2286E0, 0x7BEF, 0x11CE, {0x9B, 0xD9, 0x00, 0x00, 0xE2, 0x02, 0x59, 0x9C}};

}  // namespace

int main(int argc, char** argv) {
  int iArg = 3;
  const bool bDecode = argc > iArg && std::string(argv[iArg]) == "decode";
  const bool bRawAac = argc > iArg && std::string(argv[iArg]) == "raw-aac";
  if (bDecode || bRawAac) ++iArg;
  if (argc != iArg && argc != iArg + 2) {
    std::printf("usage: udp_player ADDRESS DIR [decode|raw-aac] [TRANSITIONS SEED]\n");
    return 2;
  }
  const int nTransitions = argc == iArg + 2 ? std::atoi(argv[iArg]) : 0;
  const unsigned seed = argc == iArg + 2 ? unsigned(std::strtoul(argv[iArg + 1], nullptr, 10)) : 0;
  const std::string narrow = argv[1];
  const std::wstring address(narrow.begin(), narrow.end());
  const std::string directory = argv[2];
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return Fail("CoInitializeEx", E_FAIL);

  IGraphBuilder* pGraph = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&pGraph));
  if (FAILED(hr)) return Fail("creating the filter graph", hr);
  IMediaControl* pControl = nullptr;
  pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&pControl));

  // What the graph does with the protocol: a short wait, so that a graph that does find our
  // filter answers with its time-out rather than taking the stream.
  IBaseFilter* pProbe = nullptr;
  hr = pGraph->AddSourceFilter(L"udp://@:4400?wait=0.2", L"probe", &pProbe);
  std::printf("AddSourceFilter: 0x%08lX\n", static_cast<unsigned long>(hr));
  if (pProbe) {
    pGraph->RemoveFilter(pProbe);
    pProbe->Release();
  }

  IBaseFilter* pSource = nullptr;
  hr = CoCreateInstance(CLSID_Quillcast, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void**>(&pSource));
  if (FAILED(hr)) return Fail("creating the registered filter", hr);
  hr = pGraph->AddFilter(pSource, L"Quillcast");
  if (FAILED(hr)) return Fail("adding the filter", hr);
  IVodControl* pVod = nullptr;
  IFileSourceFilter* pFileSource = nullptr;
  pSource->QueryInterface(IID_IVodControl, reinterpret_cast<void**>(&pVod));
  hr = pSource->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pFileSource));
  if (FAILED(hr) || pVod == nullptr) return Fail("IFileSourceFilter", hr);
  WORD wPort = 0;
  pVod->GetPort(&wPort);
  {
    FILE* pReady = std::fopen((directory + "\\ready").c_str(), "wb");
    if (!pReady) return Fail("writing the ready file", E_FAIL);
    std::fprintf(pReady, "%u\n", unsigned(wPort));
    std::fclose(pReady);
  }

  hr = pFileSource->Load(address.c_str(), nullptr);
  if (FAILED(hr)) return Fail("Load", hr);
  LPOLESTR pszLoaded = nullptr;
  AM_MEDIA_TYPE mt = {};
  hr = pFileSource->GetCurFile(&pszLoaded, &mt);
  std::printf("GetCurFile: 0x%08lX %ls stream=%d\n", static_cast<unsigned long>(hr), pszLoaded ? pszLoaded : L"",
              IsEqualGUID(mt.majortype, MEDIATYPE_Stream) ? 1 : 0);
  if (pszLoaded) CoTaskMemFree(pszLoaded);
  pFileSource->Release();

  std::vector<IPin*> pins = Pins(pSource);
  std::vector<CPayloadWriter*> writers;
  std::vector<std::string> labels;  // one per writer
  std::printf("pins: %u\n", unsigned(pins.size()));
  for (size_t i = 0; i < pins.size(); i++) {
    const std::string name = PinName(pins[i]);
    CPayloadWriter* pWriter = new CPayloadWriter(directory + "\\" + name + ".es");
    writers.push_back(pWriter);
    labels.push_back(name);
    IBaseFilter* pGrabber = nullptr;
    IBaseFilter* pRenderer = nullptr;
    if (FAILED(CoCreateInstance(kSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&pGrabber))) ||
        FAILED(CoCreateInstance(kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&pRenderer))))
      return Fail("creating the Sample Grabber and the Null Renderer", E_FAIL);
    pGraph->AddFilter(pGrabber, (L"grabber " + std::to_wstring(i)).c_str());
    pGraph->AddFilter(pRenderer, (L"renderer " + std::to_wstring(i)).c_str());
    ISampleGrabber* pGrab = nullptr;
    pGrabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&pGrab));
    if (!pGrab || !pWriter->IsOpen()) return Fail("setting up the grabber", E_FAIL);
    pGrab->SetCallback(pWriter, 0);
    if (bRawAac && name == "Audio") {
      AM_MEDIA_TYPE raw = {};
      raw.majortype = MEDIATYPE_Audio;
      raw.subtype = kRawAac1;
      hr = pGrab->SetMediaType(&raw);
      if (FAILED(hr)) return Fail("asking the grabber for raw AAC", hr);
    }
    pGrab->Release();
    std::vector<IPin*> grabberPins = Pins(pGrabber);
    std::vector<IPin*> rendererPins = Pins(pRenderer);
    if (grabberPins.size() != 2 || rendererPins.empty()) return Fail("the grabber's pins", E_FAIL);
    hr = pGraph->ConnectDirect(pins[i], grabberPins[0], nullptr);
    if (FAILED(hr)) return Fail("connecting a pin to the grabber", hr);
    IPin* pToRenderer = grabberPins[1];
    pToRenderer->AddRef();
    if (bDecode && name == "Audio") {
      // The grabber's output through the system's decoder into a second grabber.
      IBaseFilter* pDecoder = CreateFilter(kMpegAudioDecoder);
      IBaseFilter* pPcmGrabber = CreateFilter(kSampleGrabber);
      if (!pDecoder || !pPcmGrabber) return Fail("creating the MPEG Audio Decoder and its grabber", E_FAIL);
      pGraph->AddFilter(pDecoder, L"MPEG audio decoder");
      pGraph->AddFilter(pPcmGrabber, L"PCM grabber");
      CPayloadWriter* pPcm = new CPayloadWriter(directory + "\\Audio-decoded.pcm");
      writers.push_back(pPcm);
      labels.push_back("Audio decoded");
      ISampleGrabber* pPcmGrab = nullptr;
      pPcmGrabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&pPcmGrab));
      if (!pPcmGrab || !pPcm->IsOpen()) return Fail("setting up the PCM grabber", E_FAIL);
      pPcmGrab->SetCallback(pPcm, 0);
      IPin* pDecoderIn = FirstPin(pDecoder, PINDIR_INPUT);
      IPin* pDecoderOut = FirstPin(pDecoder, PINDIR_OUTPUT);
      IPin* pPcmIn = FirstPin(pPcmGrabber, PINDIR_INPUT);
      IPin* pPcmOut = FirstPin(pPcmGrabber, PINDIR_OUTPUT);
      if (!pDecoderIn || !pDecoderOut || !pPcmIn || !pPcmOut) return Fail("the decoder's pins", E_FAIL);
      hr = pGraph->ConnectDirect(pToRenderer, pDecoderIn, nullptr);
      if (FAILED(hr)) return Fail("connecting the grabber to the MPEG Audio Decoder", hr);
      hr = pGraph->ConnectDirect(pDecoderOut, pPcmIn, nullptr);
      if (FAILED(hr)) return Fail("connecting the decoder to the PCM grabber", hr);
      AM_MEDIA_TYPE pcm = {};
      if (SUCCEEDED(pPcmGrab->GetConnectedMediaType(&pcm)) && pcm.pbFormat && pcm.cbFormat >= sizeof(WAVEFORMATEX)) {
        const WAVEFORMATEX* pWave = reinterpret_cast<const WAVEFORMATEX*>(pcm.pbFormat);
        std::printf("decoded Audio: tag %u, %u channel(s), %lu Hz, %u bits\n", unsigned(pWave->wFormatTag),
                    unsigned(pWave->nChannels), static_cast<unsigned long>(pWave->nSamplesPerSec),
                    unsigned(pWave->wBitsPerSample));
      }
      if (pcm.pbFormat) CoTaskMemFree(pcm.pbFormat);
      if (pcm.pUnk) pcm.pUnk->Release();
      pPcmGrab->Release();
      pToRenderer->Release();
      pToRenderer = pPcmOut;
      pDecoderIn->Release();
      pDecoderOut->Release();
      pPcmIn->Release();
      pDecoder->Release();
      pPcmGrabber->Release();
    }
    hr = pGraph->ConnectDirect(pToRenderer, rendererPins[0], nullptr);
    pToRenderer->Release();
    if (FAILED(hr)) return Fail("connecting the grabber to the renderer", hr);
    for (IPin* p : grabberPins) p->Release();
    for (IPin* p : rendererPins) p->Release();
    pGrabber->Release();
    pRenderer->Release();
    std::printf("pin %s connected\n", name.c_str());
    // The type the pin and the grabber agreed: subtype, format type, then the format block.
    AM_MEDIA_TYPE connected = {};
    if (SUCCEEDED(pins[i]->ConnectionMediaType(&connected))) {
      FILE* pType = std::fopen((directory + "\\" + name + ".type").c_str(), "wb");
      if (pType) {
        const GUID* guids[] = {&connected.majortype, &connected.subtype, &connected.formattype};
        for (const GUID* g : guids) std::fwrite(g, sizeof(GUID), 1, pType);
        if (connected.cbFormat > 0) std::fwrite(connected.pbFormat, 1, connected.cbFormat, pType);
        std::fclose(pType);
      }
      if (connected.cbFormat > 0) CoTaskMemFree(connected.pbFormat);
      if (connected.pUnk) connected.pUnk->Release();
    }
  }

  const int nResult = nTransitions > 0 ? RandomTransitions(pGraph, pControl, writers, nTransitions, seed)
                                       : RunUntilQuiet(pControl, writers, labels);
  for (IPin* p : pins) p->Release();
  pVod->Release();
  pControl->Release();
  pGraph->Release();
  pSource->Release();
  for (CPayloadWriter* pWriter : writers) delete pWriter;
  CoUninitialize();
  return nResult;
}
