// The section layer: PAT and PMT sections gathered from the payloads of one PID (pointer
// field, sections spanning packets, several in one packet), their CRC-32, and the tables
// read from whole sections. The readers take (p, cb) and never read past cb.
#pragma once
#include <baseclasses/streams.h>

#include <vector>

// Sections of PAT and PMT are 1024 bytes at most.
const ULONG TS_SECTION_MAX_BYTES = 1024;
const BYTE TS_TABLE_PAT = 0x00;
const BYTE TS_TABLE_PMT = 0x02;

// The CRC-32 of MPEG sections (polynomial 0x04C11DB7, all ones at the start, no reflection).
// A section followed by its own CRC gives 0.
DWORD SectionCrc32(const BYTE* p, ULONG cb);

// Gathers the sections of one PID from its packet payloads.
class CSectionAssembler {
 public:
  // Called for each whole section whose CRC is right.
  class CSink {
   public:
    virtual void OnSection(const BYTE* pSection, ULONG cbSection) = 0;
    virtual void OnCrcError() = 0;

   protected:
    ~CSink() = default;
  };

  CSectionAssembler() { m_Section.reserve(TS_SECTION_MAX_BYTES); }
  // One packet payload of the PID; bPayloadStart: it opens with a pointer field.
  void Add(const BYTE* p, ULONG cb, BOOL bPayloadStart, CSink* pSink);
  // A lost packet: the section being gathered is dropped.
  void Break() { m_Section.clear(); }

 private:
  // Appends bytes of the section being gathered; hands it on when whole. The bytes used.
  ULONG Gather(const BYTE* p, ULONG cb, CSink* pSink);

  std::vector<BYTE> m_Section;  // empty: waiting for a section to start
};

struct CPatEntry {
  WORD wProgram;
  WORD wPmtPid;
};

struct CPatInfo {
  BYTE bVersion;
  std::vector<CPatEntry> programs;  // without program 0 (the network's own PID)
};

struct CPmtStream {
  BYTE bStreamType;
  WORD wPid;
  BOOL bAc3;  // an AC-3 descriptor or an "AC-3" registration descriptor
};

struct CPmtInfo {
  WORD wProgram;
  BYTE bVersion;
  WORD wPcrPid;
  std::vector<CPmtStream> streams;
};

// A whole section (its CRC already checked) read as a table. FALSE for another table, a
// section not yet in force (current_next 0), or lengths that do not fit.
BOOL ReadPat(const BYTE* p, ULONG cb, CPatInfo* pInfo);
BOOL ReadPmt(const BYTE* p, ULONG cb, CPmtInfo* pInfo);
