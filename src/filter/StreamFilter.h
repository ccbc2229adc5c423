// CStreamFilter: the source filter. It owns the chunk allocator, the receiver, the parser
// and the output pins, changes state with the graph, and is the data entry through which
// every filled chunk passes from the receiver into the parser.
#pragma once
#include <baseclasses/streams.h>
#include <quillcast/quillcast.h>

#include "filter/ParserCallback.h"
#include "filter/ReceiveOptions.h"
#include "filter/UdpFileSource.h"

class CSampleSink;
class CSequentialAllocator;
class CStreamOutputPin;
class CStreamParserBase;
class CStreamReceiver;

class CStreamFilter : public CBaseFilter,
                      public IInterfaceProbe,
                      public IVodControl,
                      public IStreamConfig,
                      public IStreamStatistics,
                      public IReceiveOptions {
 public:
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  CStreamFilter(LPUNKNOWN pUnk, HRESULT* phr);
  ~CStreamFilter() override;

  // IUnknown on every interface but the non-delegating one: the three control identifiers
  // first, then the owner.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

  // CBaseFilter
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  // VFW_S_CANT_CUE while a live source is paused (UdpFileSource.cpp).
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* pState) override;

  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  // The seam where tests put a parser of their own.
  virtual CStreamParserBase* CreateParser(CParserCallback* pCallback);

  // Data entry, on the receiver's worker thread.
  HRESULT ReceiveChunk(IMediaSample* pChunk);
  // For a chunk taken from the pool that is not to be parsed: gives it and the whole
  // window back, so that the ring goes on.
  void SkipChunk(IMediaSample* pChunk);
  // Copies the window of bytes not yet parsed to pTo and empties it, so that they can come
  // again in front of the next chunk; 0 (the window left alone) when they exceed cbRoom.
  ULONG TakeBackWindow(BYTE* pTo, ULONG cbRoom);

  HRESULT CreateOutputPin(LPCWSTR pszName, CSampleSink** ppSink);
  HRESULT InitStream(const BYTE* pData, ULONG cbData);
  HRESULT SetupAllocator();
  void FlushStream();
  BOOL AddPin(CStreamOutputPin* pPin);
  void RemoveAllPins();

  // The stream starts again (an RTP sender that restarted), on the worker: the parser takes
  // a new time base that continues the times so far (the graph's clock goes on), and each
  // pin marks its next sample a discontinuity.
  void MarkDiscontinuity();

  // Shifts the current parser's time base (the receive loop's time-base mode).
  void AdjustTimeBase(LONG lTenths);

  // Flow control, forwarded to the application's callback when one is registered.
  void Vod_TempPause();
  void Vod_Continue();
  void Vod_RequestData(BYTE b1, BYTE b2, BYTE b3, LONG cbBytes);

  // IInterfaceProbe
  void STDMETHODCALLTYPE CheckInterface() override;

  // IVodControl
  BOOL STDMETHODCALLTYPE IsInitialised() override;
  void STDMETHODCALLTYPE GetPort(WORD* pwPort) override;
  HRESULT STDMETHODCALLTYPE Vod_Init(BYTE* pData, ULONG cbData) override;
  HRESULT STDMETHODCALLTYPE Vod_Close() override;
  void STDMETHODCALLTYPE Vod_Reserved() override;
  void STDMETHODCALLTYPE SetCallback(IVodCallback* pCallback) override;
  void STDMETHODCALLTYPE SetPullMode() override;

  // IStreamConfig
  BOOL STDMETHODCALLTYPE GetDataEnabled() override;
  void STDMETHODCALLTYPE SetDataEnabled(BOOL bEnabled) override;
  void STDMETHODCALLTYPE ClosePlayBack() override;
  LONG STDMETHODCALLTYPE PlayBackRecord(float fPosition) override;
  void STDMETHODCALLTYPE SetPresetKind(LONG nKind) override;
  void STDMETHODCALLTYPE SetAudioMediaType(AM_MEDIA_TYPE* pmt) override;
  void STDMETHODCALLTYPE SetVideoMediaType(AM_MEDIA_TYPE* pmt) override;
  void STDMETHODCALLTYPE SetFilterValue(LONG lValue) override;
  void STDMETHODCALLTYPE EnableTimeBaseAdjust() override;
  BOOL STDMETHODCALLTYPE IsRecording() override;
  void STDMETHODCALLTYPE StartRecord(const char* pszPath) override;
  void STDMETHODCALLTYPE StopRecord() override;
  void STDMETHODCALLTYPE SetMultiCast(ULONG ulGroup, WORD wPort) override;
  void STDMETHODCALLTYPE ReleaseSocket() override;
  void STDMETHODCALLTYPE SetParserValue(LONG lValue) override;

  // IStreamStatistics (StreamStatistics.cpp)
  HRESULT STDMETHODCALLTYPE GetStatistics(STREAM_STATISTICS* pStats) override;
  HRESULT STDMETHODCALLTYPE ResetStatistics() override;
  // The system's drop count on the receiver's socket is reported from ullDrops on (Load:
  // what was dropped while it waited for the first bytes belongs to the stream).
  void CountKernelDropsFrom(ULONGLONG ullDrops);

  // IReceiveOptions (ReceiveOptions.cpp)
  HRESULT STDMETHODCALLTYPE SetProgram(ULONG ulProgram) override;
  HRESULT STDMETHODCALLTYPE SetRtp(BOOL bRtp) override;
  HRESULT STDMETHODCALLTYPE SetSources(const ULONG* pulSources, ULONG cSources, BOOL bBlock) override;
  HRESULT STDMETHODCALLTYPE SetInterface(ULONG ulAddress) override;
  HRESULT STDMETHODCALLTYPE SetReceiveBuffer(ULONG cbBuffer) override;

  // What the receiver, the parser and the pins read. The flags and presets are plain
  // values written on the application's thread and read on the worker without a lock.
  CSequentialAllocator* GetChunkAllocator() const { return m_pChunkAllocator; }
  CStreamReceiver* GetReceiver() const { return m_pReceiver; }
  CStreamParserBase* GetParser() const { return m_pParser; }
  CCritSec* GetStateLock() { return &m_csState; }
  BOOL IsLiveAudioMode() const { return m_bLiveAudioMode; }
  BOOL IsWaveAudioMode() const { return m_bWaveAudioMode; }
  BOOL IsTimeBaseAdjust() const { return m_bAdjustTimeBase; }
  LONG GetPresetKind() const { return m_nPresetKind; }
  const AM_MEDIA_TYPE& GetPresetVideoType() const { return m_mtPresetVideo; }
  const AM_MEDIA_TYPE& GetPresetAudioType() const { return m_mtPresetAudio; }
  const char* GetRecordPath() const { return m_pszRecordPath; }
  // Read under the state lock.
  const ReceiveOptions& GetReceiveOptions() const { return m_ReceiveOptions; }
  // Replaces the stored record path with a copy of pszPath (none when null).
  void SetRecordPath(const char* pszPath);
  // Opened by a player (IFileSourceFilter) and no callback registered: nobody can pause the
  // sender, so the filter cannot cue and delivers only while running.
  BOOL IsLiveSource() const;
  // FALSE while a live source is not running: the chunks handed in then are skipped.
  BOOL IsDelivering() const;

 private:
  friend class CUdpFileSource;

  class CFilterParserCallback : public CParserCallback {
   public:
    explicit CFilterParserCallback(CStreamFilter* pFilter) : m_pFilter(pFilter) {}
    HRESULT CreateOutputPin(LPCWSTR pszName, CSampleSink** ppSink) override {
      return m_pFilter->CreateOutputPin(pszName, ppSink);
    }

   private:
    CStreamFilter* m_pFilter;
  };

  LONG ReceiverInstance() const;  // for the state log lines

  BOOL m_bDataEnabled;
  char* m_pszRecordPath;
  LONG m_nPresetKind;
  AM_MEDIA_TYPE m_mtPresetVideo;
  AM_MEDIA_TYPE m_mtPresetAudio;
  BOOL m_bLiveAudioMode;
  BOOL m_bWaveAudioMode;
  BOOL m_bAdjustTimeBase;
  CStreamReceiver* m_pReceiver;
  CStreamParserBase* m_pParser;
  // Lock order: m_csState, then m_csData, then m_csPinList (the data entry walks the pins
  // for SendAnyway while it holds the data lock).
  CCritSec m_csData;
  CGenericList<CStreamOutputPin> m_Pins;
  CCritSec m_csState;
  CCritSec m_csPinList;
  CFilterParserCallback m_ParserCallback;
  IVodCallback* m_pVodCallback;
  CSequentialAllocator* m_pChunkAllocator;
  CCritSec m_csFilter;
  BOOL m_bClosed;  // Vod_Close has torn the stream down for good
  // The worker's: a live source skipped chunks while paused, and when it last parsed one.
  BOOL m_bPauseGap;
  DWORD m_dwLastParsed;
  CCritSec m_csStatistics;         // serialises reading and resetting the counts; taken after
                                   // m_csData where the parser is replaced
  ULONGLONG m_ullKernelDropsBase;  // the kernel's count at the last reset
  CUdpFileSource m_UdpSource;
  ReceiveOptions m_ReceiveOptions;
};
