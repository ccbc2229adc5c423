// Pins typed by stream type: H.264, HEVC and AAC in ADTS.
#include "parser/CodecDelivery.h"

#include "delivery/SampleSink.h"
#include "parser/CodecMediaTypes.h"

namespace {

const LONGLONG AAC_FRAME_SAMPLES = 1024;

}  // namespace

BOOL IsCodecStreamType(BYTE bStreamType) {
  return bStreamType == STREAM_TYPE_ADTS_AAC || bStreamType == STREAM_TYPE_H264 || bStreamType == STREAM_TYPE_HEVC;
}

// Tries each offset in turn, because a header pattern can also occur by chance inside audio data.
// A candidate counts only if the place its length points to bears it out: the end of the bytes, a
// tail too short to hold a header, or another header with the same rate index and channel
// configuration. The outputs are written only on success.
BOOL FindAdtsFrame(const BYTE* p, ULONG cb, ULONG* pk, CAdtsHeader* pHeader) {
  for (ULONG k = 0; k + ADTS_HEADER_BYTES <= cb; ++k) {
    CAdtsHeader header;
    if (!ParseAdtsHeader(p + k, cb - k, &header)) continue;
    const ULONG ulNext = k + header.cbFrame;
    CAdtsHeader next;
    // A frame that reaches past the bytes can be neither confirmed nor refuted.
    const BOOL bConfirmed = ulNext == cb || (ulNext < cb && cb - ulNext < ADTS_HEADER_BYTES) ||
                            (ulNext < cb && ParseAdtsHeader(p + ulNext, cb - ulNext, &next) &&
                             next.bRateIndex == header.bRateIndex && next.bChannelConfig == header.bChannelConfig);
    if (bConfirmed) {
      *pk = k;
      *pHeader = header;
      return TRUE;
    }
  }
  return FALSE;
}

HRESULT BuildCodecMediaTypes(BYTE bStreamType, const BYTE* p, ULONG cb, LPCWSTR* ppszPinName, CMediaType* pmtFirst,
                             CMediaType* pmtSecond) {
  // Cleared before the switch, so video and every failure before the raw AAC type is built leave
  // the second type empty.
  pmtSecond->InitMediaType();
  switch (bStreamType) {
    case STREAM_TYPE_H264:
    case STREAM_TYPE_HEVC: {
      CAccessUnitGate gate(bStreamType == STREAM_TYPE_H264 ? CODEC_H264 : CODEC_HEVC);
      // Run for its effect on the gate, which BuildMediaType then draws on; the verdict does not
      // matter here, as nothing is delivered.
      gate.Examine(p, cb, FALSE);
      *ppszPinName = L"Video";
      return gate.BuildMediaType(pmtFirst);
    }
    case STREAM_TYPE_ADTS_AAC: {
      ULONG k = 0;
      CAdtsHeader header;
      if (!FindAdtsFrame(p, cb, &k, &header)) return VFW_E_UNKNOWN_FILE_TYPE;
      *ppszPinName = L"Audio";
      // ADTS is offered first and raw AAC second, both described by the one header that was found.
      const HRESULT hr = BuildAdtsAacMediaType(pmtFirst, header);
      if (FAILED(hr)) return hr;
      return BuildRawAacMediaType(pmtSecond, header);
    }
    default:
      return VFW_E_UNKNOWN_FILE_TYPE;
  }
}

CCodecDelivery::CCodecDelivery(BYTE bStreamType, CSampleSink* pSink)
    : m_bStreamType(bStreamType),
      m_pSink(pSink),
      m_Gate(bStreamType == STREAM_TYPE_HEVC ? CODEC_HEVC : CODEC_H264),
      m_bRawAac(FALSE) {}

// Until this has run, AAC goes out with its ADTS headers, since m_bRawAac starts as FALSE. Call it
// again after the pin's connection changes, or the frames will not match the agreed type.
void CCodecDelivery::RefreshDeliveryMode() {
  if (m_pSink == nullptr || m_bStreamType != STREAM_TYPE_ADTS_AAC) return;
  // Zeroed so that the comparison and FreeMediaType work on defined values even if the call fills
  // nothing in.
  AM_MEDIA_TYPE mt = {};
  m_pSink->ConnectionMediaType(&mt);
  m_bRawAac = IsEqualGUID(mt.subtype, MEDIASUBTYPE_RAW_AAC1) ? TRUE : FALSE;
  FreeMediaType(mt);
}

void CCodecDelivery::Deliver(const BYTE* p, ULONG cb, REFERENCE_TIME rtTime, BOOL bTimeValid, BOOL bRandomAccess) {
  if (m_pSink == nullptr) return;
  if (m_bStreamType == STREAM_TYPE_H264 || m_bStreamType == STREAM_TYPE_HEVC) {
    // Must outlive the sink call below: marks.pmtChange may point at the type inside this object.
    CVideoMarks marks;
    if (!Gate(p, cb, bRandomAccess, &marks)) return;
    m_pSink->DeliverAccessUnit(p, LONG(cb), rtTime, bTimeValid, marks.bSyncPoint, marks.pmtChange);
  } else if (m_bRawAac) {
    ForEachRawFrame(p, cb, rtTime, [&](const BYTE* pFrame, ULONG cbFrame, REFERENCE_TIME rtFrame, BOOL) {
      m_pSink->Deliver(pFrame, LONG(cbFrame), rtFrame, bTimeValid);
    });
  } else {
    m_pSink->Deliver(p, LONG(cb), rtTime, bTimeValid);
  }
}

// Follows the same three routes as Deliver, but hands buffers over and carries the discontinuity
// flag. Whichever route is taken, including a payload the gate holds back, the caller gets an
// empty buffer.
void CCodecDelivery::DeliverOwned(std::vector<BYTE>* pBuffer, ULONG cbOffset, REFERENCE_TIME rtTime, BOOL bTimeValid,
                                  BOOL bDiscontinuity, BOOL bRandomAccess) {
  // An offset past the end would make the subtraction below wrap; one equal to the size is let
  // through as an empty payload.
  if (m_pSink == nullptr || cbOffset > pBuffer->size()) {
    pBuffer->clear();
    return;
  }
  const BYTE* p = pBuffer->data() + cbOffset;
  const ULONG cb = ULONG(pBuffer->size() - cbOffset);
  if (m_bStreamType == STREAM_TYPE_H264 || m_bStreamType == STREAM_TYPE_HEVC) {
    CVideoMarks marks;
    if (Gate(p, cb, bRandomAccess, &marks)) {
      m_pSink->DeliverOwnedAccessUnit(pBuffer, cbOffset, rtTime, bTimeValid, bDiscontinuity, marks.bSyncPoint,
                                      marks.pmtChange);
    }
  } else if (m_bRawAac) {
    // Each raw frame in a buffer of its own: the frames would share the payload's otherwise.
    ForEachRawFrame(p, cb, rtTime, [&](const BYTE* pFrame, ULONG cbFrame, REFERENCE_TIME rtFrame, BOOL bFirst) {
      std::vector<BYTE> frame(pFrame, pFrame + cbFrame);
      m_pSink->DeliverOwned(&frame, 0, rtFrame, bTimeValid, bDiscontinuity && bFirst);
    });
  } else {
    m_pSink->DeliverOwned(pBuffer, cbOffset, rtTime, bTimeValid, bDiscontinuity);
  }
  // Done last because p points into this buffer and the raw frames are copied out of it.
  pBuffer->clear();
}

// Uses m_pSink without a check, so callers test it for null first. Payloads must come in stream
// order, as m_Gate is one object kept across calls.
BOOL CCodecDelivery::Gate(const BYTE* p, ULONG cb, BOOL bRandomAccess, CVideoMarks* pMarks) {
  const CAccessUnitGate::CVerdict verdict = m_Gate.Examine(p, cb, bRandomAccess);
  if (!verdict.bDeliver) {
    m_pSink->CountHeldBeforeRap();
    return FALSE;
  }
  pMarks->bSyncPoint = verdict.bSyncPoint;
  // If the new type cannot be built, pmtChange stays null and the payload is still delivered,
  // without a type change.
  if (verdict.bNewType && m_Gate.BuildMediaType(&pMarks->mt) == S_OK) pMarks->pmtChange = &pMarks->mt;
  return TRUE;
}

template <class F>
void CCodecDelivery::ForEachRawFrame(const BYTE* p, ULONG cb, REFERENCE_TIME rtTime, F deliver) {
  // One sample per frame, without its header; the payload's time is its first frame's,
  // and each later frame is 1024 samples on. Bytes that are no frame, and a frame the
  // payload cuts, are stepped over.
  ULONG k = 0;
  LONGLONG nFrame = 0;
  while (k + ADTS_HEADER_BYTES <= cb) {
    CAdtsHeader header;
    if (!ParseAdtsHeader(p + k, cb - k, &header)) {
      ++k;
      continue;
    }
    // Checked before the frame is handed on, so deliver never gets bytes beyond the payload.
    // Nothing is kept for the next call.
    if (header.cbFrame > cb - k) return;
    // Worked out from the frame count rather than by adding up rounded durations, so the error
    // does not grow: at 48000 Hz frame 1 is 213333 units on and frame 3 exactly 640000, where
    // three rounded steps would give 639999.
    const REFERENCE_TIME rtFrame = rtTime + nFrame * AAC_FRAME_SAMPLES * 10000000 / LONGLONG(header.dwSampleRate);
    // Needs cbFrame to be at least cbHeader, or the unsigned length would wrap; the step below
    // likewise needs it above 0 to move on.
    deliver(p + k + header.cbHeader, header.cbFrame - header.cbHeader, rtFrame, nFrame == 0);
    k += header.cbFrame;
    ++nFrame;
  }
}
