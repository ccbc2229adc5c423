// Stream detection: three passes over the first data, one per stream kind, and
// CreateStream, which recognises one stream from one payload and has its pin created.
//
// First data from a live stream may start anywhere, so a stream's header is looked for
// anywhere in its payloads, not only at a payload start, and may run on into the stream's
// next packet. A sync pattern inside other data must create nothing: an audio header is
// taken when the next frame's header follows where its frame size says. One the first data
// can neither confirm nor refute (it ends too soon) is taken only where detection has always
// taken headers without looking further, so that short first data still opens its streams.
#include "delivery/SampleSink.h"
#include "parser/DetectionPackets.h"
#include "parser/DvdAudio.h"
#include "parser/FrameSync.h"
#include "parser/MediaTypes.h"
#include "parser/StreamParser.h"
#include "parser/SystemStream.h"
#include "support/Log.h"
#include "support/Messages.h"
#include "transport/TransportDemux.h"

namespace {

// A pass stops when fewer bytes than the longest sequence header remain.
const ptrdiff_t PASS_MARGIN = 140;

bool HasPrefix(const BYTE* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

bool IsSequenceHeaderCode(const BYTE* p) { return HasPrefix(p) && p[3] == 0xB3; }

ULONG BytesBetween(const BYTE* p, const BYTE* pEnd) { return ULONG(pEnd - p); }

BOOL IsAc3Sync(const BYTE* p, ULONG cb) {
  return cb >= 2 && ((p[0] == 0x0B && p[1] == 0x77) || (p[0] == 0x77 && p[1] == 0x0B));
}

// The bytes a header read may use for a payload: the stream's payloads in the first data
// joined, with this payload as piece *piPiece; or, without the packets (or out of memory),
// this payload alone. cbSkip bytes of substream header are left out of every payload.
const CJoinedPayloads& Locate(const BYTE* pPayload, ULONG cbPayload, CDetectionPackets* pPackets, ULONG iPacket,
                              BYTE bStreamId, BYTE bSubstreamId, ULONG cbSkip, CJoinedPayloads& single,
                              ULONG* piPiece) {
  if (pPackets != nullptr) {
    const CJoinedPayloads* pJoined = pPackets->Joined(bStreamId, bSubstreamId, cbSkip);
    if (pJoined != nullptr) {
      const ULONG iPiece = pJoined->FindTag(iPacket);
      if (iPiece < pJoined->PieceCount()) {
        *piPiece = iPiece;
        return *pJoined;
      }
    }
  }
  const ULONG cbSkipped = cbPayload > cbSkip ? cbSkip : cbPayload;
  single.SetSingle(pPayload + cbSkipped, cbPayload - cbSkipped, 0);
  *piPiece = 0;
  return single;
}

// The audio kinds whose headers a detection confirms by the next frame's header.
enum SyncKind { SYNC_MPEG_AUDIO, SYNC_AC3, SYNC_DTS };

BOOL IsFrameHeader(SyncKind kind, const BYTE* p, ULONG cb) {
  switch (kind) {
    case SYNC_MPEG_AUDIO:
      return IsMpegAudioSync(p, cb);
    case SYNC_AC3: {
      CAc3WaveFormat format;
      return IsAc3Sync(p, cb) && ParseAc3Header(p, cb, &format);
    }
    default: {
      WAVEFORMATEX format;
      return ParseDtsHeader(p, cb, &format);
    }
  }
}

FrameCheck CheckFrame(SyncKind kind, const BYTE* p, ULONG cb) {
  switch (kind) {
    case SYNC_MPEG_AUDIO:
      return CheckMpegAudioFrame(p, cb);
    case SYNC_AC3:
      return CheckAc3Frame(p, cb);
    default:
      return CheckDtsFrame(p, cb);
  }
}

// The first header at or after ulFrom that the next frame's header confirms.
BOOL FindConfirmedFrame(const CJoinedPayloads& joined, ULONG ulFrom, SyncKind kind, ULONG* pk) {
  BOOL bFound = FALSE;
  ULONG k = 0;
  if (!joined.Recall(ulFrom, &bFound, &k)) {
    const BYTE* const p = joined.Data();
    const ULONG cb = joined.Size();
    for (k = ulFrom; k < cb; ++k) {
      if (IsFrameHeader(kind, p + k, cb - k) && CheckFrame(kind, p + k, cb - k) == FRAME_CONFIRMED) {
        bFound = TRUE;
        break;
      }
    }
    joined.Remember(ulFrom, bFound, k);
  }
  *pk = k;
  return bFound;
}

// Where a stream's audio opens in piece iPiece: at the stream's first confirmed header when
// that starts in this piece. Only when no header of the stream in the first data confirms
// (it ends too soon, or holds one frame) is the header at *pkFallback taken, the one
// detection has always taken there without looking further. FALSE: not in this piece.
BOOL ChooseFrame(const CJoinedPayloads& joined, ULONG iPiece, SyncKind kind, const ULONG* pkFallback, ULONG* pk) {
  ULONG k = 0;
  if (FindConfirmedFrame(joined, joined.PieceStart(iPiece), kind, &k)) {
    // A later packet of the stream opens it.
    if (k >= joined.PieceEnd(iPiece)) return FALSE;
    *pk = k;
    return TRUE;
  }
  if (pkFallback == nullptr) return FALSE;
  *pk = *pkFallback;
  return TRUE;
}

// The MPEG audio header detection has always taken in piece iPiece: at the payload start
// when CheckAudioHeader accepts it, else (in a system stream) the first of cSearch positions
// holding FF, a second byte with bit 0 set, and a header CheckAudioHeader accepts.
BOOL FindMpegAudioFallback(const CJoinedPayloads& joined, ULONG iPiece, ULONG cSearch, ULONG* pk) {
  const BYTE* const p = joined.Data();
  const ULONG cb = joined.Size();
  const ULONG ulStart = joined.PieceStart(iPiece);
  // An empty payload has no start of its own: the bytes there are the next payload's.
  if (joined.PieceEnd(iPiece) == ulStart) return FALSE;
  if (CheckAudioHeader(p + ulStart, cb - ulStart)) {
    *pk = ulStart;
    return TRUE;
  }
  const ULONG cPositions = cSearch < joined.PieceEnd(iPiece) - ulStart ? cSearch : joined.PieceEnd(iPiece) - ulStart;
  for (ULONG k = ulStart; k < ulStart + cPositions && cb - k >= AUDIO_HEADER_BYTES; ++k) {
    const BYTE* const q = p + k;
    if (q[0] == 0xFF && (q[1] & 0x01) != 0 && CheckAudioHeader(q, cb - k)) {
      *pk = k;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL FindMpegAudioHeader(const CJoinedPayloads& joined, ULONG iPiece, ULONG cSearch, ULONG* pk) {
  ULONG kFallback = 0;
  const BOOL bFallback = FindMpegAudioFallback(joined, iPiece, cSearch, &kFallback);
  return ChooseFrame(joined, iPiece, SYNC_MPEG_AUDIO, bFallback ? &kFallback : nullptr, pk);
}

}  // namespace

HRESULT CStreamParser::InitDetect(const BYTE* pData, ULONG cbData) {
  // A transport stream's packets hold PES packets, which the passes below would take for a
  // program stream's: it is told first, by its sync bytes.
  const HRESULT hrTransport = DetectTransport(pData, cbData);
  if (hrTransport != S_FALSE) return hrTransport;
  if (DetectMpeg1(pData, cbData)) return S_OK;
  if (DetectMpeg2(pData, cbData)) return S_OK;
  return DetectVideoSequence(pData, cbData);
}

BOOL CStreamParser::DetectMpeg1(const BYTE* pData, ULONG cbData) {
  CDetectionPackets packets;
  const BYTE* const pEnd = pData + cbData;
  const BYTE* p = pData;
  while (pEnd - p >= PASS_MARGIN) {
    const ULONG r = BytesBetween(p, pEnd);
    if (!IsPacketStart(p, r)) {
      ++p;
      continue;
    }
    CPesInfo info;
    const ULONG n = ParseMpeg1PesHeader(p, r, &info);
    if (n == HEADER_INCOMPLETE) {
      ++p;
      continue;
    }
    if (n == HEADER_MALFORMED) {
      p += 4;
      continue;
    }
    if (info.bHasPts) m_bPtsSeen = TRUE;
    const BYTE bStreamId = p[3];
    // The slots take the id of every packet; the pins come once all packets are known.
    if (IsVideoStreamId(bStreamId)) {
      m_Video.bStreamId = bStreamId;
      packets.Add(p, info);
    } else if (IsAudioStreamId(bStreamId)) {
      m_Audio.bStreamId = bStreamId;
      packets.Add(p, info);
    }
    p += n;
  }

  // A pin for each stream id, at its first packet where a header starts.
  for (ULONG i = 0; i < packets.Count(); ++i) {
    const BYTE bStreamId = packets.Packet(i).StreamId();
    if (m_CreatedIds.Find(bStreamId) != 0) continue;
    if (IsVideoStreamId(bStreamId)) {
      RegisterMpeg1Video(packets, i);
    } else {
      RegisterMpeg1Audio(packets, i);
    }
  }

  if (m_bPtsSeen && (m_Audio.IsValid() || m_Video.IsValid())) {
    m_nStreamKind = STREAM_MPEG1;
    LogRefTime(MSG_KIND_MPEG1);
    return TRUE;
  }
  return FALSE;
}

void CStreamParser::RegisterMpeg1Video(CDetectionPackets& packets, ULONG iPacket) {
  const CFoundPacket& packet = packets.Packet(iPacket);
  const BYTE bStreamId = packet.StreamId();
  CJoinedPayloads single;
  ULONG iPiece = 0;
  const CJoinedPayloads& joined =
      Locate(packet.Payload(), packet.PayloadLength(), &packets, iPacket, bStreamId, 0, 0, single, &iPiece);
  const BYTE* const p = joined.Data();
  const ULONG cb = joined.Size();

  // The first sequence header that starts in this packet and that its reader accepts.
  CSequenceInfo sequence;
  ULONG k = joined.PieceStart(iPiece);
  for (; k < joined.PieceEnd(iPiece); ++k) {
    if (cb - k >= 4 && IsSequenceHeaderCode(p + k) && ParseSequenceHeader(p + k, cb - k, &sequence)) break;
  }
  if (k == joined.PieceEnd(iPiece)) return;

  CMediaType mt;
  BuildVideoMediaType(&mt, &sequence);
  if (m_CreatedIds.Find(bStreamId) == 0) {
    m_Video.pSink = CreatePin(L"Video");
    if (m_Video.pSink != nullptr) m_Video.pSink->AddMediaType(&mt);
    m_CreatedIds.InsertAt(0, bStreamId);
  }
}

void CStreamParser::RegisterMpeg1Audio(CDetectionPackets& packets, ULONG iPacket) {
  const CFoundPacket& packet = packets.Packet(iPacket);
  const BYTE bStreamId = packet.StreamId();
  CJoinedPayloads single;
  ULONG iPiece = 0;
  const CJoinedPayloads& joined =
      Locate(packet.Payload(), packet.PayloadLength(), &packets, iPacket, bStreamId, 0, 0, single, &iPiece);
  // The search of a system stream has always looked at (packet length - 20) positions.
  const ULONG cLegacySearch = packet.cbPacket > 20 ? packet.cbPacket - 20 : 0;
  ULONG k = 0;
  if (!FindMpegAudioHeader(joined, iPiece, cLegacySearch, &k)) return;
  MPEG1WAVEFORMAT format;
  if (!ParseAudioHeader(joined.Data() + k, joined.Size() - k, &format)) return;

  CMediaType mt;
  BuildMpegAudioMediaType(&mt, &format);
  if (m_CreatedIds.Find(bStreamId) == 0) {
    m_Audio.pSink = CreatePin(L"Audio");
    if (m_Audio.pSink != nullptr) m_Audio.pSink->AddMediaType(&mt);
    m_CreatedIds.InsertAt(0, bStreamId);
  }
}

BOOL CStreamParser::DetectMpeg2(const BYTE* pData, ULONG cbData) {
  CDetectionPackets packets;
  const BYTE* const pEnd = pData + cbData;
  const BYTE* p = pData;
  while (pEnd - p >= PASS_MARGIN) {
    const ULONG r = BytesBetween(p, pEnd);
    if (!HasPrefix(p)) {
      ++p;
      continue;
    }
    const BYTE bId = p[3];
    if (bId == 0xBA) {
      const ULONG n = GetPackHeaderLength(p, r);
      if (n == 0) break;
      p += n;
    } else if (bId == 0xBB) {
      const ULONG n = CheckSystemHeader(p, r);
      if (n == HEADER_INCOMPLETE) break;
      if (n == HEADER_MALFORMED) {
        ++p;
        continue;
      }
      for (ULONG i = 12; i + 3 <= n; i += 3) {
        const BYTE bStreamId = p[i];
        if (bStreamId == 0xB8 || bStreamId == 0xB9) continue;
        if (IsAudioStreamId(bStreamId) && m_bAudioId == 0) m_bAudioId = bStreamId;
        if (IsVideoStreamId(bStreamId) && m_bVideoId == 0) m_bVideoId = bStreamId;
      }
      p += n;
    } else if (bId >= 0xBC) {
      CPesInfo info;
      const ULONG n = ParseMpeg2PesHeader(p, r, &info);
      if (n == HEADER_INCOMPLETE) break;
      if (n == HEADER_MALFORMED) {
        ++p;
        continue;
      }
      if (info.bHasPts) m_bPtsSeen = TRUE;
      // Streams are opened once the pass has found every packet.
      if (IsVideoStreamId(bId) || IsAudioStreamId(bId) || bId == PRIVATE_STREAM_1) packets.Add(p, info);
      if (IsVideoStreamId(bId)) {
        if (m_bVideoId == 0) m_bVideoId = bId;
      } else if (IsAudioStreamId(bId)) {
        if (m_bAudioId == 0) m_bAudioId = bId;
      }
      p += n;
    } else {
      ++p;
    }
  }

  // In packet order, as CreateStream would be called for each; results are not looked at.
  for (ULONG i = 0; i < packets.Count(); ++i) {
    const CFoundPacket& packet = packets.Packet(i);
    OpenStream(packet.StreamId(), packet.Payload(), packet.PayloadLength(), &packets, i);
  }

  if (m_bPtsSeen && (m_bAudioId != 0 || m_bVideoId != 0)) {
    m_nStreamKind = STREAM_MPEG2;
    LogRefTime(MSG_KIND_MPEG2);
    return TRUE;
  }
  return FALSE;
}

HRESULT CStreamParser::DetectTransport(const BYTE* pData, ULONG cbData) {
  if (!CTransportDemux::IsTransportStream(pData, cbData)) return S_FALSE;
  ULONG ulProgram = 0;
  if (m_pFilter != nullptr) ulProgram = ReadProgramChoice(m_pFilter);
  m_pTransport = new (std::nothrow) CTransportDemux(this, m_pCallback);
  if (m_pTransport == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = m_pTransport->Init(pData, cbData, ulProgram);
  if (FAILED(hr)) {
    delete m_pTransport;
    m_pTransport = nullptr;
    return hr;
  }
  m_nStreamKind = STREAM_TRANSPORT;
  LogRefTime(MSG_KIND_TRANSPORT, unsigned(m_pTransport->GetProgram()));
  return S_OK;
}

HRESULT CStreamParser::DetectVideoSequence(const BYTE* pData, ULONG cbData) {
  const BYTE* const pEnd = pData + cbData;
  for (const BYTE* p = pData; pEnd - p >= PASS_MARGIN; ++p) {
    if (!HasPrefix(p)) continue;
    const HRESULT hr = CreateStream(VIDEO_SEQUENCE_STREAM_ID, p, BytesBetween(p, pEnd));
    if (hr == S_OK) {
      m_nStreamKind = STREAM_VIDEO_SEQUENCE;
      LogRefTime(MSG_KIND_VIDEO_SEQUENCE);
    }
    return hr;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CStreamParser::CreateStream(BYTE bStreamId, const BYTE* pPayload, ULONG cbPayload) {
  return OpenStream(bStreamId, pPayload, cbPayload, nullptr, 0);
}

HRESULT CStreamParser::OpenStream(BYTE bStreamId, const BYTE* pPayload, ULONG cbPayload, CDetectionPackets* pPackets,
                                  ULONG iPacket) {
  const BYTE bKey = cbPayload > 0 ? pPayload[0] : 0;
  if (FindEntry(bStreamId, bKey) != nullptr) return S_OK;

  if (IsAudioStreamId(bStreamId) || IsVideoStreamId(bStreamId)) {
    CJoinedPayloads single;
    ULONG iPiece = 0;
    const CJoinedPayloads& joined = Locate(pPayload, cbPayload, pPackets, iPacket, bStreamId, 0, 0, single, &iPiece);
    if (IsAudioStreamId(bStreamId)) return OpenAudioStream(bStreamId, joined, iPiece);
    return OpenVideoStream(bStreamId, joined, iPiece);
  }
  if (bStreamId == PRIVATE_STREAM_1) return OpenPrivateStream(pPayload, cbPayload, pPackets, iPacket);
  return S_FALSE;
}

HRESULT CStreamParser::OpenAudioStream(BYTE bStreamId, const CJoinedPayloads& joined, ULONG iPiece) {
  ULONG k = 0;
  if (!FindMpegAudioHeader(joined, iPiece, 0, &k)) return VFW_E_UNKNOWN_FILE_TYPE;
  MPEG1WAVEFORMAT format;
  if (!ParseAudioHeader(joined.Data() + k, joined.Size() - k, &format)) return VFW_E_UNKNOWN_FILE_TYPE;
  CMediaType mt;
  const HRESULT hr = BuildMpegAudioMediaType(&mt, &format);
  if (FAILED(hr)) return hr;
  return AddStream(bStreamId, L"Audio", &mt, FALSE, FALSE, 0);
}

HRESULT CStreamParser::OpenVideoStream(BYTE bStreamId, const CJoinedPayloads& joined, ULONG iPiece) {
  const BYTE* const p = joined.Data();
  const ULONG cb = joined.Size();
  // The first sequence header starting in this payload that is followed by a sequence
  // extension; its reads may run on into the stream's later payloads.
  for (ULONG k = joined.PieceStart(iPiece); k < joined.PieceEnd(iPiece); ++k) {
    if (cb - k < 4 || !IsSequenceHeaderCode(p + k)) continue;
    CMediaType mt;
    const HRESULT hr = BuildMpeg2VideoMediaType(&mt, p + k, cb - k);
    if (hr == E_OUTOFMEMORY) return hr;
    if (hr == S_OK) return AddStream(bStreamId, L"Video", &mt, TRUE, FALSE, 0);
  }
  return VFW_E_UNKNOWN_FILE_TYPE;
}

HRESULT CStreamParser::OpenPrivateStream(const BYTE* pPayload, ULONG cbPayload, CDetectionPackets* pPackets,
                                         ULONG iPacket) {
  if (cbPayload == 0) return VFW_E_UNKNOWN_FILE_TYPE;
  const BYTE bSubstreamId = pPayload[0];
  CJoinedPayloads single;
  ULONG iPiece = 0;
  switch (GetPrivateStreamKind(bSubstreamId)) {
    case PRIVATE_AC3: {
      // Only the first AC-3 substream is taken.
      if (bSubstreamId != 0x80) return VFW_E_UNKNOWN_FILE_TYPE;
      const CJoinedPayloads& joined = Locate(pPayload, cbPayload, pPackets, iPacket, PRIVATE_STREAM_1, bSubstreamId,
                                             AC3_SUBSTREAM_HEADER_BYTES, single, &iPiece);
      return CreateAc3Stream(joined, iPiece, TRUE, bSubstreamId);
    }
    case PRIVATE_DTS: {
      const CJoinedPayloads& joined = Locate(pPayload, cbPayload, pPackets, iPacket, PRIVATE_STREAM_1, bSubstreamId,
                                             DTS_SUBSTREAM_HEADER_BYTES, single, &iPiece);
      return CreateDtsStream(joined, iPiece, bSubstreamId);
    }
    case PRIVATE_LPCM: {
      const CJoinedPayloads& joined =
          Locate(pPayload, cbPayload, pPackets, iPacket, PRIVATE_STREAM_1, bSubstreamId, 0, single, &iPiece);
      return CreateLpcmStream(joined, iPiece, bSubstreamId);
    }
    case PRIVATE_SUBPICTURE:
      return CreateSubpictureStream(pPayload, cbPayload);
    default:
      break;
  }
  // AC-3 without a substream header starts right at the payload with its sync word; the
  // bytes 0B and 77 are no substream id. Anything else is no stream we know: a search for
  // the sync word here would find it inside other audio.
  if (!IsAc3Sync(pPayload, cbPayload)) return VFW_E_UNKNOWN_FILE_TYPE;
  single.SetSingle(pPayload, cbPayload, 0);
  return CreateAc3Stream(single, 0, FALSE, 0);
}

HRESULT CStreamParser::CreateAc3Stream(const CJoinedPayloads& joined, ULONG iPiece, BOOL bHasSubstream,
                                       BYTE bSubstreamId) {
  const BYTE* const p = joined.Data();
  const ULONG cb = joined.Size();
  const ULONG ulStart = joined.PieceStart(iPiece);
  // What detection has always taken: the first sync word among (payload length - 24)
  // positions after the substream header, or without one the sync word at the payload start.
  const ULONG cbPayload = joined.PieceEnd(iPiece) - ulStart + (bHasSubstream ? AC3_SUBSTREAM_HEADER_BYTES : 0);
  const ULONG cSearch = bHasSubstream ? (cbPayload > 24 ? cbPayload - 24 : 0) : 1;
  ULONG kFallback = ulStart;
  while (kFallback < ulStart + cSearch && kFallback < cb && !IsAc3Sync(p + kFallback, cb - kFallback)) ++kFallback;
  CAc3WaveFormat format;
  const BOOL bFallback =
      kFallback < ulStart + cSearch && kFallback < cb && ParseAc3Header(p + kFallback, cb - kFallback, &format);

  ULONG k = 0;
  if (!ChooseFrame(joined, iPiece, SYNC_AC3, bFallback ? &kFallback : nullptr, &k)) return VFW_E_UNKNOWN_FILE_TYPE;
  if (!ParseAc3Header(p + k, cb - k, &format)) return VFW_E_UNKNOWN_FILE_TYPE;

  CMediaType mt;
  HRESULT hr = BuildAc3MediaType(&mt, &format);
  if (FAILED(hr)) return hr;
  hr = AddStream(PRIVATE_STREAM_1, L"AC3", &mt, TRUE, bHasSubstream, bHasSubstream ? bSubstreamId : 0);
  if (hr == S_OK && bHasSubstream) ListOf(PRIVATE_STREAM_1)->cbSkip = AC3_SUBSTREAM_HEADER_BYTES;
  return hr;
}

HRESULT CStreamParser::CreateDtsStream(const CJoinedPayloads& joined, ULONG iPiece, BYTE bSubstreamId) {
  const BYTE* const p = joined.Data();
  const ULONG cb = joined.Size();
  // Without confirmation a header is taken only right after the substream header, and only
  // when the first data ends before the next frame would begin.
  ULONG kFallback = joined.PieceStart(iPiece);
  WAVEFORMATEX format;
  const BOOL bFallback = kFallback < joined.PieceEnd(iPiece) &&
                         ParseDtsHeader(p + kFallback, cb - kFallback, &format) &&
                         CheckDtsFrame(p + kFallback, cb - kFallback) == FRAME_UNCONFIRMED;

  ULONG k = 0;
  if (!ChooseFrame(joined, iPiece, SYNC_DTS, bFallback ? &kFallback : nullptr, &k)) return VFW_E_UNKNOWN_FILE_TYPE;
  if (!ParseDtsHeader(p + k, cb - k, &format)) return VFW_E_UNKNOWN_FILE_TYPE;

  CMediaType mt;
  HRESULT hr = BuildDtsMediaType(&mt, &format);
  if (FAILED(hr)) return hr;
  hr = AddStream(PRIVATE_STREAM_1, L"DTS", &mt, TRUE, TRUE, bSubstreamId);
  if (hr == S_OK) ListOf(PRIVATE_STREAM_1)->cbSkip = DTS_SUBSTREAM_HEADER_BYTES;
  return hr;
}

HRESULT CStreamParser::CreateLpcmStream(const CJoinedPayloads& joined, ULONG iPiece, BYTE bSubstreamId) {
  // The pieces are whole payloads, each opening with its own LPCM header.
  const BYTE* const p = joined.Data();
  const ULONG ulStart = joined.PieceStart(iPiece);
  WAVEFORMATEX format;
  if (!ParseLpcmHeader(p + ulStart, joined.PieceEnd(iPiece) - ulStart, &format)) return VFW_E_UNKNOWN_FILE_TYPE;
  // The next payload of the substream, when the first data holds it, describes the same samples.
  if (iPiece + 1 < joined.PieceCount()) {
    const ULONG ulNext = joined.PieceStart(iPiece + 1);
    if (joined.PieceEnd(iPiece + 1) - ulNext >= LPCM_SUBSTREAM_HEADER_BYTES && !SameLpcmFormat(p + ulStart, p + ulNext))
      return VFW_E_UNKNOWN_FILE_TYPE;
  }

  CMediaType mt;
  HRESULT hr = BuildLpcmMediaType(&mt, &format);
  if (FAILED(hr)) return hr;
  hr = AddStream(PRIVATE_STREAM_1, L"LPCM", &mt, TRUE, TRUE, bSubstreamId);
  if (hr == S_OK) ListOf(PRIVATE_STREAM_1)->cbSkip = LPCM_SUBSTREAM_HEADER_BYTES;
  return hr;
}

HRESULT CStreamParser::CreateSubpictureStream(const BYTE* pPayload, ULONG cbPayload) {
  if (cbPayload == 0 || (pPayload[0] & 0xE0) != 0x20) return VFW_E_UNKNOWN_FILE_TYPE;
  CMediaType mt;
  BuildSubpictureMediaType(&mt);
  // The skip stays 0: subpicture payloads are delivered with their substream id byte.
  return AddStream(PRIVATE_STREAM_1, L"Subpicture", &mt, TRUE, TRUE, pPayload[0]);
}
