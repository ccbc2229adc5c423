// CStreamReceiver: the UDP socket and the worker thread that turns datagrams into stream
// chunks for the filter, with flow control through the application, recording and
// playback.
#pragma once
#include <baseclasses/streams.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "filter/ReceiveOptions.h"
#include "receiver/GroupMembership.h"
#include "receiver/RtpReader.h"
#include "support/StatCounter.h"

class CChunkAssembler;
class CStreamFilter;

// Worker requests.
enum { CMD_RECEIVE = 1, CMD_STOP = 3, CMD_EXIT = 4 };

class CStreamReceiver : public CAMThread {
 public:
  explicit CStreamReceiver(CStreamFilter* pFilter);  // binds the first free port from 4326
  ~CStreamReceiver() override;

  HRESULT Active();  // starts the worker if needed and (re)starts its receive mode
  LONG Inactive();   // ends the worker; returns 0
  // Ends the worker's wait for a chunk, now and until the next request is served: a state
  // change that needs the data lock first calls this, as the worker may wait under it. Every
  // request to the worker follows it, so it also wakes the stream loop from its idle wait.
  void InterruptWaits() {
    m_evInterrupt.Set();
    WakeStreamLoop();
  }
  // The longest idle wait of the stream loop with nothing to do (1 s): every wake-up that
  // matters comes earlier, so this only bounds a wait should one be missed. Tests lengthen
  // it, so that a missed wake-up shows.
  static const DWORD kLongestIdleWait = 1000;
  void SetLongestIdleWait(DWORD dwMilliseconds) { m_dwLongestIdleWait = dwMilliseconds; }
  // Moves to the port and joins the group with the filter's receive options (interface,
  // sources, buffer); S_OK, or CGroupMembership::kJoinRefused when the system refused the
  // join (the socket is then bound but joined to nothing).
  HRESULT SetMultiCast(ULONG ulGroup, WORD wPort);
  void ReleaseSocket();
  // Takes over a socket bound to wPort on ulBoundAddress (network byte order; 0 any) while
  // the worker is stopped, so that the port is held throughout: Load reads the first bytes
  // on it. A joined *pMembership (sources, interface) becomes the receiver's, and
  // *pMembership is left joined to nothing. The socket it had is closed, unless it is the
  // same one (whose port and state then stay as they are). The receive buffer is the
  // filter's receive options'.
  void AdoptSocket(SOCKET s, WORD wPort, ULONG ulBoundAddress, CGroupMembership* pMembership);
  // Datagrams read before the stream started (Load's first bytes), one length each: the
  // receive loops hand them on ahead of what the socket holds, once the filter delivers.
  void SetPreload(const std::string& datagrams, const std::vector<int>& lengths);
  // Whether the filter delivers the chunks of the receive mode that starts next (a live
  // source delivers only while running): told by the filter before each start, so that the
  // worker reads none of the filter's state for it. Active hands the start what was told
  // before it: a start still on its way must not read what the filter tells the next one.
  void SetDelivering(BOOL bDelivering) { m_bDelivering = bDelivering; }

  // Recording and playback.
  void StartRecord(const char* pszPath);
  void StopRecord();
  BOOL IsRecording() const { return m_bRecording; }
  LONG PlayBackRecord(float fPosition);
  void ClosePlayBack();

  WORD GetPort() const { return m_wPort; }
  // The bound socket, for reading while the worker is stopped (a player's Load reads the
  // stream's first bytes); INVALID_SOCKET once released.
  SOCKET GetSocket() const { return m_bSocketReleased ? INVALID_SOCKET : m_Socket; }
  LONG GetInstance() const { return m_nInstance; }
  BOOL IsInitialised() const { return m_bInitialised; }
  void SetInitialised(BOOL bInitialised) { m_bInitialised = bInitialised; }
  void SetLoopMode(LONG nLoopMode) { m_nLoopMode = nLoopMode; }

  // Diagnostics: how often a receive mode has finished its start-up steps, and how many
  // datagrams were read only to be thrown away (start-up drains and flow-control drops).
  LONG GetModeStarts() const { return m_nModeStarts.load(); }
  // How often a receive mode has returned (a pending request, or no chunk to be had).
  LONG GetModeEnds() const { return m_nModeEnds.load(); }
  LONG GetDiscardedDatagrams() const { return m_nDiscarded.load(); }

  // What the receive modes took in, lost and asked for; advanced on the worker only.
  struct Counters {
    CStatCounter datagrams, bytes, tooLong, drained, flowDropped, chunks, pauses, continues, dataRequests;
    CStatCounter firstBytes;  // datagrams of Load's first bytes, handed over by SetPreload
    CRtpReader::Counters rtp;
  };
  Counters& GetCounters() { return m_Counters; }
  // STATS_SOCKET_BOUND, _UNBOUND or _RELEASED.
  ULONG GetSocketState() const { return m_ulSocketState; }
  // Datagrams the system dropped for this receiver's sockets since the receiver was made;
  // FALSE where the platform cannot tell.
  BOOL ReadKernelDrops(ULONGLONG* pullDrops);
  // Record file: FALSE once a write fell short (a full disk) and recording stopped.
  BOOL RecordWriteFailed();
  // The receive buffer the system granted the socket, in bytes (Linux reports twice what
  // was asked, its own bookkeeping included); 0 without a socket.
  ULONG GetSocketBuffer();

  // The receive buffer the stream loop asks for unless the application names one: a burst
  // of 160 ms at 100 Mbit/s.
  static const ULONG DEFAULT_RECEIVE_BUFFER = 2097152;

  // The audio receive mode's datagram buffer: three stream chunks.
  static const LONG AUDIO_BUFFER_SIZE = 98304;
  // The unit handed to the filter.
  static const LONG CHUNK_SIZE = 32768;
  // Datagrams that are thrown away are read into a buffer this large.
  static const LONG DISCARD_BUFFER_SIZE = CHUNK_SIZE + 16;

 protected:
  DWORD ThreadProc() override;
  void StopWorker();
  void ProcessVodStream();
  void ProcessPullStream();
  void ProcessWaveAudio();
  void ProcessLiveAudio();
  void DeliverChunk(IMediaSample* pSample, BYTE* pBuffer);
  // The stream loop after a quiet time: hands on the partly gathered chunk in the chunk it
  // holds; FALSE when there was none to hand on or none to hand it in.
  BOOL HandOnPartial(CChunkAssembler* pAssembler);

 private:
  // What tells the two audio receive modes apart.
  struct AudioModeFormat {
    int nReceiveLimit;        // longer datagrams are lost
    int nShortestDatagram;    // shorter ones are ignored
    INT nSamplesPerDatagram;  // ADPCM codes decoded from each datagram
    LONG nDatagramsPerChunk;  // decoded blocks that fill one chunk
  };
  void ProcessAudio(const AudioModeFormat& format);
  // The audio modes' flow control; FALSE when this pass must end.
  BOOL AudioFlowControl(BOOL* pbAccepting);

  // Socket helpers. The socket lock keeps the worker from using a socket that another
  // thread closes (the destructor closes it while the worker may still run).
  void OpenSocket();
  void CloseSocket();
  void OpenWakeSocket();
  // bShared lets other sockets that ask for it bind the same port (several receivers of one
  // multicast group on one host); the port scan never asks, as it relies on a taken port
  // failing to bind.
  int BindSocket(WORD wPort, BOOL bShared = FALSE, ULONG ulAddress = 0);
  void SetNonBlocking();
  void SetReceiveBuffer(int cbBuffer);
  int ReceiveDatagram(BYTE* pBuffer, int cbLimit);
  // ReceiveDatagram for the data path: counts what it takes and what is too long.
  int TakeDatagram(BYTE* pBuffer, int cbLimit);
  void DiscardDatagrams(int nReceives, CStatCounter* pCounter);
  BOOL HasPreload() const { return m_iPreload < m_PreloadLengths.size(); }
  // The next preloaded datagram, copied into pBuffer; its length.
  int TakePreloaded(BYTE* pBuffer);
  // A preload waits while the filter delivers nothing (a live source not yet running): the
  // loop then reads nothing either, so that the socket's queue still follows the preload
  // when Run restarts the loop. TRUE when this start of a loop is such a wait.
  BOOL HoldPreload();
  // A non-blocking socket emptied of what is queued, counted as drained.
  void DrainQueued();
  // The application's receive options, read under the filter's state lock on the
  // application's or the graph's thread; the worker reads a copy (m_Options), which changes
  // only while it waits for a request.
  ReceiveOptions ReadOptions();
  ULONG ReceiveBufferSize() const;
  // RTP in the stream loop: payloads from the reader into the assembler until a chunk is
  // whole; one datagram is read when none is ready. TRUE when a chunk is whole.
  // bQueued FALSE: the socket is known to hold nothing, and is not asked.
  BOOL TakeRtpChunk(CChunkAssembler& assembler, BOOL bQueued, BOOL* pbIdle);
  BOOL MoveRtpPayloads(CChunkAssembler& assembler);
  // The whole chunk in m_pSampleBuffer to the record file, less what it holds already.
  void WriteChunkRecord();
  // The socket's own drop count now; FALSE where the platform cannot tell. Under m_csSocket.
  BOOL SocketDrops(ULONGLONG* pullDrops);
  // Pull loop: waits until a datagram can be read; FALSE when a request became pending or
  // the socket failed.
  BOOL WaitForDatagram();
  // Waits up to dwMilliseconds for a datagram to arrive (at once when one is queued), or
  // until WakeStreamLoop is called. The idle pause of the stream loop. FALSE when the time
  // ran out or the wake came with no datagram queued, so that the pass need not ask the
  // socket again; TRUE when one may be there.
  BOOL WaitForDatagramOrTimeout(DWORD dwMilliseconds);
  // Ends the stream loop's idle wait (or the next one) at once. Any thread.
  void WakeStreamLoop();
  // The stream loop's idle wait: as long as no pass can do anything but find nothing, until
  // the first that can. The state is the loop's own; see the loop.
  DWORD IdleWaitMilliseconds(const CChunkAssembler& assembler, BOOL bAccepting, BOOL bPartialDue, DWORD dwLastDatagram);
  BOOL IsRequestPending();
  BOOL IsInterrupted() { return m_evInterrupt.Check(); }

  // Chunk helpers.
  HRESULT AcquireChunk();
  void ReleaseChunk();
  LONG FreeChunkCount();
  // An uncommitted pool counts no chunk free, and GetBuffer would fail.
  BOOL IsPoolCommitted();
  // The filter's data entry, counted.
  void HandOn(IMediaSample* pChunk);
  // Flow-control requests to the application, counted.
  void RequestPause();
  void RequestContinue();

  // Record and playback helpers, run on the worker; they take the file lock.
  BOOL IsRecordingNow();
  BOOL IsPlayingBack();
  void WriteRecord(const BYTE* pBytes, LONG cbBytes = CHUNK_SIZE);
  // Bytes read from the playback file into the chunk; -1 when playback is off.
  LONG ReadPlayBack(BYTE* pChunk);

  CStreamFilter* m_pFilter;  // not counted
  // Set while a request is on its way: the chunk allocator's waits end on it, so that
  // whatever downstream holds, a request to the worker is served in bounded time.
  CAMEvent m_evInterrupt;
  IMemAllocatorCallbackTemp* m_pAllocator;  // the filter's chunk allocator, not counted
  SOCKET m_Socket;
  // A loopback socket that datagrams to itself wake the stream loop through: its idle wait
  // is a select on both sockets, which works alike on every socket library. INVALID_SOCKET
  // when it could not be made; the loop then keeps to its short pause.
  SOCKET m_WakeSocket;
  std::atomic<DWORD> m_dwLongestIdleWait{kLongestIdleWait};
  SOCKADDR_IN m_WakeAddress;
  BOOL m_bSocketReleased;
  BOOL m_bNonBlocking;  // FIONBIO has been set on the current socket
  ULONG m_ulSocketState;
  CCritSec m_csSocket;
  ULONGLONG m_ullClosedSocketDrops;  // the drop counts of sockets already closed; under m_csSocket
  WORD m_wPort;
  ULONG m_ulBoundAddress;  // the local address the socket is bound to (network order); 0 any
  CGroupMembership m_Membership;
  ReceiveOptions m_Options;
  CRtpReader m_Rtp;
  BOOL m_bRtpRun;     // this run of the stream loop reads RTP
  BOOL m_bRtpNewRun;  // the next chunk handed on holds the start of a new RTP run
  LONG m_nInstance;
  LONG m_nLoopMode;
  BOOL m_bInitialised;

  IMediaSample* m_pSample;
  BYTE* m_pSampleBuffer;
  LONG m_lSampleSize;
  BOOL m_bSampleFree;
  BOOL m_bSenderRunning;

  // Recording and playback. The worker takes the file lock around each write and read;
  // the application's thread takes it around opening and closing.
  CCritSec m_csFile;
  FILE* m_pRecordFile;
  BOOL m_bRecording;
  FILE* m_pPlayBackFile;
  BOOL m_bPlayBack;
  BOOL m_bRecordWriteFailed;
  std::string m_strRecordFile;   // the path the record file was opened with
  ULONGLONG m_ullRecordedBytes;  // bytes written to it
  // Bytes at the front of the stream loop's assembler that the record file holds already
  // (handed back after a partial chunk); worker only.
  ULONG m_cbRecordedAhead;

  BYTE m_AudioBuffer[AUDIO_BUFFER_SIZE];
  LONG m_lAudioFill;
  BYTE m_DiscardBuffer[DISCARD_BUFFER_SIZE];
  BYTE m_RtpDatagram[CHUNK_SIZE];
  SHORT m_PcmBuffer[CHUNK_SIZE / sizeof(SHORT)];

  std::atomic<LONG> m_nModeStarts;
  std::atomic<LONG> m_nModeEnds;
  std::atomic<LONG> m_nDiscarded;
  Counters m_Counters;

  std::string m_strPreload;
  std::vector<int> m_PreloadLengths;
  size_t m_iPreload;     // the next preloaded datagram
  size_t m_ulPreloadAt;  // where it starts in m_strPreload
  std::atomic<BOOL> m_bDelivering;
  // m_bDelivering as it was when the current receive mode was asked to start; changes only
  // while the worker waits for a request, like m_Options.
  BOOL m_bStartDelivers;
};
