// Bit-level reading of codec headers.
#include "parser/BitReader.h"

// Copies a NAL unit without its emulation-prevention bytes and decodes bit fields from a buffer,
// most significant bit first. The readers share a position that only moves forward and a failure
// flag that, once set, stays set. The exp-Golomb readers are built on the fixed-width one, so its
// bounds check covers them too.
ULONG RemoveEmulationPrevention(const BYTE* p, ULONG cb, BYTE* pOut, ULONG cbOut) {
  ULONG nOut = 0;
  int nZeros = 0;
  for (ULONG i = 0; i < cb && nOut < cbOut; ++i) {
    if (nZeros >= 2 && p[i] == 0x03) {
      nZeros = 0;
      continue;
    }
    nZeros = p[i] == 0 ? nZeros + 1 : 0;
    pOut[nOut++] = p[i];
  }
  return nOut;
}

DWORD CBitReader::ReadBits(int nBits) {
  // m_iBit never passes m_cBits, so the subtraction cannot wrap; a negative nBits is refused
  // before the cast would make it huge.
  if (m_bFailed || nBits < 0 || nBits > 32 || m_cBits - m_iBit < ULONGLONG(nBits)) {
    m_bFailed = TRUE;
    return 0;
  }
  DWORD dwValue = 0;
  for (int i = 0; i < nBits; ++i) {
    const BYTE b = m_p[m_iBit >> 3];
    dwValue = (dwValue << 1) | ((b >> (7 - (m_iBit & 7))) & 1);
    ++m_iBit;
  }
  return dwValue;
}

// Counts the zeros before the first 1, then reads as many bits again: 00101 has two zeros and the
// suffix 01, giving 3 + 1 = 4.
DWORD CBitReader::ReadUe() {
  int nZeros = 0;
  while (!m_bFailed && ReadBits(1) == 0) {
    if (++nZeros > 31) m_bFailed = TRUE;
  }
  if (m_bFailed) return 0;
  if (nZeros == 0) return 0;
  // 2^n - 1 + the n bits that follow; with n = 31 that stays inside 32 bits.
  return ((DWORD(1) << nZeros) - 1) + ReadBits(nZeros);
}

LONG CBitReader::ReadSe() {
  const DWORD k = ReadUe();
  // Its magnitude would not fit.
  if (k == 0xFFFFFFFFu) {
    m_bFailed = TRUE;
    return 0;
  }
  // 1, 2, 3, 4 ... map to 1, -1, 2, -2 ...
  const LONG lMagnitude = LONG((k >> 1) + (k & 1));
  return (k & 1) ? lMagnitude : -lMagnitude;
}

void CBitReader::Skip(ULONG nBits) {
  if (m_bFailed || m_cBits - m_iBit < nBits) {
    m_bFailed = TRUE;
    return;
  }
  m_iBit += nBits;
}
