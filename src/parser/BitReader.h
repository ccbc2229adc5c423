// Bit-level reading of codec headers: the RBSP of a NAL unit (emulation-prevention bytes
// taken out first) and the fixed-width and exp-Golomb fields in it. Every read is checked
// against the end; one that would pass it yields 0 and leaves the reader failed, so a
// header read through it can be judged once, at the end.
#pragma once
#include <baseclasses/streams.h>

// Copies the NAL unit's bytes at (p, cb) to pOut without the 03 of every 00 00 03, at
// most cbOut bytes; the count written.
ULONG RemoveEmulationPrevention(const BYTE* p, ULONG cb, BYTE* pOut, ULONG cbOut);

class CBitReader {
 public:
  CBitReader(const BYTE* p, ULONG cb) : m_p(p), m_cBits(ULONGLONG(cb) * 8), m_iBit(0), m_bFailed(FALSE) {}

  // nBits from 0 to 32, most significant first.
  DWORD ReadBits(int nBits);
  BOOL ReadFlag() { return ReadBits(1) != 0; }
  // ue(v): at most 32 bits of value; a longer code fails the reader.
  DWORD ReadUe();
  // se(v)
  LONG ReadSe();
  void Skip(ULONG nBits);
  // For a value the caller finds out of range: later reads fail too.
  void Fail() { m_bFailed = TRUE; }

  BOOL Failed() const { return m_bFailed; }
  ULONGLONG BitsLeft() const { return m_bFailed ? 0 : m_cBits - m_iBit; }

 private:
  const BYTE* m_p;
  ULONGLONG m_cBits;
  ULONGLONG m_iBit;
  BOOL m_bFailed;
};
