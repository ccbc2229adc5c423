// Locks, events, the worker thread with its request channel, and 64-bit scaling.
#include <baseclasses/wxutil.h>

#ifdef _WIN32
#include <objbase.h>
#endif

#include <cstdint>

// ---- CCritSec ------------------------------------------------------------------------

CCritSec::CCritSec() { InitializeCriticalSection(&m_CritSec); }
CCritSec::~CCritSec() { DeleteCriticalSection(&m_CritSec); }
void CCritSec::Lock() { EnterCriticalSection(&m_CritSec); }
void CCritSec::Unlock() { LeaveCriticalSection(&m_CritSec); }

// ---- CAMEvent ------------------------------------------------------------------------

CAMEvent::CAMEvent(BOOL fManualReset, HRESULT* phr) {
  m_hEvent = CreateEvent(nullptr, fManualReset, FALSE, nullptr);
  // phr is written only on failure, so several events can share one HRESULT without a later
  // success hiding an earlier error.
  if (m_hEvent == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
}

CAMEvent::~CAMEvent() {
  if (m_hEvent) CloseHandle(m_hEvent);
}

void CAMEvent::Set() { SetEvent(m_hEvent); }
void CAMEvent::Reset() { ResetEvent(m_hEvent); }
// FALSE covers a timeout and a failed wait alike. On an auto-reset event a successful wait, even
// through Check, uses up the signal.
BOOL CAMEvent::Wait(DWORD dwTimeout) { return WaitForSingleObject(m_hEvent, dwTimeout) == WAIT_OBJECT_0; }

// ---- CAMThread -----------------------------------------------------------------------

// The request event is manual-reset: it stays set from CallWorker until Reply, so that
// CheckRequest keeps seeing the pending request.
CAMThread::CAMThread(HRESULT* phr)
    : m_hThread(nullptr), m_EventSend(TRUE, phr), m_EventComplete(FALSE, phr), m_dwParam(0), m_dwReturnVal(0) {}

CAMThread::~CAMThread() { Close(); }

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv) {
  HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CAMThread* pThread = static_cast<CAMThread*>(pv);
  DWORD result;
  {
    CAutoLock lock(&pThread->m_WorkerLock);
    result = pThread->ThreadProc();
  }
  if (SUCCEEDED(hrCom)) CoUninitialize();
  return result;
}

BOOL CAMThread::Create() {
  CAutoLock lock(&m_AccessLock);
  // The handle stays set until Close, so a thread that has already returned still blocks a new
  // one.
  if (ThreadExists()) return FALSE;
  DWORD threadId = 0;
  m_hThread = CreateThread(nullptr, 0, InitialThreadProc, this, 0, &threadId);
  return m_hThread != nullptr ? TRUE : FALSE;
}

// m_AccessLock is held until the reply arrives, so one request at a time uses the single parameter
// and result fields. The parameter is stored before the event is set, since the worker may read it
// at once. A worker that never replies blocks the caller for good.
DWORD CAMThread::CallWorker(DWORD dwParam) {
  CAutoLock lock(&m_AccessLock);
  if (!ThreadExists()) return static_cast<DWORD>(E_FAIL);
  m_dwParam = dwParam;
  m_EventSend.Set();
  m_EventComplete.Wait();
  return m_dwReturnVal;
}

// Sends no request of its own: the worker must already have been told to leave ThreadProc, or this
// waits forever. A second call finds no handle and does nothing.
void CAMThread::Close() {
  HANDLE hThread = m_hThread;
  m_hThread = nullptr;
  if (hThread) {
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
  }
}

// Leaves the request pending, so calling it again before Reply returns the same parameter.
DWORD CAMThread::GetRequest() {
  m_EventSend.Wait();
  return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* pParam) {
  if (!m_EventSend.Check()) return FALSE;
  if (pParam) *pParam = m_dwParam;
  return TRUE;
}

void CAMThread::Reply(DWORD dw) {
  m_dwReturnVal = dw;
  // Clear the request before waking the client: its next request must not be mistaken
  // for this one.
  m_EventSend.Reset();
  m_EventComplete.Set();
}

// ---- llMulDiv ------------------------------------------------------------------------

namespace {

// An unsigned 128-bit value; 32-bit Windows compilers have no native 128-bit type.
struct Unsigned128 {
  uint64_t high;
  uint64_t low;
};

// Long multiplication on 32-bit halves. middle adds three values below 2^32, so it cannot
// overflow, and its upper half is the carry into high. With a = b = 2^32 only highHigh is
// non-zero, giving high 1 and low 0.
Unsigned128 Multiply64(uint64_t a, uint64_t b) {
  const uint64_t aLow = a & 0xFFFFFFFFu, aHigh = a >> 32;
  const uint64_t bLow = b & 0xFFFFFFFFu, bHigh = b >> 32;
  const uint64_t lowLow = aLow * bLow;
  const uint64_t lowHigh = aLow * bHigh;
  const uint64_t highLow = aHigh * bLow;
  const uint64_t highHigh = aHigh * bHigh;
  const uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFFu) + (highLow & 0xFFFFFFFFu);
  Unsigned128 result;
  result.low = (middle << 32) | (lowLow & 0xFFFFFFFFu);
  result.high = highHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
  return result;
}

Unsigned128 Add(Unsigned128 a, Unsigned128 b) {
  Unsigned128 result;
  result.low = a.low + b.low;
  result.high = a.high + b.high + (result.low < a.low ? 1 : 0);
  return result;
}

// Two's complement negation.
Unsigned128 Negate(Unsigned128 a) {
  Unsigned128 result;
  result.low = ~a.low + 1;
  result.high = ~a.high + (result.low == 0 ? 1 : 0);
  return result;
}

bool IsNegative(Unsigned128 a) { return (a.high >> 63) != 0; }

Unsigned128 FromSigned(int64_t v) {
  Unsigned128 result;
  result.low = static_cast<uint64_t>(v);
  result.high = v < 0 ? ~uint64_t{0} : 0;
  return result;
}

// Subtracting as unsigned gives 2^63 for INT64_MIN, whose negation does not fit a signed value.
uint64_t Magnitude(int64_t v) { return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Shift-and-subtract division of a 128-bit value by a non-zero 64-bit one.
Unsigned128 Divide(Unsigned128 dividend, uint64_t divisor) {
  Unsigned128 quotient{0, 0};
  uint64_t remainder = 0;
  for (int bit = 127; bit >= 0; --bit) {
    const uint64_t next = bit >= 64 ? (dividend.high >> (bit - 64)) & 1 : (dividend.low >> bit) & 1;
    // The shift drops this bit, so the true remainder is 2^64 larger and exceeds any divisor; the
    // wrapping subtraction still gives the right value. It arises only for divisors above 2^63.
    const bool carry = (remainder >> 63) != 0;
    remainder = (remainder << 1) | next;
    if (carry || remainder >= divisor) {
      remainder -= divisor;
      if (bit >= 64)
        quotient.high |= uint64_t{1} << (bit - 64);
      else
        quotient.low |= uint64_t{1} << bit;
    }
  }
  return quotient;
}

}  // namespace

// Works on magnitudes and puts the sign back at the end, which makes the division truncate toward
// zero: 7 * -3 / 2 divides 21 by 2 and returns -10.
LONGLONG WINAPI llMulDiv(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG d) {
  const LONGLONG maximum = INT64_MAX;
  const LONGLONG minimum = INT64_MIN;

  Unsigned128 product = Multiply64(Magnitude(a), Magnitude(b));
  if ((a < 0) != (b < 0)) product = Negate(product);
  // The product is at most 2^126 in magnitude, so adding d cannot overflow the signed 128 bits.
  const Unsigned128 sum = Add(product, FromSigned(d));
  const bool sumNegative = IsNegative(sum);

  // Division by zero and results beyond 64 bits saturate toward the sign of the result.
  if (c == 0) return sumNegative ? minimum : maximum;
  const bool negative = sumNegative != (c < 0);
  const Unsigned128 quotient = Divide(sumNegative ? Negate(sum) : sum, Magnitude(c));
  // The negative side reaches one further: 2^63 is allowed there and becomes INT64_MIN.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(maximum);
  if (quotient.high != 0 || quotient.low > limit) return negative ? minimum : maximum;
  return negative ? static_cast<LONGLONG>(uint64_t{0} - quotient.low) : static_cast<LONGLONG>(quotient.low);
}
