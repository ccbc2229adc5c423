// CTimeBase: turns 33-bit 90 kHz presentation stamps into sample times. The first stamp
// sets the base (0.3 s before it); every later stamp is placed the nearer way round the
// 33-bit clock from the one before, so that a real roll-over goes on counting forward and a
// stamp a little below the base gets a time a little below the base's.
//
// A stamp that lands more than kJumpTicks before or after the furthest point the stream
// has reached is not a step of this stream (a sender that loops, a splice, a damaged
// stamp): it starts a new base that puts it at that furthest point, so the times delivered
// go on from where they were. The same happens for the first stamp after a break the caller
// knows of (a transport stream's discontinuity indicator); a gap of known length (data the
// caller threw away) moves the base by that length instead. Convert says when it re-based,
// so that the caller can mark the next sample of each stream as a discontinuity.
//
// One thread converts (the parser's caller, under the filter's data lock); Reset may come
// from the thread that stops the graph, and only clears the flag.
#pragma once
#include <baseclasses/streams.h>

#include <atomic>

class CTimeBase {
 public:
  // One period of the 33-bit clock.
  static const LONGLONG kPeriod = LONGLONG(1) << 33;
  // The first stamped sample gets 0.3 s, so that the stream starts a little ahead of the clock.
  static const LONGLONG kLeadTicks = 27000;
  // Five seconds: five times the longest a byte may stay in the decoder's buffers of a
  // conforming multiplex, so no two stamps of one multiplex near each other in the bytes
  // (audio behind video, reordered pictures) lie this far apart.
  static const LONGLONG kJumpTicks = 5 * 90000;

  CTimeBase();

  BOOL IsSet() const { return m_bSet; }
  // The base in 90 kHz ticks; only its place on the 33-bit clock matters.
  LONGLONG Base() const { return m_llBase; }
  // Sets the base from a first stamp: that stamp gets kLeadTicks.
  void Set(LONGLONG llPts);
  // Re-arms: the next stamp sets the base anew.
  void Reset() { m_bSet = FALSE; }
  // Moves the base by llTicks: later times are that much earlier (later when negative).
  void Adjust(LONGLONG llTicks);
  // The next stamp starts a new base that continues the times so far.
  void BreakAtNextStamp() { m_bBreakPending = TRUE; }
  // About llTicks of the stream went by unseen (data the caller threw away): the base moves
  // with the stamps, so that the times go on from where they were as if nothing was lost.
  void Skip(LONGLONG llTicks) { m_llBase = LONGLONG(ULONGLONG(m_llBase) + ULONGLONG(llTicks)); }
  // The sample time of a stamp, in 100 ns units; the base must be set. *pbRebased (may be
  // null) says whether this stamp started a new base.
  REFERENCE_TIME Convert(LONGLONG llPts, BOOL* pbRebased);

 private:
  LONGLONG m_llBase;
  std::atomic<BOOL> m_bSet;
  BOOL m_bBreakPending;
  // The last stamp's distance from the base on the 33-bit clock, the stream's position in
  // ticks from the base (counting the times the clock went round), and the furthest
  // position reached.
  LONGLONG m_llLastDelta;
  LONGLONG m_llPosition;
  LONGLONG m_llFurthest;
};
