#include "Host.h"

#include <cstdlib>
#include <cstring>

#include "Outputs.h"
#include "SinkFilter.h"

#ifdef _WIN32
#include <uuids.h>
#else
#include <comhost/comhost.h>
#include <comhost/registry.h>
#include <graph/FilterGraph.h>
#include <unistd.h>
#endif

namespace {

// The cast to ULONG comes first because long may have 64 bits: a negative HRESULT widened directly
// would be sign-extended and print 16 digits. E_FAIL thus prints as 0x80004005, ten characters
// that fit the buffer with its terminator.
std::string HresultText(HRESULT hr) {
  char szText[16];
  std::snprintf(szText, sizeof(szText), "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(hr)));
  return szText;
}

// Spaces stay, but path separators and characters outside printable ASCII become underscores, so
// "A/V" gives "A_V". A failed query or an empty name gives "pin".
std::string PinName(IPin* pPin) {
  PIN_INFO info;
  std::memset(&info, 0, sizeof(info));
  if (FAILED(pPin->QueryPinInfo(&info))) return "pin";
  // QueryPinInfo added this reference to the filter; keeping it would leak the filter.
  if (info.pFilter != nullptr) info.pFilter->Release();
  std::string name;
  for (const WCHAR* p = info.achName; *p != 0 && p < info.achName + MAX_PIN_NAME; p++)
    name += (*p >= 0x20 && *p < 0x7F && *p != '/' && *p != '\\') ? char(*p) : '_';
  return name.empty() ? "pin" : name;
}

// The pin's offered types in order, each to be freed with DeleteMediaType.
std::vector<AM_MEDIA_TYPE*> OfferedTypes(IPin* pPin) {
  std::vector<AM_MEDIA_TYPE*> types;
  IEnumMediaTypes* pEnum = nullptr;
  // An empty list is a valid result: ConnectPins then passes a null type and leaves the choice to
  // the two pins.
  if (FAILED(pPin->EnumMediaTypes(&pEnum)) || pEnum == nullptr) return types;
  AM_MEDIA_TYPE* pmt = nullptr;
  ULONG nFetched = 0;
  while (pEnum->Next(1, &pmt, &nFetched) == S_OK && nFetched == 1) types.push_back(pmt);
  pEnum->Release();
  return types;
}

#ifndef _WIN32
// Tests for read access, so a file that this user cannot read counts as missing.
bool FileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::string ExecutableDirectory() {
  char szPath[4096];
  // readlink does not terminate its result, so one byte is held back for the zero written below.
  // For /opt/q/bin/tool the function returns /opt/q/bin, and "." when the link cannot be read.
  ssize_t n = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
  if (n <= 0) return ".";
  szPath[n] = '\0';
  std::string path(szPath);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The library: $QUILLCAST_MODULE, else the installed one beside bin/, else the build tree's.
std::string ModulePath() {
  const char* pszModule = std::getenv("QUILLCAST_MODULE");
  // A variable that is set but empty counts as unset. A path given this way is returned unchecked;
  // Load tests that the file exists.
  if (pszModule != nullptr && pszModule[0] != '\0') return pszModule;
  std::string installed = ExecutableDirectory() + "/../" QUILLCAST_INSTALL_LIBDIR "/libquillcast.so";
  if (FileExists(installed)) return installed;
  return QUILLCAST_BUILD_MODULE;
}
#endif

}  // namespace

Host::Host()
    : m_bProtocolSource(false),
      m_pSource(nullptr),
      m_pControl(nullptr),
      m_pConfig(nullptr),
      m_pStatistics(nullptr),
      m_pReceiveOptions(nullptr),
      m_bClosed(false),
#ifdef _WIN32
      m_pGraph(nullptr),
      m_pMediaControl(nullptr),
      m_bComStarted(false)
#else
      m_pGraph(nullptr)
#endif
{
}

Host::~Host() {
  Close();
#ifdef _WIN32
  // Comes after Close, since interface pointers must be released while COM is still initialized on
  // this thread.
  if (m_bComStarted) CoUninitialize();
#else
  // The name is set only when Load made a registry file itself; one named by the user's
  // environment is left alone.
  if (!m_temporaryRegistry.empty()) std::remove(m_temporaryRegistry.c_str());
#endif
}

bool Host::Load(std::string* pError) {
  HRESULT hr;
#ifdef _WIN32
  m_bComStarted = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  const CLSID clsidSource = SourceClass();
  hr = CoCreateInstance(clsidSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void**>(&m_pSource));
  if (hr == REGDB_E_CLASSNOTREG && !m_bProtocolSource) {
    // Not registered yet: register the library that sits beside the program, as regsvr32 would.
    char szPath[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string directory(szPath, n);
    size_t slash = directory.find_last_of("\\/");
    directory = slash == std::string::npos ? "." : directory.substr(0, slash);
    HMODULE hModule = LoadLibraryA((directory + "\\quillcast.dll").c_str());
    if (hModule == nullptr) {
      *pError = "quillcast.dll is not registered and cannot be loaded from " + directory;
      return false;
    }
    typedef HRESULT(STDAPICALLTYPE * RegisterFunction)();
    RegisterFunction pRegister =
        reinterpret_cast<RegisterFunction>(reinterpret_cast<void*>(GetProcAddress(hModule, "DllRegisterServer")));
    hr = pRegister != nullptr ? pRegister() : E_FAIL;
    if (FAILED(hr)) {
      *pError = "registering quillcast.dll failed: " + HresultText(hr);
      return false;
    }
    hr = CoCreateInstance(CLSID_Quillcast, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&m_pSource));
  }
  if (FAILED(hr)) {
    *pError = "cannot create the Quillcast filter: " + HresultText(hr);
    return false;
  }
  hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                        reinterpret_cast<void**>(&m_pGraph));
  if (FAILED(hr)) {
    *pError = "cannot create the filter graph manager: " + HresultText(hr);
    return false;
  }
  hr = m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_pMediaControl));
  if (FAILED(hr)) {
    *pError = "the filter graph manager has no IMediaControl: " + HresultText(hr);
    return false;
  }
#else
  const std::string module = ModulePath();
  if (!FileExists(module)) {
    *pError = "the Quillcast library is missing: " + module;
    return false;
  }
  const char* pszRegistry = std::getenv("QUILLCAST_COM_REGISTRY");
  if (pszRegistry == nullptr || pszRegistry[0] == '\0') {
    // A registry of our own for this run, so that no user-wide registration is touched.
    char szTemplate[] = "/tmp/quillcast-registry-XXXXXX";
    int fd = mkstemp(szTemplate);
    if (fd < 0) {
      *pError = "cannot create a temporary class registry";
      return false;
    }
    close(fd);
    m_temporaryRegistry = szTemplate;
    setenv("QUILLCAST_COM_REGISTRY", szTemplate, 1);
  }
  if (RegisteredModulePath(CLSID_Quillcast).empty() || !FileExists(RegisteredModulePath(CLSID_Quillcast))) {
    hr = RegisterServerModule(module);
    if (FAILED(hr)) {
      *pError = "registering " + module + " failed: " + HresultText(hr);
      return false;
    }
  }
  hr = CoCreateInstance(SourceClass(), nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void**>(&m_pSource));
  if (FAILED(hr)) {
    *pError = "cannot create the Quillcast filter: " + HresultText(hr);
    return false;
  }
  hr = CFilterGraph::Create(&m_pGraph);
  if (FAILED(hr)) {
    *pError = "cannot create the filter graph: " + HresultText(hr);
    return false;
  }
#endif
  if (!AddFilter(m_pSource, L"Quillcast", pError)) return false;
  hr = m_pSource->QueryInterface(IID_IVodControl, reinterpret_cast<void**>(&m_pControl));
  if (SUCCEEDED(hr)) hr = m_pSource->QueryInterface(IID_IStreamConfig, reinterpret_cast<void**>(&m_pConfig));
  if (FAILED(hr)) {
    *pError = "the filter does not offer its control interfaces: " + HresultText(hr);
    return false;
  }
  if (FAILED(m_pSource->QueryInterface(IID_IStreamStatistics, reinterpret_cast<void**>(&m_pStatistics))))
    m_pStatistics = nullptr;
  if (FAILED(m_pSource->QueryInterface(IID_IReceiveOptions, reinterpret_cast<void**>(&m_pReceiveOptions))))
    m_pReceiveOptions = nullptr;
  return true;
}

bool Host::SetProgram(ULONG ulProgram, std::string* pError) {
  IReceiveOptions* pOptions = nullptr;
  HRESULT hr = m_pSource->QueryInterface(IID_IReceiveOptions, reinterpret_cast<void**>(&pOptions));
  if (SUCCEEDED(hr)) {
    hr = pOptions->SetProgram(ulProgram);
    pOptions->Release();
  }
  if (FAILED(hr)) {
    *pError = "the filter takes no program choice: " + HresultText(hr);
    return false;
  }
  return true;
}

CLSID Host::SourceClass() {
  m_bProtocolSource = false;
  const size_t colon = m_address.find("://");
  if (m_address.empty() || colon == std::string::npos) return CLSID_Quillcast;
  const std::string protocol = m_address.substr(0, colon);
  CLSID clsid = CLSID_Quillcast;
#ifdef _WIN32
  // The key that a graph's RenderFile looks for (regsvr32 /i:udp writes it).
  WCHAR szText[64] = {};
  // One WCHAR is held back so that the zeroed buffer stays terminated. The remaining 63 characters
  // are ample for a class id in text, which takes 38; a longer value makes the call fail and the
  // default class is used.
  DWORD cbText = sizeof(szText) - sizeof(WCHAR);
  std::wstring key(protocol.begin(), protocol.end());
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Source Filter", RRF_RT_REG_SZ, nullptr, szText, &cbText) ==
          ERROR_SUCCESS &&
      SUCCEEDED(CLSIDFromString(szText, &clsid)))
    m_bProtocolSource = true;
#else
  m_bProtocolSource = FindProtocolSourceFilter(protocol, &clsid);
#endif
  // The flag decides, not clsid, because a failed conversion may have overwritten clsid.
  return m_bProtocolSource ? clsid : CLSID_Quillcast;
}

bool Host::OpenAddress(std::string* pKind, std::string* pError) {
  IFileSourceFilter* pFileSource = nullptr;
  HRESULT hr = m_pSource->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pFileSource));
  if (FAILED(hr)) {
    *pError = "the source filter does not open addresses (no IFileSourceFilter): " + HresultText(hr);
    return false;
  }
  std::wstring address(m_address.begin(), m_address.end());
  hr = pFileSource->Load(address.c_str(), nullptr);
  if (FAILED(hr)) {
    pFileSource->Release();
    const char* pszWhy = hr == E_INVALIDARG               ? "the address is malformed or a parameter is out of range"
                         : hr == VFW_E_TIMEOUT            ? "nothing arrived on the address in the wait"
                         : hr == VFW_E_UNSUPPORTED_STREAM ? "the first bytes are no stream the filter knows"
                         : hr == VFW_E_NOT_FOUND          ? "the program asked for is not in the stream's program table"
                                                          : "the filter refused it";
    *pError = "cannot open " + m_address + ": " + pszWhy + " (" + HresultText(hr) + ")";
    return false;
  }
  AM_MEDIA_TYPE mt;
  std::memset(&mt, 0, sizeof(mt));
  LPOLESTR pszLoaded = nullptr;
  hr = pFileSource->GetCurFile(&pszLoaded, &mt);
  pFileSource->Release();
  if (pszLoaded != nullptr) CoTaskMemFree(pszLoaded);
  const GUID kMpeg1System = {0xe436eb84, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
  const GUID kMpeg2Program = {0xe06d8022, 0xdb46, 0x11cf, {0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea}};
  const GUID kMpeg2Video = {0xe06d8026, 0xdb46, 0x11cf, {0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea}};
  const GUID kMpeg2Transport = {0xe06d8023, 0xdb46, 0x11cf, {0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea}};
  *pKind = FAILED(hr)                               ? "unknown"
           : IsEqualGUID(mt.subtype, kMpeg1System)  ? "MPEG-1 system stream"
           : IsEqualGUID(mt.subtype, kMpeg2Program) ? "MPEG-2 program stream"
           : IsEqualGUID(mt.subtype, kMpeg2Video)   ? "MPEG-2 video elementary stream"
           : IsEqualGUID(mt.subtype, kMpeg2Transport) ? "MPEG-2 transport stream"
                                                    : "unknown";
  FreeMediaType(mt);
  return true;
}

// The graph takes its own reference to the filter; the caller keeps and later releases the one it
// holds.
bool Host::AddFilter(IBaseFilter* pFilter, LPCWSTR pszName, std::string* pError) {
  HRESULT hr = m_pGraph->AddFilter(pFilter, pszName);
  if (FAILED(hr)) {
    *pError = "adding a filter to the graph failed: " + HresultText(hr);
    return false;
  }
  return true;
}

// With a null pmt the two pins settle the type between them. Connections made earlier stay in
// place when this one fails.
bool Host::ConnectDirect(IPin* pOut, IPin* pIn, const AM_MEDIA_TYPE* pmt, std::string* pError) {
  HRESULT hr = m_pGraph->ConnectDirect(pOut, pIn, pmt);
  if (FAILED(hr)) {
    *pError = "connecting pin " + PinName(pOut) + " failed: " + HresultText(hr);
    return false;
  }
  return true;
}

// Works through the output pins in the filter's own order and stops at the first failure. The
// index i numbers the sink given to the recorder, and AddPin is called in the same order. Pins
// connected before a failure stay connected until Close.
bool Host::ConnectPins(SampleRecorder* pRecorder, bool bPes, std::string* pError) {
  std::vector<IPin*> outputs;
  IEnumPins* pEnum = nullptr;
  if (SUCCEEDED(m_pSource->EnumPins(&pEnum)) && pEnum != nullptr) {
    IPin* pPin = nullptr;
    ULONG nFetched = 0;
    // Output pins keep the reference from Next until the end of the method; others give it back at
    // once.
    while (pEnum->Next(1, &pPin, &nFetched) == S_OK && nFetched == 1) {
      PIN_DIRECTION direction;
      if (SUCCEEDED(pPin->QueryDirection(&direction)) && direction == PINDIR_OUTPUT)
        outputs.push_back(pPin);
      else
        pPin->Release();
    }
    pEnum->Release();
  }
  if (outputs.empty()) {
    *pError = "no pins detected: the filter found no stream it can deliver";
    return false;
  }

  bool bOk = true;
  for (size_t i = 0; i < outputs.size() && bOk; i++) {
    IPin* pOut = outputs[i];
    std::vector<AM_MEDIA_TYPE*> types = OfferedTypes(pOut);
    const AM_MEDIA_TYPE* pChosen = types.empty() ? nullptr : types[0];
    // The first PES type replaces the default, the first type offered: of video, PES, PES the
    // second entry is taken. A pin that offers no PES type keeps its default.
    if (bPes) {
      for (const AM_MEDIA_TYPE* pmt : types)
        if (pmt->majortype == MEDIATYPE_MPEG2_PES) {
          pChosen = pmt;
          break;
        }
    }
    HRESULT hr = S_OK;
    CSinkFilter* pSink = new CSinkFilter(pRecorder, int(i), &hr);
    // This reference is the one that Close releases. The sink enters m_sinks before anything is
    // checked, so that Close finds it even if the steps below fail.
    pSink->AddRef();
    m_sinks.push_back(pSink);
    std::wstring sinkName = L"sink " + std::to_wstring(i);
    bOk = SUCCEEDED(hr) && AddFilter(pSink, sinkName.c_str(), pError) &&
          ConnectDirect(pOut, pSink->InputPin(), pChosen, pError);
    if (bOk) {
      AM_MEDIA_TYPE mt;
      std::memset(&mt, 0, sizeof(mt));
      // The recorder gets the type the connection settled on, not the offered one, which may have
      // been null.
      pOut->ConnectionMediaType(&mt);
      bOk = pRecorder->AddPin(PinName(pOut), mt, pError);
      FreeMediaType(mt);
    }
    // Freed only now because pChosen points into this list. A failed pin gets here too, since bOk
    // is tested only at the top of the loop.
    for (AM_MEDIA_TYPE* pmt : types) DeleteMediaType(pmt);
  }
  for (IPin* pPin : outputs) pPin->Release();
  return bOk;
}

bool Host::Run(std::string* pError) {
#ifdef _WIN32
  HRESULT hr = m_pMediaControl->Run();
  // S_FALSE means that the graph is still on its way to running, so GetState waits up to 10
  // seconds and its result replaces the first one.
  if (hr == S_FALSE) {
    OAFilterState state;
    hr = m_pMediaControl->GetState(10000, &state);
  }
#else
  HRESULT hr = m_pGraph->Run();
#endif
  if (FAILED(hr)) {
    *pError = "running the graph failed: " + HresultText(hr);
    return false;
  }
  return true;
}

void Host::EndSource() {
  if (m_pSource != nullptr) m_pSource->Stop();
}

// The null tests allow a call before or after a failed Load; Close relies on that.
void Host::Stop() {
#ifdef _WIN32
  if (m_pMediaControl != nullptr) m_pMediaControl->Stop();
#else
  if (m_pGraph != nullptr) m_pGraph->Stop();
#endif
}

void Host::Close() {
  if (m_bClosed) return;
  m_bClosed = true;
  Stop();
  if (m_pControl != nullptr) m_pControl->Vod_Close();
  if (m_pControl != nullptr) m_pControl->Release();
  if (m_pConfig != nullptr) m_pConfig->Release();
  if (m_pStatistics != nullptr) m_pStatistics->Release();
  if (m_pReceiveOptions != nullptr) m_pReceiveOptions->Release();
  m_pReceiveOptions = nullptr;
  m_pControl = nullptr;
  m_pConfig = nullptr;
  m_pStatistics = nullptr;
  // The filter has dropped its pins; free the sinks' ends of those connections too.
  for (CSinkFilter* pSink : m_sinks) {
    if (m_pGraph != nullptr) m_pGraph->Disconnect(pSink->InputPin());
  }
#ifdef _WIN32
  if (m_pMediaControl != nullptr) m_pMediaControl->Release();
  m_pMediaControl = nullptr;
  if (m_pGraph != nullptr) {
    for (CSinkFilter* pSink : m_sinks) m_pGraph->RemoveFilter(pSink);
    if (m_pSource != nullptr) m_pGraph->RemoveFilter(m_pSource);
  }
#endif
  if (m_pGraph != nullptr) m_pGraph->Release();
  m_pGraph = nullptr;
  for (CSinkFilter* pSink : m_sinks) pSink->Release();
  m_sinks.clear();
  if (m_pSource != nullptr) m_pSource->Release();
  m_pSource = nullptr;
}
