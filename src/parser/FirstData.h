// When the first data of a stream is enough: every stream it shows, and every stream its
// system header or program stream map announces, has the header detection needs (a video
// stream its sequence header, an audio stream a frame header). A receiver that joins a
// live stream mid-way reads first bytes until then, or until its bound; the same rule
// decides how much of a file's start is handed over as first data.
#pragma once
#include <baseclasses/streams.h>

// The streams that first data shows in its packets and announces in its system headers
// and program stream maps, by stream id (and private stream 1 substream id).
class CStreamInventory {
 public:
  CStreamInventory();
  void Scan(const BYTE* p, ULONG cb);

  // A packet of the stream lies in the data, or a header announces it.
  BOOL IsNamed(BYTE bStreamId) const { return m_abNamed[bStreamId] != 0; }
  // A private stream 1 packet whose payload begins with this substream id lies in the data.
  BOOL HasSubstream(BYTE bSubstreamId) const { return m_abSubstreams[bSubstreamId] != 0; }
  // A private stream 1 packet lies in the data; some such packet showed its substream id.
  BOOL HasPrivatePacket() const { return m_bPrivatePacket; }
  BOOL HasAnySubstream() const { return m_bAnySubstream; }
  // The most audio and video streams a system header says the stream carries (its bounds;
  // 0 without one). A DVD multiplexer names its streams by wildcards only, so the bounds
  // are what tells a late stream from a missing one.
  ULONG AudioBound() const { return m_cAudioBound; }
  ULONG VideoBound() const { return m_cVideoBound; }
  BOOL HasSystemHeader() const { return m_bSystemHeader; }
  // 90 kHz ticks between the first and the last pack's system clock reference; 0 with
  // fewer than two packs.
  LONGLONG ScrSpan() const;

 private:
  void ScanSystemHeader(const BYTE* p, ULONG cbHeader);
  void ScanStreamMap(const BYTE* p, ULONG cbMap);
  void ScanPacket(const BYTE* p, ULONG cb, ULONG cbPacket);

  BYTE m_abNamed[256];
  BYTE m_abSubstreams[256];
  BOOL m_bPrivatePacket;
  BOOL m_bAnySubstream;
  ULONG m_cAudioBound;
  ULONG m_cVideoBound;
  BOOL m_bSystemHeader;
  BOOL m_bScr;
  LONGLONG m_llFirstScr;
  LONGLONG m_llLastScr;
};

// What a look at first data found.
struct CFirstDataReport {
  static const ULONG MAX_LISTED = 16;
  LONG nKind;         // the kind detection decided (STREAM_NONE when none)
  ULONG cHeaderless;  // streams found or announced that have no header detection could use
  // The first MAX_LISTED of them: stream id and, for private stream 1, substream id (0
  // when no packet of it showed one).
  BYTE abStreamIds[MAX_LISTED];
  BYTE abSubstreamIds[MAX_LISTED];

  // The packs seen so far span too little of the stream to have shown every stream (no
  // system header told how many there are).
  BOOL bTooShort;

  BOOL IsComplete() const { return nKind != 0 && cHeaderless == 0 && !bTooShort; }
  void Add(BYTE bStreamId, BYTE bSubstreamId);
};

// Runs detection over the first data without making pins or writing the logs, and reports
// whether every stream has its header. FALSE when out of memory (the report then says the
// data is not complete).
BOOL CheckFirstData(const BYTE* p, ULONG cb, CFirstDataReport* pReport);

// How much first data a receiver reads: from FIRST_DATA_LOOK bytes on (or the cap, when
// lower), looked at again every FIRST_DATA_STEP bytes more, until complete or at the cap.
const ULONG FIRST_DATA_LOOK = 65536;
const ULONG FIRST_DATA_STEP = 32768;
// The default cap: about a second of an 8 Mbit/s stream, and less than the chunk ring holds,
// so that handing the first data on never waits for downstream to give a chunk back.
const ULONG FIRST_DATA_CAP = 1048576;
// Without a system header, how much of the stream the packs must span: a multiplexer sends
// each audio stream at least this often (an MPEG audio stream's 4 KiB decoder buffer holds
// well under half a second at the usual rates).
const LONGLONG FIRST_DATA_SPAN = 45000;

// The length of the first data to hand over from a stream's start of cbAvailable bytes,
// by the rule above; *pReport describes that much.
ULONG ChooseFirstDataLength(const BYTE* p, ULONG cbAvailable, ULONG cbCap, CFirstDataReport* pReport);
