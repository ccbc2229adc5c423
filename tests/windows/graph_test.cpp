// The filter in the system's own filter graph manager: joining and leaving the graph, the
// graph's clock and state changes, and an output pin connected to a renderer that none of
// us wrote. The library is loaded through its class factory, without registration.
#include <winsock2.h>
#include <control.h>
#include <gtest/gtest.h>
#include <quillcast/quillcast.h>
#include <vfwmsgs.h>

#include <string>

#include "WindowsTestSupport.h"

using namespace windows_test;

namespace {

// The system's null renderer: it accepts any media type.
const CLSID kNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
// Vod_Init without data and with this length selects the live audio mode and its one pin.
const ULONG kLiveAudioLength = 99;

// Both interfaces belong to one object when their IUnknown is the same.
bool SameObject(IUnknown* pA, IUnknown* pB) {
  // Two null pointers count as the same and one null does not, so a caller that needs a real
  // object has to check for null separately, as the clock test does.
  if (pA == nullptr || pB == nullptr) return pA == pB;
  IUnknown* pUnknownA = nullptr;
  IUnknown* pUnknownB = nullptr;
  // COM promises one fixed pointer per object for IUnknown alone. Other interfaces of the same
  // object may sit at different addresses, so comparing pA with pB directly could call one object
  // two.
  pA->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnknownA));
  pB->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnknownB));
  // A query that fails leaves its pointer null, and the null check keeps two failed queries from
  // passing as a match.
  const bool bSame = pUnknownA != nullptr && pUnknownA == pUnknownB;
  if (pUnknownA) pUnknownA->Release();
  if (pUnknownB) pUnknownB->Release();
  return bSame;
}

// Every pin in the result carries a reference that the caller gives back through ReleaseAll. A
// failed EnumPins also yields an empty vector, so emptiness alone does not tell "no pins" from "no
// enumerator".
std::vector<IPin*> Pins(IBaseFilter* pFilter) {
  std::vector<IPin*> pins;
  IEnumPins* pEnum = nullptr;
  if (FAILED(pFilter->EnumPins(&pEnum))) return pins;
  IPin* pPin = nullptr;
  while (pEnum->Next(1, &pPin, nullptr) == S_OK) pins.push_back(pPin);
  pEnum->Release();
  return pins;
}

// Clearing the vector after the releases lets the caller fill it again and makes a second call
// harmless.
void ReleaseAll(std::vector<IPin*>* pPins) {
  for (IPin* pPin : *pPins) pPin->Release();
  pPins->clear();
}

// Sends datagrams of the live audio mode (an 8-byte header, then 2048 bytes of codes) to the
// filter over loopback.
class LoopbackSender {
 public:
  // The constructor reports no failure itself: callers ask IsOpen before sending. Winsock has to
  // be started before socket() can succeed, hence the order of the first two calls.
  explicit LoopbackSender(WORD wPort) : m_Socket(INVALID_SOCKET) {
    WSADATA data;
    m_bStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    m_Socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    m_Address.sin_family = AF_INET;
    m_Address.sin_port = htons(wPort);
    m_Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The product is cut to one byte, so index 7 gives 259, which is stored as 3. The 8 header
    // bytes come from the same pattern as the codes.
    for (size_t i = 0; i < sizeof(m_Datagram); i++) m_Datagram[i] = char(i * 37);
  }
  ~LoopbackSender() {
    // The socket is closed while Winsock is still up, and WSACleanup runs just when the matching
    // WSAStartup succeeded, since the two calls are counted in pairs.
    if (m_Socket != INVALID_SOCKET) closesocket(m_Socket);
    if (m_bStarted) WSACleanup();
  }
  bool IsOpen() const { return m_bStarted && m_Socket != INVALID_SOCKET; }
  // True means that the stack took all 2056 bytes as one datagram. UDP does not tell whether
  // anybody received it, so the caller has to repeat the send and watch for an effect.
  bool SendLiveAudioDatagram() {
    return sendto(m_Socket, m_Datagram, sizeof(m_Datagram), 0, reinterpret_cast<const sockaddr*>(&m_Address),
                  sizeof(m_Address)) == int(sizeof(m_Datagram));
  }

 private:
  bool m_bStarted;
  SOCKET m_Socket;
  sockaddr_in m_Address = {};
  char m_Datagram[8 + 2048];
};

// Each test gets a fresh filter that has not yet joined the equally fresh graph. A test must
// release every reference it takes, because TearDown checks the final counts.
class GraphTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, yet GoogleTest still calls TearDown. That is why
  // the members start as null and TearDown checks each of them.
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(m_com.Result()));
    m_hLibrary = LoadLibraryW(LibraryPath().c_str());
    ASSERT_NE(nullptr, m_hLibrary) << "cannot load the library";
    typedef HRESULT(STDAPICALLTYPE * GetClassObjectFunction)(REFCLSID, REFIID, void**);
    GetClassObjectFunction pGetClassObject = reinterpret_cast<GetClassObjectFunction>(
        reinterpret_cast<void*>(GetProcAddress(m_hLibrary, "DllGetClassObject")));
    ASSERT_NE(nullptr, pGetClassObject);
    IClassFactory* pFactory = nullptr;
    ASSERT_EQ(S_OK, pGetClassObject(CLSID_Quillcast, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)));
    ASSERT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&m_pFilter)));
    // The filter lives on without its factory, and a factory kept here would never be released, as
    // no member holds it.
    pFactory->Release();
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void**>(&m_pGraph)));
    // This query adds a reference to the graph manager, so m_pControl has to go first for the
    // graph's own Release to reach zero.
    ASSERT_EQ(S_OK, m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_pControl)));
  }

  // The order matters: control interface, graph, filter, then the library. The graph holds
  // references on filters still added to it, and the filter's code must stay loaded until its last
  // Release has returned.
  void TearDown() override {
    if (m_pControl) m_pControl->Release();
    // The graph lets go of every filter it holds when it goes.
    if (m_pGraph) {
      // Release returns the references that remain. One forgotten pointer, such as the pGraph of a
      // FILTER_INFO, would make this 1.
      EXPECT_EQ(0u, m_pGraph->Release());
    }
    if (m_pFilter) {
      EXPECT_EQ(0u, m_pFilter->Release()) << "a reference on the filter was not given back";
    }
    if (m_hLibrary) {
      typedef HRESULT(STDAPICALLTYPE * CanUnloadFunction)();
      CanUnloadFunction pCanUnload = reinterpret_cast<CanUnloadFunction>(
          reinterpret_cast<void*>(GetProcAddress(m_hLibrary, "DllCanUnloadNow")));
      ASSERT_NE(nullptr, pCanUnload);
      // The question has to come before FreeLibrary, because the function asked lies in the
      // library itself.
      EXPECT_EQ(S_OK, pCanUnload()) << "objects of the library are still alive";
      FreeLibrary(m_hLibrary);
    }
  }

  // A timeout of 0 means that the call does not wait. A filter still in transition answers with
  // another success code than S_OK, which fails the expectation.
  FILTER_STATE FilterState() {
    FILTER_STATE state = State_Stopped;
    EXPECT_EQ(S_OK, m_pFilter->GetState(0, &state));
    return state;
  }

  ComScope m_com;
  HMODULE m_hLibrary = nullptr;
  IBaseFilter* m_pFilter = nullptr;
  IGraphBuilder* m_pGraph = nullptr;
  IMediaControl* m_pControl = nullptr;
};

// The exports as a Windows host calls them: the factory serves our one class only, and the
// library may not be unloaded while one of its objects lives.
TEST_F(GraphTest, TheExportsServeOnlyTheFiltersClass) {
  typedef HRESULT(STDAPICALLTYPE * GetClassObjectFunction)(REFCLSID, REFIID, void**);
  typedef HRESULT(STDAPICALLTYPE * CanUnloadFunction)();
  GetClassObjectFunction pGetClassObject = reinterpret_cast<GetClassObjectFunction>(
      reinterpret_cast<void*>(GetProcAddress(m_hLibrary, "DllGetClassObject")));
  CanUnloadFunction pCanUnload =
      reinterpret_cast<CanUnloadFunction>(reinterpret_cast<void*>(GetProcAddress(m_hLibrary, "DllCanUnloadNow")));
  ASSERT_NE(nullptr, pGetClassObject);
  ASSERT_NE(nullptr, pCanUnload);

  struct Case {
    const char* pszName;
    REFCLSID clsid;
    HRESULT expected;
  };
  // The second identifier is a real class, but one served elsewhere; the third names an interface
  // and no class at all.
  const Case cases[] = {
      {"the filter", CLSID_Quillcast, S_OK},
      {"the graph manager", CLSID_FilterGraph, CLASS_E_CLASSNOTAVAILABLE},
      {"a control interface identifier", IID_IVodControl, CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The pointer starts as a non-null dummy, so the null expected on refusal must have been
    // written by the call.
    IClassFactory* pFactory = reinterpret_cast<IClassFactory*>(1);
    EXPECT_EQ(c.expected, pGetClassObject(c.clsid, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)));
    if (c.expected == S_OK) {
      ASSERT_NE(nullptr, pFactory);
      pFactory->Release();
    } else {
      EXPECT_EQ(nullptr, pFactory);
    }
  }
  // The fixture's filter is alive.
  EXPECT_EQ(S_FALSE, pCanUnload());
}

TEST_F(GraphTest, JoinsTheGraphUnderItsNameAndLeavesIt) {
  ASSERT_EQ(S_OK, m_pGraph->AddFilter(m_pFilter, L"Quillcast source"));

  FILTER_INFO info = {};
  ASSERT_EQ(S_OK, m_pFilter->QueryFilterInfo(&info));
  EXPECT_STREQ(L"Quillcast source", info.achName);
  EXPECT_TRUE(SameObject(info.pGraph, m_pGraph));
  // QueryFilterInfo adds a reference to the graph it returns, and keeping it would spoil the count
  // in TearDown.
  if (info.pGraph) info.pGraph->Release();

  IBaseFilter* pFound = nullptr;
  ASSERT_EQ(S_OK, m_pGraph->FindFilterByName(L"Quillcast source", &pFound));
  EXPECT_TRUE(SameObject(pFound, m_pFilter));
  pFound->Release();

  ASSERT_EQ(S_OK, m_pGraph->RemoveFilter(m_pFilter));
  // The first query's graph pointer has been released, so the structure is cleared before it is
  // used again.
  info = FILTER_INFO();
  ASSERT_EQ(S_OK, m_pFilter->QueryFilterInfo(&info));
  EXPECT_EQ(nullptr, info.pGraph);
}

TEST_F(GraphTest, FollowsTheGraphsStatesAndTakesItsClock) {
  ASSERT_EQ(S_OK, m_pGraph->AddFilter(m_pFilter, L"Quillcast"));
  enum Action { kPause, kRun, kStop };
  struct Case {
    const char* pszName;
    Action action;
    FILTER_STATE expected;
  };
  // The order is part of the test: each case starts in the state the previous one left, from
  // stopped through paused, running, paused, stopped and running back to stopped.
  const Case cases[] = {
      {"pause from stopped", kPause, State_Paused}, {"run from paused", kRun, State_Running},
      {"pause from running", kPause, State_Paused}, {"stop from paused", kStop, State_Stopped},
      {"run from stopped", kRun, State_Running},    {"stop from running", kStop, State_Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    HRESULT hr = c.action == kPause ? m_pControl->Pause() : c.action == kRun ? m_pControl->Run() : m_pControl->Stop();
    // Pause and Run may return S_FALSE while the change is still under way, so any success code
    // passes here and GetState then waits up to 10 seconds for completion.
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    OAFilterState graphState = 0;
    ASSERT_EQ(S_OK, m_pControl->GetState(10000, &graphState));
    EXPECT_EQ(LONG(c.expected), LONG(graphState));
    EXPECT_EQ(c.expected, FilterState());

    if (c.expected == State_Running) {
      // The filter runs on the clock the graph chose and handed to every filter.
      IMediaFilter* pGraphFilter = nullptr;
      ASSERT_EQ(S_OK, m_pGraph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&pGraphFilter)));
      IReferenceClock* pGraphClock = nullptr;
      IReferenceClock* pFilterClock = nullptr;
      EXPECT_EQ(S_OK, pGraphFilter->GetSyncSource(&pGraphClock));
      EXPECT_EQ(S_OK, m_pFilter->GetSyncSource(&pFilterClock));
      // SameObject accepts two nulls, so without this line a graph and a filter that both lack a
      // clock would pass.
      EXPECT_NE(nullptr, pFilterClock);
      EXPECT_TRUE(SameObject(pGraphClock, pFilterClock));
      if (pGraphClock) pGraphClock->Release();
      if (pFilterClock) pFilterClock->Release();
      pGraphFilter->Release();
    }
  }
}

TEST_F(GraphTest, AnOutputPinConnectsToTheSystemsNullRendererAndRuns) {
  IVodControl* pVod = nullptr;
  ASSERT_EQ(S_OK, m_pFilter->QueryInterface(IID_IVodControl, reinterpret_cast<void**>(&pVod)));
  ASSERT_EQ(S_OK, m_pGraph->AddFilter(m_pFilter, L"Quillcast"));
  std::vector<IPin*> pins = Pins(m_pFilter);
  EXPECT_TRUE(pins.empty()) << "no pin before the stream is known";
  ReleaseAll(&pins);
  // This call brings the pin into being, so the check for an empty pin list has to stand before
  // it.
  ASSERT_EQ(S_OK, pVod->Vod_Init(nullptr, kLiveAudioLength));

  pins = Pins(m_pFilter);
  ASSERT_EQ(1u, pins.size());
  IPin* pOut = pins[0];
  // It starts as the opposite of the expected answer, so a call that writes nothing is noticed.
  PIN_DIRECTION direction = PINDIR_INPUT;
  EXPECT_EQ(S_OK, pOut->QueryDirection(&direction));
  EXPECT_EQ(PINDIR_OUTPUT, direction);
  PIN_INFO pinInfo = {};
  ASSERT_EQ(S_OK, pOut->QueryPinInfo(&pinInfo));
  EXPECT_STREQ(L"LiveAudio", pinInfo.achName);
  EXPECT_TRUE(SameObject(pinInfo.pFilter, m_pFilter));
  if (pinInfo.pFilter) pinInfo.pFilter->Release();
  void* pSeeking = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_NOINTERFACE, pOut->QueryInterface(IID_IMediaSeeking, &pSeeking));
  EXPECT_EQ(nullptr, pSeeking);

  IBaseFilter* pRenderer = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(&pRenderer)));
  // Both filters have to be in the graph before their pins can be connected. The graph takes its
  // own reference on the renderer, separate from pRenderer.
  ASSERT_EQ(S_OK, m_pGraph->AddFilter(pRenderer, L"renderer"));
  std::vector<IPin*> rendererPins = Pins(pRenderer);
  ASSERT_EQ(1u, rendererPins.size());
  IPin* pIn = rendererPins[0];

  // ConnectDirect puts no other filter in between, and the null type leaves the two pins to agree
  // on one themselves.
  ASSERT_EQ(S_OK, m_pGraph->ConnectDirect(pOut, pIn, nullptr));
  IPin* pConnected = nullptr;
  ASSERT_EQ(S_OK, pOut->ConnectedTo(&pConnected));
  EXPECT_TRUE(SameObject(pConnected, pIn));
  pConnected->Release();
  AM_MEDIA_TYPE mt = {};
  ASSERT_EQ(S_OK, pOut->ConnectionMediaType(&mt));
  EXPECT_TRUE(IsEqualGUID(MEDIATYPE_Audio, mt.majortype));
  EXPECT_TRUE(IsEqualGUID(FORMAT_WaveFormatEx, mt.formattype));
  // The format block was allocated for the caller and has to be freed with the COM task allocator.
  if (mt.pbFormat) CoTaskMemFree(mt.pbFormat);

  // The renderer works on the pin's own allocator.
  IMemInputPin* pMemInput = nullptr;
  ASSERT_EQ(S_OK, pIn->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&pMemInput)));
  IMemAllocator* pAllocator = nullptr;
  ASSERT_EQ(S_OK, pMemInput->GetAllocator(&pAllocator));
  ALLOCATOR_PROPERTIES properties = {};
  EXPECT_EQ(S_OK, pAllocator->GetProperties(&properties));
  // 100 buffers of 65536 bytes come to 6553600 bytes.
  EXPECT_EQ(100, properties.cBuffers);
  EXPECT_EQ(65536, properties.cbBuffer);
  pAllocator->Release();
  pMemInput->Release();

  HRESULT hr = m_pControl->Run();
  ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
  // The graph runs its filters once the renderer holds a first sample: send live audio
  // datagrams to the filter's port until the change is complete.
  WORD wPort = 0;
  pVod->GetPort(&wPort);
  ASSERT_NE(0, wPort);
  OAFilterState graphState = 0;
  // Starting from a failure code lets the loop begin and makes the assertion after it fail unless
  // GetState really returned S_OK.
  hr = E_FAIL;
  {
    LoopbackSender sender(wPort);
    ASSERT_TRUE(sender.IsOpen());
    // Each round waits up to 20 ms, so 500 rounds give the renderer about 10 seconds. An
    // unfinished change is reported by a success code too, so the loop compares with S_OK and does
    // not use SUCCEEDED.
    for (int i = 0; i < 500 && hr != S_OK; i++) {
      ASSERT_TRUE(sender.SendLiveAudioDatagram());
      hr = m_pControl->GetState(20, &graphState);
    }
  }
  ASSERT_EQ(S_OK, hr) << "the renderer never received a sample";
  EXPECT_EQ(LONG(State_Running), LONG(graphState));
  EXPECT_EQ(State_Running, FilterState());
  ASSERT_EQ(S_OK, m_pControl->Stop());
  EXPECT_EQ(State_Stopped, FilterState());

  // Teardown drops the filter's pins and their connections.
  EXPECT_EQ(S_OK, pVod->Vod_Close());
  pConnected = reinterpret_cast<IPin*>(1);
  EXPECT_EQ(VFW_E_NOT_CONNECTED, pIn->ConnectedTo(&pConnected));
  ReleaseAll(&rendererPins);
  // The vector still holds a reference on the closed pin, which has to go before TearDown counts.
  ReleaseAll(&pins);
  pVod->Release();
  pRenderer->Release();
}

}  // namespace
