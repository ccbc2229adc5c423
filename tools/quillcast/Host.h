// The application's side of the filter: load it through its class factory, put it into a
// graph, obtain the control interfaces, connect every output pin to a sink of our own,
// run, stop, close and release everything.
#pragma once
#include <baseclasses/streams.h>
#include <quillcast/quillcast.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <control.h>
#else
class CFilterGraph;
#endif

class CSinkFilter;
class SampleRecorder;

class Host {
 public:
  Host();
  ~Host();

  // Creates the filter and the graph and obtains the control interfaces.
  bool Load(std::string* pError);
  // Before Load: the filter is to open this udp:// address, as a player opens it. Load then
  // creates the source filter registered for the protocol, when there is one, instead of
  // the Quillcast class.
  void SetAddress(const std::string& address) { m_address = address; }
  // True when Load found a source filter registered for the address's protocol.
  bool UsedProtocolRegistration() const { return m_bProtocolSource; }
  // After Load: IFileSourceFilter::Load with the address; *pKind names the kind the filter
  // reports through GetCurFile.
  bool OpenAddress(std::string* pKind, std::string* pError);
  // After Load, before the stream opens: the transport stream program to play (0 the default).
  bool SetProgram(ULONG ulProgram, std::string* pError);
#ifndef _WIN32
  // The class registry file made for this run, to be removed at its end; empty when none.
  const std::string& TemporaryRegistry() const { return m_temporaryRegistry; }
#endif
  IVodControl* Control() const { return m_pControl; }
  IStreamConfig* Config() const { return m_pConfig; }
  // Null when the library offers no statistics.
  IStreamStatistics* Statistics() const { return m_pStatistics; }
  // Null when the library offers no receive options.
  IReceiveOptions* ReceiveOptions() const { return m_pReceiveOptions; }

  // Connects every output pin of the filter, in GetPin order, to a new sink that records
  // into pRecorder. The sink takes the pin's first type, or with bPes its PES alternative
  // where it offers one. False when the filter has no pins or a connection fails.
  bool ConnectPins(SampleRecorder* pRecorder, bool bPes, std::string* pError);

  bool Run(std::string* pError);
  // The input is over: the source alone stops first, so that its end of stream and what
  // it still holds reach sinks that are still running.
  void EndSource();
  void Stop();
  // Vod_Close, then the graph and the filter are released.
  void Close();

 private:
  bool AddFilter(IBaseFilter* pFilter, LPCWSTR pszName, std::string* pError);
  bool ConnectDirect(IPin* pOut, IPin* pIn, const AM_MEDIA_TYPE* pmt, std::string* pError);

  // The class of the source filter: the protocol's registered one, else Quillcast.
  CLSID SourceClass();

  std::string m_address;
  bool m_bProtocolSource;
  IBaseFilter* m_pSource;
  IVodControl* m_pControl;
  IStreamConfig* m_pConfig;
  IStreamStatistics* m_pStatistics;
  IReceiveOptions* m_pReceiveOptions;
  std::vector<CSinkFilter*> m_sinks;  // counted
  bool m_bClosed;
#ifdef _WIN32
  IGraphBuilder* m_pGraph;
  IMediaControl* m_pMediaControl;
  bool m_bComStarted;
#else
  CFilterGraph* m_pGraph;
  std::string m_temporaryRegistry;  // removed at the end when the host made it
#endif
};
