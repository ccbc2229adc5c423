// Quillcast: a DirectShow source filter that receives an MPEG stream over UDP.
//
// An application creates the filter (CLSID_Quillcast), asks any of its interfaces other
// than the non-delegating IUnknown (IBaseFilter, say) for the three control interfaces
// below, registers an IVodCallback, sets presets or modes, calls Vod_Init, connects the
// output pins, runs the graph and calls Vod_Close before it releases the filter.
//
// The control interfaces list their own operations first and AddRef, Release and
// QueryInterface last; they do not derive from IUnknown.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <strmif.h>
#else
#include <win32/dshow.h>
#endif

// {C183B089-7381-4EA3-90B1-13519E382D95}
inline constexpr GUID CLSID_Quillcast = {0xC183B089, 0x7381, 0x4EA3, {0x90, 0xB1, 0x13, 0x51, 0x9E, 0x38, 0x2D, 0x95}};
// {A5FC9238-2FF6-44E3-AC91-21E1DF78E48E}
inline constexpr GUID IID_IInterfaceProbe = {0xA5FC9238, 0x2FF6, 0x44E3, {0xAC, 0x91, 0x21, 0xE1, 0xDF, 0x78, 0xE4, 0x8E}};
// {92CDEF48-1FFF-4300-B8AF-F2ED9B618027}
inline constexpr GUID IID_IVodControl = {0x92CDEF48, 0x1FFF, 0x4300, {0xB8, 0xAF, 0xF2, 0xED, 0x9B, 0x61, 0x80, 0x27}};
// {2276CC75-1BC3-4D4F-917F-C623880DC134}
inline constexpr GUID IID_IStreamConfig = {0x2276CC75, 0x1BC3, 0x4D4F, {0x91, 0x7F, 0xC6, 0x23, 0x88, 0x0D, 0xC1, 0x34}};

// {6D1F4C2A-93B7-4E58-A0C4-5B2E8F71D936}
inline constexpr GUID IID_IStreamStatistics = {0x6D1F4C2A, 0x93B7, 0x4E58, {0xA0, 0xC4, 0x5B, 0x2E, 0x8F, 0x71, 0xD9, 0x36}};

// Stream kinds, for SetPresetKind.
enum { STREAM_NONE = 0, STREAM_MPEG1 = 1, STREAM_MPEG2 = 2, STREAM_VIDEO_SEQUENCE = 3 };
// Detected only (not a preset kind): an MPEG-2 transport stream.
enum { STREAM_TRANSPORT = 4 };

// The application's flow-control object. The filter calls it on its receiver thread, takes
// no reference on it, and does not look at the results. An implementation must not wait
// for anything that waits for that thread (a graph stop, for instance).
struct IVodCallback {
  // Free chunks ran low: the sender should pause.
  virtual HRESULT STDMETHODCALLTYPE Vod_TempPause() = 0;
  // Free chunks are plentiful again: the sender may continue.
  virtual HRESULT STDMETHODCALLTYPE Vod_Continue() = 0;
  // Pull mode: send cbBytes more (the filter passes 1, 1, 0, 32768).
  virtual HRESULT STDMETHODCALLTYPE Vod_RequestData(BYTE b1, BYTE b2, BYTE b3, LONG cbBytes) = 0;
};

struct IInterfaceProbe {
  virtual void STDMETHODCALLTYPE CheckInterface() = 0;  // logs "the interface is good"
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
};

struct IVodControl {
  virtual BOOL STDMETHODCALLTYPE IsInitialised() = 0;
  virtual void STDMETHODCALLTYPE GetPort(WORD* pwPort) = 0;  // host byte order; 0 without a socket
  // Header data (pData, cbData > 0); a WAVEFORMATEX with cbData 0 (wave audio); no data
  // and 99 (live audio); no data and any other length (the presets).
  virtual HRESULT STDMETHODCALLTYPE Vod_Init(BYTE* pData, ULONG cbData) = 0;
  virtual HRESULT STDMETHODCALLTYPE Vod_Close() = 0;  // tears the stream down for good
  virtual void STDMETHODCALLTYPE Vod_Reserved() = 0;
  virtual void STDMETHODCALLTYPE SetCallback(IVodCallback* pCallback) = 0;
  virtual void STDMETHODCALLTYPE SetPullMode() = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
};

struct IStreamConfig {
  virtual BOOL STDMETHODCALLTYPE GetDataEnabled() = 0;
  virtual void STDMETHODCALLTYPE SetDataEnabled(BOOL bEnabled) = 0;
  virtual void STDMETHODCALLTYPE ClosePlayBack() = 0;
  // 0 started, 1 no receiver, 2 fraction outside 0..1, 3 nothing recorded.
  virtual LONG STDMETHODCALLTYPE PlayBackRecord(float fPosition) = 0;
  virtual void STDMETHODCALLTYPE SetPresetKind(LONG nKind) = 0;
  virtual void STDMETHODCALLTYPE SetAudioMediaType(AM_MEDIA_TYPE* pmt) = 0;
  virtual void STDMETHODCALLTYPE SetVideoMediaType(AM_MEDIA_TYPE* pmt) = 0;
  virtual void STDMETHODCALLTYPE SetFilterValue(LONG lValue) = 0;
  virtual void STDMETHODCALLTYPE EnableTimeBaseAdjust() = 0;
  virtual BOOL STDMETHODCALLTYPE IsRecording() = 0;
  virtual void STDMETHODCALLTYPE StartRecord(const char* pszPath) = 0;
  virtual void STDMETHODCALLTYPE StopRecord() = 0;
  // ulGroup in network byte order, wPort in host byte order.
  virtual void STDMETHODCALLTYPE SetMultiCast(ULONG ulGroup, WORD wPort) = 0;
  virtual void STDMETHODCALLTYPE ReleaseSocket() = 0;
  virtual void STDMETHODCALLTYPE SetParserValue(LONG lValue) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
};

// ---- Statistics ---------------------------------------------------------------------------
//
// What the filter received, lost and delivered since Vod_Init (or since the last
// ResetStatistics). IStreamStatistics is obtained like the control interfaces.

// STREAM_STATISTICS::ulSocketState
enum {
  STATS_SOCKET_NONE = 0,      // the filter has no receiver (after Vod_Close)
  STATS_SOCKET_BOUND = 1,     // bound to wPort
  STATS_SOCKET_UNBOUND = 2,   // every port of the scan (or the port asked for) was taken by another program
  STATS_SOCKET_RELEASED = 3,  // let go by ReleaseSocket
};

// A count the platform cannot tell (the kernel's drop count on Windows).
inline constexpr ULONGLONG STATS_UNKNOWN = ~0ULL;

// Pins beyond this many are not reported.
enum { STATS_MAX_PINS = 32 };

struct STREAM_PIN_STATISTICS {
  ULONGLONG ullPackets;  // payloads handed to the pin's output queue
  ULONGLONG ullBytes;    // their bytes
  ULONGLONG ullNoQueue;  // payloads dropped because the pin had no queue (not connected or not active)
  ULONGLONG ullRefused;  // payloads its queue refused: a downstream failure it remembers, or a flush
};

// Per-pin counts added later, in the same pin order as Pins.
struct STREAM_PIN_STATISTICS_EX {
  ULONGLONG ullDiscontinuities;   // samples marked as a discontinuity
  ULONGLONG ullContinuityErrors;  // transport continuity gaps on the pin's PID
  ULONGLONG ullBreakDropped;      // PES payloads dropped because a break cut them
  ULONGLONG ullHeldBeforeRap;     // payloads held back before the first random access point
};

struct STREAM_STATISTICS {
  ULONG cbSize;         // the caller sets it to the size it knows; the filter fills that much
  ULONG ulSocketState;  // STATS_SOCKET_...
  WORD wPort;           // host byte order; 0 without a socket
  WORD wReserved;
  ULONG cPins;          // entries of Pins filled, in the filter's pin order
  ULONG ulRecordWriteFailed;  // 1: a write to the record file fell short (a full disk); the file was cut
                              // back to its last whole chunk and recording stopped
  ULONG ulReserved;
  ULONGLONG ullDatagrams;     // datagrams taken in by the receive modes (not counting those below)
  ULONGLONG ullBytes;         // their bytes
  ULONGLONG ullTooLong;       // datagrams longer than the receive limit: lost
  ULONGLONG ullDrained;       // thrown away by the start-up drain of a receive mode
  ULONGLONG ullFlowDropped;   // thrown away by flow control while too few chunks were free
  ULONGLONG ullKernelDrops;   // dropped by the system for a full socket buffer; STATS_UNKNOWN where it cannot tell
  ULONGLONG ullChunks;        // stream chunks handed to the filter
  ULONGLONG ullSkippedBytes;  // bytes the parser stepped over looking for a start code
  ULONGLONG ullPauseRequests;     // Vod_TempPause asked of the application
  ULONGLONG ullContinueRequests;  // Vod_Continue asked
  ULONGLONG ullDataRequests;      // Vod_RequestData asked (pull mode)
  STREAM_PIN_STATISTICS Pins[STATS_MAX_PINS];

  // ---- Later additions: a caller whose cbSize stops before a field does not get it. ----

  // Live joins and time stamps.
  ULONGLONG ullRebases;             // times a stamp jump started a new time base
  ULONGLONG ullHeaderlessStreams;   // streams still without the header detection needs when the first data ended
  ULONGLONG ullFirstBytesDatagrams; // datagrams the first-bytes wait of Load took in (delivered or counted above)
  // Transport streams.
  ULONGLONG ullTsPackets;           // transport packets read
  ULONGLONG ullTsContinuityErrors;  // continuity counter gaps, over every PID
  ULONGLONG ullTsErrorPackets;      // packets with the transport error indicator: dropped
  ULONGLONG ullTsScrambled;         // scrambled packets: counted, not delivered
  ULONGLONG ullTsSectionCrcErrors;  // PAT/PMT sections dropped for a bad CRC
  ULONGLONG ullTsPesDropped;        // PES payloads dropped because a break cut them
  ULONGLONG ullTsUntypedStreams;    // elementary streams of the program that got no pin
  // RTP and the socket.
  ULONGLONG ullRtpLost;             // datagrams missing from the sequence numbers
  ULONGLONG ullRtpDuplicates;       // repeated datagrams: dropped
  ULONGLONG ullRtpReordered;        // datagrams put back in order
  ULONGLONG ullRtpNotRtp;           // datagrams that were not RTP: dropped
  ULONGLONG ullRtpNewRuns;          // SSRC changes or far jumps that started a new run
  ULONG ulSocketBuffer;             // the receive buffer the system granted, in bytes; 0 unknown
  ULONG ulReserved2;
  STREAM_PIN_STATISTICS_EX PinsEx[STATS_MAX_PINS];  // same order and count as Pins
};

struct IStreamStatistics {
  // Fills pStats->cbSize bytes at most. E_POINTER without pStats; E_INVALIDARG when cbSize
  // does not reach past cPins.
  virtual HRESULT STDMETHODCALLTYPE GetStatistics(STREAM_STATISTICS* pStats) = 0;
  // Starts every count again from 0.
  virtual HRESULT STDMETHODCALLTYPE ResetStatistics() = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
};

// ---- Receive options (set before Vod_Init, or by Load from the address) --------------------
//
// {3B8E5D71-6C2A-4F19-8E47-A1D90C5B2F63}
inline constexpr GUID IID_IReceiveOptions = {0x3B8E5D71, 0x6C2A, 0x4F19, {0x8E, 0x47, 0xA1, 0xD9, 0x0C, 0x5B, 0x2F, 0x63}};

struct IReceiveOptions {
  // Transport streams: the program to play; 0 (the default) takes the first program of the
  // PAT that has a stream the filter can type. A number not in the PAT makes Vod_Init fail.
  virtual HRESULT STDMETHODCALLTYPE SetProgram(ULONG ulProgram) = 0;
  // The datagrams carry RTP: its header is checked and taken off before the payload is used.
  virtual HRESULT STDMETHODCALLTYPE SetRtp(BOOL bRtp) = 0;
  // Multicast sources (network byte order) for the next SetMultiCast: with bBlock FALSE a
  // source-specific join of each, with bBlock TRUE an any-source join that blocks each.
  // cSources 0 goes back to a plain any-source join.
  virtual HRESULT STDMETHODCALLTYPE SetSources(const ULONG* pulSources, ULONG cSources, BOOL bBlock) = 0;
  // The local interface address (network byte order) to join on and receive on; 0 any.
  virtual HRESULT STDMETHODCALLTYPE SetInterface(ULONG ulAddress) = 0;
  // The socket's receive buffer in bytes; 0 the default.
  virtual HRESULT STDMETHODCALLTYPE SetReceiveBuffer(ULONG cbBuffer) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
};
