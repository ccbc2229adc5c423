// Stream detection: three passes over the first data, one per stream kind, and
// CreateStream, which recognises one stream from one payload and has its pin created.
#include "delivery/SampleSink.h"
#include "parser/MediaTypes.h"
#include "parser/StreamParser.h"
#include "parser/SystemStream.h"
#include "support/Log.h"
#include "support/Messages.h"

namespace {

// A pass stops when fewer bytes than the longest sequence header remain.
const ptrdiff_t PASS_MARGIN = 140;

bool HasPrefix(const BYTE* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

bool IsSequenceHeaderCode(const BYTE* p) { return HasPrefix(p) && p[3] == 0xB3; }

ULONG BytesBetween(const BYTE* p, const BYTE* pEnd) { return ULONG(pEnd - p); }

}  // namespace

HRESULT CStreamParser::InitDetect(const BYTE* pData, ULONG cbData) {
  if (DetectMpeg1(pData, cbData)) return S_OK;
  if (DetectMpeg2(pData, cbData)) return S_OK;
  return DetectVideoSequence(pData, cbData);
}

BOOL CStreamParser::DetectMpeg1(const BYTE* pData, ULONG cbData) {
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
    if (IsVideoStreamId(bStreamId)) {
      RegisterMpeg1Video(bStreamId, p, r, info);
    } else if (IsAudioStreamId(bStreamId)) {
      RegisterMpeg1Audio(bStreamId, p, r, info);
    }
    p += n;
  }

  if (m_bPtsSeen && (m_Audio.IsValid() || m_Video.IsValid())) {
    m_nStreamKind = STREAM_MPEG1;
    LogRefTime(MSG_KIND_MPEG1);
    return TRUE;
  }
  return FALSE;
}

// cbAvailable counts the bytes from the packet start to the end of the first data: the
// header reads may run past the packet but never past the first data.
void CStreamParser::RegisterMpeg1Video(BYTE bStreamId, const BYTE* pPacket, ULONG cbAvailable, const CPesInfo& info) {
  m_Video.bStreamId = bStreamId;
  const BYTE* const pEnd = pPacket + cbAvailable;

  const BYTE* pHeader = nullptr;
  const BYTE* pPayload = pPacket + info.cbHeader;
  if (pEnd - pPayload >= 4 && IsSequenceHeaderCode(pPayload)) {
    pHeader = pPayload;
  } else {
    for (const BYTE* q = pPacket; info.cbPacket - BytesBetween(pPacket, q) > 6; ++q) {
      if (IsSequenceHeaderCode(q)) {
        pHeader = q;
        break;
      }
    }
  }
  CSequenceInfo sequence;
  if (pHeader == nullptr || !ParseSequenceHeader(pHeader, BytesBetween(pHeader, pEnd), &sequence)) return;

  CMediaType mt;
  BuildVideoMediaType(&mt, &sequence);
  if (m_CreatedIds.Find(bStreamId) == 0) {
    m_Video.pSink = CreatePin(L"Video");
    if (m_Video.pSink != nullptr) m_Video.pSink->AddMediaType(&mt);
    m_CreatedIds.InsertAt(0, bStreamId);
  }
}

void CStreamParser::RegisterMpeg1Audio(BYTE bStreamId, const BYTE* pPacket, ULONG cbAvailable, const CPesInfo& info) {
  m_Audio.bStreamId = bStreamId;
  const BYTE* const pEnd = pPacket + cbAvailable;
  const BYTE* const pPayload = pPacket + info.cbHeader;

  const BYTE* pHeader = nullptr;
  if (CheckAudioHeader(pPayload, BytesBetween(pPayload, pEnd))) {
    pHeader = pPayload;
  } else {
    const ULONG cPositions = info.cbPacket > 20 ? info.cbPacket - 20 : 0;
    for (ULONG k = 0; k < cPositions; ++k) {
      const BYTE* q = pPayload + k;
      const ULONG cb = BytesBetween(q, pEnd);
      if (cb < AUDIO_HEADER_BYTES) break;
      if (CheckAudioHeader(q, cb) && q[0] == 0xFF && (q[1] & 0x01)) {
        pHeader = q;
        break;
      }
    }
  }
  MPEG1WAVEFORMAT format;
  if (pHeader == nullptr || !ParseAudioHeader(pHeader, BytesBetween(pHeader, pEnd), &format)) return;

  CMediaType mt;
  BuildMpegAudioMediaType(&mt, &format);
  if (m_CreatedIds.Find(bStreamId) == 0) {
    m_Audio.pSink = CreatePin(L"Audio");
    if (m_Audio.pSink != nullptr) m_Audio.pSink->AddMediaType(&mt);
    m_CreatedIds.InsertAt(0, bStreamId);
  }
}

BOOL CStreamParser::DetectMpeg2(const BYTE* pData, ULONG cbData) {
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
      CreateStream(bId, p + info.cbHeader, info.cbPacket - info.cbHeader);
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

  if (m_bPtsSeen && (m_bAudioId != 0 || m_bVideoId != 0)) {
    m_nStreamKind = STREAM_MPEG2;
    LogRefTime(MSG_KIND_MPEG2);
    return TRUE;
  }
  return FALSE;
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
  const BYTE bKey = cbPayload > 0 ? pPayload[0] : 0;
  if (FindEntry(bStreamId, bKey) != nullptr) return S_OK;

  if (IsAudioStreamId(bStreamId)) {
    MPEG1WAVEFORMAT format;
    if (!ParseAudioHeader(pPayload, cbPayload, &format)) return VFW_E_UNKNOWN_FILE_TYPE;
    CMediaType mt;
    const HRESULT hr = BuildMpegAudioMediaType(&mt, &format);
    if (FAILED(hr)) return hr;
    return AddStream(bStreamId, L"Audio", &mt, FALSE, FALSE, 0);
  }
  if (IsVideoStreamId(bStreamId)) {
    CMediaType mt;
    const HRESULT hr = BuildMpeg2VideoMediaType(&mt, pPayload, cbPayload);
    if (FAILED(hr)) return hr;
    return AddStream(bStreamId, L"Video", &mt, TRUE, FALSE, 0);
  }
  if (bStreamId == PRIVATE_STREAM_1) {
    const HRESULT hr = CreateAc3Stream(pPayload, cbPayload);
    if (FAILED(hr)) return CreateSubpictureStream(pPayload, cbPayload);
    return hr;
  }
  return S_FALSE;
}

HRESULT CStreamParser::CreateAc3Stream(const BYTE* pPayload, ULONG cbPayload) {
  // Substream ids 0x80 to 0x87 carry a 4-byte substream header before the audio.
  const BOOL bHasSubstream = cbPayload > 0 && (pPayload[0] & 0xF8) == 0x80;
  const ULONG cbStart = bHasSubstream ? 4 : 0;
  const BYTE* const pEnd = pPayload + cbPayload;

  const BYTE* pSync = nullptr;
  const ULONG cPositions = cbPayload > 24 ? cbPayload - 24 : 0;
  for (ULONG k = 0; k < cPositions; ++k) {
    const BYTE* q = pPayload + cbStart + k;
    if (pEnd - q < 2) break;
    if ((q[0] == 0x0B && q[1] == 0x77) || (q[0] == 0x77 && q[1] == 0x0B)) {
      pSync = q;
      break;
    }
  }
  if (pSync == nullptr) return VFW_E_UNKNOWN_FILE_TYPE;

  CAc3WaveFormat format;
  if (!ParseAc3Header(pSync, BytesBetween(pSync, pEnd), &format)) return VFW_E_UNKNOWN_FILE_TYPE;
  CMediaType mt;
  HRESULT hr = BuildAc3MediaType(&mt, &format);
  if (FAILED(hr)) return hr;

  if (bHasSubstream && pPayload[0] != 0x80) return VFW_E_UNKNOWN_FILE_TYPE;

  const BYTE bSubstreamId = bHasSubstream ? pPayload[0] : 0;
  hr = AddStream(PRIVATE_STREAM_1, L"AC3", &mt, TRUE, bHasSubstream, bSubstreamId);
  if (hr == S_OK && bHasSubstream) ListOf(PRIVATE_STREAM_1)->cbSkip = 4;
  return hr;
}

HRESULT CStreamParser::CreateSubpictureStream(const BYTE* pPayload, ULONG cbPayload) {
  if (cbPayload == 0 || (pPayload[0] & 0xE0) != 0x20) return VFW_E_UNKNOWN_FILE_TYPE;
  CMediaType mt;
  BuildSubpictureMediaType(&mt);
  // The skip stays 0: subpicture payloads are delivered with their substream id byte.
  return AddStream(PRIVATE_STREAM_1, L"Subpicture", &mt, TRUE, TRUE, pPayload[0]);
}
