#include "parser/TimeBase.h"

#include <algorithm>

namespace {

// Positions are kept within a bound that no real stream reaches, so that the arithmetic
// stays defined whatever the stamps are (ticks * 1000 fits in 64 bits).
const LONGLONG kPositionLimit = LONGLONG(1) << 53;

LONGLONG Clamp(LONGLONG llTicks) { return std::max(-kPositionLimit, std::min(kPositionLimit, llTicks)); }

// A value on the 33-bit clock, in [0, 2^33).
LONGLONG OnClock(LONGLONG llTicks) { return LONGLONG(ULONGLONG(llTicks) & ULONGLONG(CTimeBase::kPeriod - 1)); }

}  // namespace

CTimeBase::CTimeBase()
    : m_llBase(0), m_bSet(FALSE), m_bBreakPending(FALSE), m_llLastDelta(0), m_llPosition(0), m_llFurthest(0) {}

void CTimeBase::Set(LONGLONG llPts) {
  m_llBase = LONGLONG(ULONGLONG(llPts) - ULONGLONG(kLeadTicks));
  // The stream starts anew at this stamp: what was reached against the old base does not
  // apply to this one.
  m_llLastDelta = kLeadTicks;
  m_llPosition = kLeadTicks;
  m_llFurthest = kLeadTicks;
  m_bBreakPending = FALSE;
  m_bSet = TRUE;
}

void CTimeBase::Adjust(LONGLONG llTicks) {
  // Wrapping is harmless here, overflow is not.
  m_llBase = LONGLONG(ULONGLONG(m_llBase) + ULONGLONG(llTicks));
  // The stream's own progression is unchanged: the next stamp's distance from the moved base
  // is measured against the last one's from it, so no shift ever looks like a jump.
  m_llLastDelta = LONGLONG(ULONGLONG(m_llLastDelta) - ULONGLONG(llTicks));
  const LONGLONG llShift = Clamp(llTicks);
  m_llPosition = Clamp(m_llPosition - llShift);
  m_llFurthest = Clamp(m_llFurthest - llShift);
}

REFERENCE_TIME CTimeBase::Convert(LONGLONG llPts, BOOL* pbRebased) {
  const LONGLONG d = OnClock(LONGLONG(ULONGLONG(llPts) - ULONGLONG(m_llBase)));
  // The signed step from the last stamp, the nearer way round the clock: a stamp past the
  // clock's end going forward counts on, one just below the base lies just below it.
  LONGLONG step = OnClock(d - m_llLastDelta);
  if (step >= kPeriod / 2) step -= kPeriod;
  const LONGLONG llNext = m_llPosition + step;

  const BOOL bJump = llNext < m_llFurthest - kJumpTicks || llNext > m_llFurthest + kJumpTicks;
  const BOOL bRebase = m_bBreakPending || bJump;
  if (bRebase) {
    // A new base that puts this stamp where the stream had got to.
    m_llBase = LONGLONG(ULONGLONG(llPts) - ULONGLONG(m_llFurthest));
    m_llLastDelta = OnClock(m_llFurthest);
    m_llPosition = m_llFurthest;
    m_bBreakPending = FALSE;
  } else {
    m_llLastDelta = d;
    m_llPosition = Clamp(llNext);
    m_llFurthest = std::max(m_llFurthest, m_llPosition);
  }
  if (pbRebased) *pbRebased = bRebase;
  // 10,000,000 / 90,000 in lowest terms.
  return m_llPosition * 1000 / 9;
}
