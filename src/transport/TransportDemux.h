// CTransportDemux: a transport stream from the packets up. Init reads the first data: the
// packet stride, the PAT, the PMTs, the program to play and each of its streams' headers,
// and has one pin made per stream the stream-type table can type. Parse then walks every
// window of received bytes packet by packet (across chunk boundaries, regaining a lost sync
// by the stride test), follows the PAT and PMT, checks each PID's continuity, and gathers
// each stream's PES packets whole, handing each payload to its pin with its time.
//
// The time base is the parser's own, through its functions; the PCR only tells where the
// sender's clock jumped, so that the mapping can go on without a jump.
#pragma once
#include <baseclasses/streams.h>
#include <quillcast/quillcast.h>

#include <vector>

#include "transport/ProgramTables.h"
#include "transport/StreamTypes.h"
#include "transport/TransportPackets.h"

class CCodecDelivery;
class CParserCallback;
class CSampleSink;
class CStreamParser;

// One elementary stream of the program that has a pin, and its PES being gathered.
struct CTsStream {
  WORD wPid;  // TS_PID_NULL once the stream went from the PMT
  BYTE bStreamType;
  TsCodec codec;
  CSampleSink* pSink;
  BOOL bWholePacket;  // the pin takes whole PES packets, header included

  std::vector<BYTE> pes;  // the PES packet so far, from its start code
  BOOL bGathering;
  BOOL bHeaderRead;
  ULONG cbHeader;    // start code to the first payload byte, once read
  ULONG cbExpected;  // 6 plus the length field; 0 for a length left open
  BOOL bRandomAccess;
  BOOL bHasPts, bHasDts;
  LONGLONG llPts, llDts;
  REFERENCE_TIME rtTime;
  BOOL bTimeValid;
  BOOL bDiscontinuity;  // the next sample marks one
  // The demux's, for H.264, HEVC and AAC; else null.
  CCodecDelivery* pCodec;
  BOOL bClockJumped;  // the sender's clock jumped: the first payload stamped on the new clock marks it
};

class CTransportDemux final : private CSectionAssembler::CSink {
 public:
  CTransportDemux(CStreamParser* pParser, CParserCallback* pCallback);
  ~CTransportDemux();
  CTransportDemux(const CTransportDemux&) = delete;
  CTransportDemux& operator=(const CTransportDemux&) = delete;

  // TRUE when the first data is a transport stream: sync bytes at one stride over several
  // packets, wherever they begin.
  static BOOL IsTransportStream(const BYTE* p, ULONG cb);

  // The first data of a transport stream. ulProgram 0: the first program of the PAT with a
  // stream the table can type. S_OK with the pins made; VFW_E_NOT_FOUND for a program the
  // PAT does not hold, VFW_E_UNSUPPORTED_STREAM when the first data lacks the PAT or the
  // program's PMT: then no pin is made.
  HRESULT Init(const BYTE* p, ULONG cb, ULONG ulProgram);
  void Parse(const BYTE* p, ULONG cb, ULONG* pcbConsumed);
  // Each pin's connection decides whether it takes payloads or whole PES packets.
  void RefreshDeliveryModes();
  // The stream ended: each PES of open length being gathered is whole as far as the data
  // goes, and goes to its pin (nothing else marks its end). One whose length says more
  // stays short and is not delivered.
  void EndOfStream();

  WORD GetProgram() const { return m_wProgram; }
  ULONG GetStride() const { return m_cbStride; }
  const std::vector<CTsStream*>& Streams() const { return m_Streams; }
  // The program's streams without a pin, as the tables listed them; bounded.
  const std::vector<STREAM_UNTYPED_STREAM>& Untyped() const { return m_Untyped; }

  // Whether the first data held all that the pins need: the PAT, the chosen program's PMT,
  // and a header for every stream it can type. The rule for ending the first data; it uses
  // neither the parser nor the callback, so a demultiplexer made with none may answer it.
  BOOL HasPinInformation(const BYTE* p, ULONG cb, ULONG ulProgram);
  // Every stream marks its next sample as a discontinuity (the time base started anew).
  void MarkDiscontinuities();

 private:
  enum PidRole : BYTE { PID_NONE, PID_PAT, PID_PMT, PID_STREAM };

  // The first data's tables, read by one pass over its packets.
  struct CFirstTables {
    BOOL bHavePat = FALSE;
    CPatInfo pat;
    std::vector<CPmtInfo> pmts;
    const CPmtInfo* FindPmt(WORD wProgram) const;
  };
  void ReadFirstTables(const BYTE* p, ULONG cb, CFirstTables* pTables);
  // The stride, the tables and the program to play, from the first data: its PMT, or the
  // failure Init returns.
  HRESULT ReadFirstData(const BYTE* p, ULONG cb, ULONG ulProgram, CFirstTables* pTables, const CPmtInfo** ppPmt);
  // The program to play: its PMT, or the failure Init returns.
  HRESULT ChooseProgram(const CFirstTables& tables, ULONG ulProgram, const CPmtInfo** ppPmt);
  // The payload bytes of a PID in the first data, PES headers left out, from its first PES start.
  void GatherPayloads(const BYTE* p, ULONG cb, WORD wPid, std::vector<BYTE>* pBytes);
  // Calls f for each packet of the first data, in order.
  template <class F>
  void ForEachFirstPacket(const BYTE* p, ULONG cb, F f);

  void OnSection(const BYTE* pSection, ULONG cbSection) override;
  void OnCrcError() override;

  void ReadPacket(const BYTE* p);
  void CheckPcr(const CTsPacket& packet);
  void AddToStream(CTsStream* pStream, const CTsPacket& packet);
  // Reads the PES header once it is all there. FALSE: no PES packet: thrown away.
  BOOL ReadPesHeader(CTsStream* pStream);
  void Deliver(CTsStream* pStream);
  // Drops the PES being gathered; counted when bCount.
  void Drop(CTsStream* pStream, BOOL bCount);
  void ApplyPmt(const CPmtInfo& pmt);
  void MapPids();
  void LogUntyped(const CPmtInfo& pmt, const std::vector<BOOL>& typed);

  CStreamParser* m_pParser;      // not owned: the time base and the counts
  CParserCallback* m_pCallback;  // not owned
  ULONG m_cbStride;
  ULONG m_cbStrideLeft;  // of the last packet's stride, still to come in the next window
  WORD m_wProgram;
  WORD m_wPmtPid;
  WORD m_wPcrPid;
  BYTE m_bPmtVersion;
  BYTE m_bPatVersion;
  BOOL m_bPatSeen;
  std::vector<CTsStream*> m_Streams;
  std::vector<STREAM_UNTYPED_STREAM> m_Untyped;
  std::vector<BYTE> m_Roles;              // PidRole by PID
  std::vector<WORD> m_StreamOf;           // index into m_Streams by PID, for PID_STREAM
  std::vector<WORD> m_PmtPids;            // the streams of the PMT in force
  std::vector<CContinuity> m_Continuity;  // by PID
  CSectionAssembler m_PatSections;
  CSectionAssembler m_PmtSections;
  // Each PAT and PMT section read into these: the tables come again and again, and kept
  // here their lists allocate once, not at every repetition.
  CPatInfo m_SectionPat;
  CPmtInfo m_SectionPmt;
  WORD m_wSectionPid;  // the PID of the section being handed on
  // The PCR: the last value and the last step between two, to tell a jump from a step.
  BOOL m_bHavePcr;
  LONGLONG m_llLastPcr;
  LONGLONG m_llPcrStep;
  // The last jump: the old clock's value and the new one's at it, and the time base's move.
  LONGLONG m_llJumpOldPcr;
  LONGLONG m_llJumpNewPcr;
  LONGLONG m_llJumpShift;
};
