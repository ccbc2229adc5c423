// CRtpReader: takes the RTP header off each datagram and hands the payloads on in sequence
// order, before they reach the chunk assembler. The stream loop and the first-bytes wait of
// Load both use it, so that everything after it sees the payload stream as a UDP stream.
//
// Sequence numbers: a datagram that arrives ahead of a missing one is held in a small
// window until the missing one comes (put back in order), the window is full or the held one
// has waited too long (the missing ones are then counted lost); a repeated datagram is
// dropped; a change of SSRC or a jump far outside the window starts a new run, which the
// payload that begins it reports, as a restarted sender's stream does.
#pragma once
#include <baseclasses/streams.h>

#include <vector>

#include "support/StatCounter.h"

// One RTP datagram as read from its header.
struct RtpPacket {
  const BYTE* pPayload;  // inside the datagram
  ULONG cbPayload;       // without the padding
  WORD wSequence;
  DWORD dwTimestamp;
  DWORD dwSsrc;
  BYTE bPayloadType;
};

// RTP version 2 with its CSRC list, header extension and padding, carrying payload type 33
// (MPEG transport stream) or a dynamic type (96 to 127, a transport or program stream);
// FALSE for anything else, or a header that runs past the datagram.
BOOL ReadRtpPacket(const BYTE* pData, ULONG cbData, RtpPacket* pPacket);

class CRtpReader {
 public:
  // Datagrams held out of order at most: at 1316-byte payloads (seven transport packets) a
  // 10 Mbit/s stream sends about 950 a second, so this is about 34 ms of it; it also bounds
  // the memory held (one datagram's room each).
  static const int kWindowPackets = 32;
  // How long a datagram is held for a missing one before that one is given up: longer than
  // the reordering that link aggregation, Wi-Fi retransmission or several paths cause (a few
  // milliseconds), short beside what any player buffers.
  static const DWORD kWindowMilliseconds = 50;
  // A sequence jump at least this far (ahead, or behind and not a recent datagram) is a new
  // run: over a second of a 10 Mbit/s stream gone, or a sender that restarted with a new
  // random sequence number.
  static const int kFarJump = 1024;

  struct Counters {
    CStatCounter lost, duplicates, reordered, notRtp, newRuns;
  };

  CRtpReader();
  CRtpReader(const CRtpReader&) = delete;
  CRtpReader& operator=(const CRtpReader&) = delete;

  // Makes room for the window (each datagram up to cbDatagramLimit bytes) and counts into
  // pCounters, which outlives the reader; FALSE when the memory cannot be had.
  BOOL Init(ULONG cbDatagramLimit, Counters* pCounters);
  // Forgets every sequence and held datagram: the next datagram starts the first run.
  void Reset();

  // One datagram as it arrived at dwNow (milliseconds). bKeep FALSE: it is thrown away
  // (flow control, a start-up drain) but still takes its place in the sequence, so that it
  // is not counted lost. The caller takes every payload that Next gives before the next
  // Push; one that cannot wait is dropped, and counted lost when its place is given up.
  void Push(const BYTE* pDatagram, ULONG cbDatagram, DWORD dwNow, BOOL bKeep = TRUE);
  // Time goes on without a datagram: a held one may have waited long enough.
  void Tick(DWORD dwNow) { m_dwNow = dwNow; }
  // From now on nothing is waited for: every held payload is ready (the end of a read).
  void Flush() { m_bFlush = TRUE; }
  // The next payload in order, valid until the next Push; *pbNewRun TRUE when it starts a
  // new run. FALSE when none is ready.
  BOOL Next(const BYTE** ppPayload, ULONG* pcbPayload, BOOL* pbNewRun);

  int HeldCount() const { return m_nHeld; }

 private:
  struct Slot {
    BOOL bFull;
    WORD wSequence;
    DWORD dwArrival;
    ULONG cbPayload;  // 0 for a datagram that was thrown away
    BYTE* pData;
  };
  enum DeferredKind { DEFER_NONE, DEFER_GAP, DEFER_NEW_RUN };

  void Store(Slot& slot, const RtpPacket& packet, BOOL bKeep);
  void Defer(const RtpPacket& packet, BOOL bKeep, DeferredKind kind);
  // Places the deferred datagram once it fits; FALSE while it does not yet.
  BOOL PlaceDeferred();
  // The missing datagram at the head is given up.
  BOOL GiveUpHead() const;

  Counters* m_pCounters;
  ULONG m_cbLimit;
  std::vector<BYTE> m_Memory;
  Slot m_Slots[kWindowPackets];
  Slot m_Deferred;
  DeferredKind m_nDeferred;
  DWORD m_dwDeferredSsrc;
  BOOL m_bStarted;
  WORD m_wHead;    // the sequence number of the next payload to hand on
  WORD m_wNewest;  // the highest sequence number held
  DWORD m_dwSsrc;
  int m_nHeld;
  unsigned long long m_ullHistory;  // bit n: sequence m_wHead - 1 - n arrived
  BOOL m_bNewRunNext;
  BOOL m_bFlush;
  DWORD m_dwNow;
};
