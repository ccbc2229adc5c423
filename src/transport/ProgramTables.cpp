#include "transport/ProgramTables.h"

namespace {

// 3 bytes of table id and section length, and the 5 bytes of the long form after them.
const ULONG kSectionHeaderBytes = 3;
const ULONG kLongHeaderBytes = 8;
const ULONG kCrcBytes = 4;

ULONG SectionLength(const BYTE* p) { return kSectionHeaderBytes + (((ULONG(p[1]) & 0x0F) << 8) | p[2]); }

struct CCrcTable {
  DWORD adw[256];
  CCrcTable() {
    for (DWORD i = 0; i < 256; ++i) {
      DWORD c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      adw[i] = c;
    }
  }
};

// The long form's common checks: syntax bit, whole length, in force. The end of the loop
// area (before the CRC) in *pcbEnd.
BOOL ReadLongHeader(const BYTE* p, ULONG cb, BYTE bTable, BYTE* pbVersion, ULONG* pcbEnd) {
  if (cb < kLongHeaderBytes + kCrcBytes || p[0] != bTable || (p[1] & 0x80) == 0) return FALSE;
  const ULONG cbSection = SectionLength(p);
  if (cbSection > cb || cbSection < kLongHeaderBytes + kCrcBytes) return FALSE;
  if ((p[5] & 0x01) == 0) return FALSE;
  *pbVersion = (p[5] >> 1) & 0x1F;
  *pcbEnd = cbSection - kCrcBytes;
  return TRUE;
}

WORD Read13(const BYTE* p) { return WORD(((p[0] & 0x1F) << 8) | p[1]); }
ULONG Read12(const BYTE* p) { return ((ULONG(p[0]) & 0x0F) << 8) | p[1]; }

// An AC-3 descriptor (DVB 0x6A, ATSC 0x81) or a registration descriptor naming AC-3.
BOOL DescribesAc3(const BYTE* p, ULONG cb) {
  for (ULONG i = 0; i + 2 <= cb;) {
    const BYTE bTag = p[i];
    const ULONG cbDescriptor = p[i + 1];
    if (i + 2 + cbDescriptor > cb) break;
    if (bTag == 0x6A || bTag == 0x81) return TRUE;
    if (bTag == 0x05 && cbDescriptor >= 4 && p[i + 2] == 'A' && p[i + 3] == 'C' && p[i + 4] == '-' && p[i + 5] == '3')
      return TRUE;
    i += 2 + cbDescriptor;
  }
  return FALSE;
}

}  // namespace

DWORD SectionCrc32(const BYTE* p, ULONG cb) {
  static const CCrcTable table;
  DWORD crc = 0xFFFFFFFFu;
  for (ULONG i = 0; i < cb; ++i) crc = (crc << 8) ^ table.adw[((crc >> 24) ^ p[i]) & 0xFF];
  return crc;
}

void CSectionAssembler::Add(const BYTE* p, ULONG cb, BOOL bPayloadStart, CSink* pSink) {
  ULONG i = 0;
  if (bPayloadStart) {
    if (cb == 0) return;
    const ULONG cbPointer = p[0];
    i = 1;
    // The bytes before the new section end the one being gathered.
    if (!m_Section.empty()) {
      const ULONG cbTail = cbPointer < cb - i ? cbPointer : cb - i;
      Gather(p + i, cbTail, pSink);
      m_Section.clear();
    }
    if (cbPointer > cb - i) return;  // a pointer past the payload: nothing starts here
    i += cbPointer;
  } else if (m_Section.empty()) {
    return;  // the middle of a section whose start was not seen
  }
  while (i < cb) {
    if (m_Section.empty() && p[i] == 0xFF) return;  // stuffing to the end of the packet
    i += Gather(p + i, cb - i, pSink);
  }
}

ULONG CSectionAssembler::Gather(const BYTE* p, ULONG cb, CSink* pSink) {
  ULONG cbUsed = 0;
  // Up to the three bytes that tell the length first, then up to the length.
  while (cbUsed < cb) {
    const ULONG cbHave = ULONG(m_Section.size());
    ULONG cbWant = kSectionHeaderBytes;
    if (cbHave >= kSectionHeaderBytes) {
      cbWant = SectionLength(m_Section.data());
      if (cbWant > TS_SECTION_MAX_BYTES) {
        // No table of ours is this long: the rest of the packet is not trusted either.
        m_Section.clear();
        return cb;
      }
    }
    if (cbHave == cbWant) break;
    const ULONG cbTake = cbWant - cbHave < cb - cbUsed ? cbWant - cbHave : cb - cbUsed;
    m_Section.insert(m_Section.end(), p + cbUsed, p + cbUsed + cbTake);
    cbUsed += cbTake;
    if (m_Section.size() >= kSectionHeaderBytes && m_Section.size() == SectionLength(m_Section.data())) break;
  }
  const ULONG cbHave = ULONG(m_Section.size());
  if (cbHave >= kSectionHeaderBytes && cbHave == SectionLength(m_Section.data())) {
    if (SectionCrc32(m_Section.data(), cbHave) == 0) {
      pSink->OnSection(m_Section.data(), cbHave);
    } else {
      pSink->OnCrcError();
    }
    m_Section.clear();
  }
  return cbUsed;
}

BOOL ReadPat(const BYTE* p, ULONG cb, CPatInfo* pInfo) {
  ULONG cbEnd = 0;
  BYTE bVersion = 0;
  if (!ReadLongHeader(p, cb, TS_TABLE_PAT, &bVersion, &cbEnd)) return FALSE;
  pInfo->bVersion = bVersion;
  pInfo->programs.clear();
  for (ULONG i = kLongHeaderBytes; i + 4 <= cbEnd; i += 4) {
    const WORD wProgram = WORD((p[i] << 8) | p[i + 1]);
    if (wProgram == 0) continue;
    pInfo->programs.push_back({wProgram, Read13(p + i + 2)});
  }
  return TRUE;
}

BOOL ReadPmt(const BYTE* p, ULONG cb, CPmtInfo* pInfo) {
  ULONG cbEnd = 0;
  BYTE bVersion = 0;
  if (!ReadLongHeader(p, cb, TS_TABLE_PMT, &bVersion, &cbEnd)) return FALSE;
  if (cbEnd < 12) return FALSE;
  pInfo->wProgram = WORD((p[3] << 8) | p[4]);
  pInfo->bVersion = bVersion;
  pInfo->wPcrPid = Read13(p + 8);
  pInfo->streams.clear();
  const ULONG cbProgramInfo = Read12(p + 10);
  if (12 + cbProgramInfo > cbEnd) return FALSE;
  for (ULONG i = 12 + cbProgramInfo; i + 5 <= cbEnd;) {
    const ULONG cbInfo = Read12(p + i + 3);
    if (i + 5 + cbInfo > cbEnd) return FALSE;
    pInfo->streams.push_back({p[i], Read13(p + i + 1), DescribesAc3(p + i + 5, cbInfo)});
    i += 5 + cbInfo;
  }
  return TRUE;
}
