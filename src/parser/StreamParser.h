// CStreamParser: decides the stream kind from the first data, has the filter create one
// pin per elementary stream, and cuts every window of received bytes into payloads for
// those pins. Payloads are never copied: each delivery is a range inside the window.
#pragma once
#include <atomic>

#include <baseclasses/streams.h>
#include <quillcast/quillcast.h>  // the stream kinds

#include "parser/StreamEntry.h"
#include "parser/StreamParserBase.h"

class CDetectionPackets;
class CJoinedPayloads;
class CSampleSink;
class CTransportDemux;
struct CPesInfo;

// Routes one stream of an MPEG-1 system stream.
struct CStreamSlot {
  BYTE bStreamId;
  CSampleSink* pSink;

  BOOL IsValid() const { return pSink != nullptr && bStreamId != 0xFF; }
};

class CStreamParser : public CStreamParserBase {
 public:
  explicit CStreamParser(CParserCallback* pCallback);
  ~CStreamParser() override;

  HRESULT Init(const BYTE* pData, ULONG cbData) override;
  void SetReservedValue(LONG lValue) override;
  void SetFilter(CStreamFilter* pFilter) override;
  void ResetTimeBase() override;
  void AdjustTimeBase(LONG lTenths) override;
  void RefreshDeliveryModes() override;
  HRESULT Parse(const BYTE* pData, ULONG cbData, ULONG* pcbConsumed) override;

  // Recognises a stream from one payload and has its pin created.
  virtual HRESULT CreateStream(BYTE bStreamId, const BYTE* pPayload, ULONG cbPayload);

  HRESULT AddStream(BYTE bStreamId, LPCWSTR pszName, CMediaType* pmt, BOOL bOfferPes, BOOL bHasSubstream,
                    BYTE bSubstreamId);
  // The newest entry of the stream id that matches the key byte, or none.
  CStreamEntry* FindEntry(BYTE bStreamId, BYTE bKey) const;
  // 90 kHz ticks to a sample time, counting roll-overs of the 33-bit clock.
  REFERENCE_TIME PtsToReferenceTime(LONGLONG llPts);
  // Sets the time base from the first qualifying stamp.
  void SetTimeBase(LONGLONG llPts);
  // Moves the time base by this many ticks, so that a stream whose clock jumped goes on
  // without a jump in its sample times.
  void ShiftTimeBase(LONGLONG llTicks);

  LONG GetStreamKind() const { return m_nStreamKind; }
  const CStreamSlot& GetAudioSlot() const { return m_Audio; }
  const CStreamSlot& GetVideoSlot() const { return m_Video; }
  LONGLONG GetFirstPts() const { return m_llFirstPts; }
  BOOL IsFirstPtsSet() const { return m_bFirstPtsSet; }
  // The transport stream's layers, for a stream of that kind; else null.
  CTransportDemux* GetTransport() const { return m_pTransport; }

 private:
  static const int STREAM_ID_COUNT = 0x100 - 0xBC;

  HRESULT InitAudio(const BYTE* pData, ULONG cbData);
  HRESULT InitPreset();
  HRESULT InitDetect(const BYTE* pData, ULONG cbData);
  // The transport stream program the application chose; 0 for the default.
  static ULONG ReadProgramChoice(CStreamFilter* pFilter);

  // Detection passes; each returns TRUE when it decided the kind.
  BOOL DetectMpeg1(const BYTE* pData, ULONG cbData);
  void RegisterMpeg1Video(CDetectionPackets& packets, ULONG iPacket);
  void RegisterMpeg1Audio(CDetectionPackets& packets, ULONG iPacket);
  BOOL DetectMpeg2(const BYTE* pData, ULONG cbData);
  HRESULT DetectVideoSequence(const BYTE* pData, ULONG cbData);
  // S_FALSE: no transport stream; else what the transport layers made of it.
  HRESULT DetectTransport(const BYTE* pData, ULONG cbData);

  // CreateStream for one payload: alone (pPackets null), or as packet iPacket of the first
  // data, whose later packets of the same stream the header reads may run into.
  HRESULT OpenStream(BYTE bStreamId, const BYTE* pPayload, ULONG cbPayload, CDetectionPackets* pPackets,
                     ULONG iPacket);
  HRESULT OpenAudioStream(BYTE bStreamId, const CJoinedPayloads& joined, ULONG iPiece);
  HRESULT OpenVideoStream(BYTE bStreamId, const CJoinedPayloads& joined, ULONG iPiece);
  HRESULT OpenPrivateStream(const BYTE* pPayload, ULONG cbPayload, CDetectionPackets* pPackets, ULONG iPacket);
  HRESULT CreateAc3Stream(const CJoinedPayloads& joined, ULONG iPiece, BOOL bHasSubstream, BYTE bSubstreamId);
  HRESULT CreateDtsStream(const CJoinedPayloads& joined, ULONG iPiece, BYTE bSubstreamId);
  HRESULT CreateLpcmStream(const CJoinedPayloads& joined, ULONG iPiece, BYTE bSubstreamId);
  HRESULT CreateSubpictureStream(const BYTE* pPayload, ULONG cbPayload);

  // Asks the filter for a pin; the sink stays null when none was made.
  CSampleSink* CreatePin(LPCWSTR pszName);

  void ParsePackets(const BYTE* pData, ULONG cbData, ULONG* pcbConsumed);
  void DeliverMpeg1(const BYTE* pPacket, const CPesInfo& info);
  void DeliverMpeg2(const BYTE* pPacket, const CPesInfo& info);
  void ParseVideoSequence(const BYTE* pData, ULONG cbData, ULONG* pcbConsumed);

  CStreamEntry*& ListOf(BYTE bStreamId) { return m_Streams[bStreamId - 0xBC]; }

  BOOL m_bInitDone;
  BOOL m_bLiveAudio;
  LONG m_nStreamKind;
  CStreamEntry* m_Streams[STREAM_ID_COUNT];
  CStreamSlot m_Audio;
  CStreamSlot m_Video;
  CIdList m_CreatedIds;
  BOOL m_bPtsSeen;
  BYTE m_bAudioId;
  BYTE m_bVideoId;
  LONGLONG m_llFirstPts;
  // Cleared by ResetTimeBase on the thread that stops the graph, without the data lock,
  // while the worker may be parsing.
  std::atomic<BOOL> m_bFirstPtsSet;
  // The last stamp's distance from the base on the 33-bit clock, and the stream's position
  // in ticks from the base, counting the times the clock went round.
  LONGLONG m_llLastDelta;
  LONGLONG m_llPosition;
  LONG m_lReserved;
  CTransportDemux* m_pTransport;
};
