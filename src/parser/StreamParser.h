// CStreamParser: decides the stream kind from the first data, has the filter create one
// pin per elementary stream, and cuts every window of received bytes into payloads for
// those pins. Payloads are never copied: each delivery is a range inside the window.
#pragma once
#include <baseclasses/streams.h>
#include <quillcast/quillcast.h>  // the stream kinds

#include "parser/ProgramStreamMap.h"
#include "parser/StreamEntry.h"
#include "parser/StreamParserBase.h"
#include "parser/TimeBase.h"

class CDetectionPackets;
class CJoinedPayloads;
class CStreamInventory;
struct CFirstDataReport;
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
  void MarkBreak(LONGLONG llTicks) override;
  void MarkRestart() override;

  // Recognises a stream from one payload and has its pin created.
  virtual HRESULT CreateStream(BYTE bStreamId, const BYTE* pPayload, ULONG cbPayload);

  HRESULT AddStream(BYTE bStreamId, LPCWSTR pszName, CMediaType* pmt, BOOL bOfferPes, BOOL bHasSubstream,
                    BYTE bSubstreamId);
  // The newest entry of the stream id that matches the key byte, or none.
  CStreamEntry* FindEntry(BYTE bStreamId, BYTE bKey) const;
  // 90 kHz ticks to a sample time, counting roll-overs of the 33-bit clock; a stamp that
  // starts a new time base marks the next sample of every pin as a discontinuity.
  REFERENCE_TIME PtsToReferenceTime(LONGLONG llPts);
  // Sets the time base from the first qualifying stamp.
  void SetTimeBase(LONGLONG llPts);
  // Moves the time base by this many ticks, so that a stream whose clock jumped goes on
  // without a jump in its sample times.
  void ShiftTimeBase(LONGLONG llTicks);

  // Detection only, writing no log lines: a receiver looking at first data before the
  // stream is opened with it.
  void SetProbe() { m_bProbe = TRUE; }
  // The streams of the first data that detection found no usable header for: the one place
  // that decides, by stream kind, what having its header means (FirstData.cpp).
  void ReportHeaders(const CStreamInventory& inventory, CFirstDataReport* pReport) const;
  // Adds to the report a stream for each that the system header's bounds count beyond
  // those opened.
  void CountUnboundStreams(const CStreamInventory& inventory, CFirstDataReport* pReport) const;
  ULONG HeaderlessStreams() const override { return m_cHeaderless; }
  std::vector<STREAM_UNTYPED_STREAM> UntypedStreams() const override;

  LONG GetStreamKind() const { return m_nStreamKind; }
  const CStreamSlot& GetAudioSlot() const { return m_Audio; }
  const CStreamSlot& GetVideoSlot() const { return m_Video; }
  LONGLONG GetFirstPts() const { return m_TimeBase.Base(); }
  BOOL IsFirstPtsSet() const { return m_TimeBase.IsSet(); }
  // The transport stream's layers, for a stream of that kind; else null.
  CTransportDemux* GetTransport() const { return m_pTransport; }

 private:
  static const int STREAM_ID_COUNT = 0x100 - 0xBC;

  HRESULT InitAudio(const BYTE* pData, ULONG cbData);
  HRESULT InitPreset();
  HRESULT InitDetect(const BYTE* pData, ULONG cbData);
  // The transport stream program the application chose; 0 for the default.
  static ULONG ReadProgramChoice(CStreamFilter* pFilter);
  // Logs and counts the streams the first data left without a header.
  void NoteHeaderlessStreams(const BYTE* pData, ULONG cbData);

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
  HRESULT OpenStream(BYTE bStreamId, const BYTE* pPayload, ULONG cbPayload, CDetectionPackets* pPackets, ULONG iPacket);
  HRESULT OpenAudioStream(BYTE bStreamId, const CJoinedPayloads& joined, ULONG iPiece);
  HRESULT OpenVideoStream(BYTE bStreamId, const CJoinedPayloads& joined, ULONG iPiece);
  // A stream the program stream map types as H.264, HEVC or AAC.
  HRESULT OpenCodecStream(BYTE bStreamId, BYTE bStreamType, const CJoinedPayloads& joined, ULONG iPiece);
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
  // Every pin's next sample is marked as a discontinuity.
  void MarkDiscontinuities();

  BOOL m_bInitDone;
  BOOL m_bLiveAudio;
  LONG m_nStreamKind;
  CStreamEntry* m_Streams[STREAM_ID_COUNT];
  CStreamSlot m_Audio;
  CStreamSlot m_Video;
  CIdList m_CreatedIds;
  CStreamTypeMap m_StreamTypes;  // from the program stream map in the first data
  BOOL m_bPtsSeen;
  BYTE m_bAudioId;
  BYTE m_bVideoId;
  CTimeBase m_TimeBase;
  LONG m_lReserved;
  CTransportDemux* m_pTransport;
  BOOL m_bProbe;
  ULONG m_cHeaderless;
};
