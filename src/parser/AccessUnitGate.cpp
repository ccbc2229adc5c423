// CAccessUnitGate.
#include "parser/AccessUnitGate.h"

#include <cstring>

#include "parser/CodecMediaTypes.h"

namespace {

const BYTE kStartCode[PARAMETER_SET_START_CODE_BYTES] = {0, 0, 0, 1};

// The offset of the next 00 00 01 at or after i, or cb. Every byte of a picture passes
// through here, so the 01s are found by memchr and only they are looked behind.
ULONG NextStartCode(const BYTE* p, ULONG cb, ULONG i) {
  for (ULONG j = i + 2; j < cb;) {
    const BYTE* pOne = static_cast<const BYTE*>(std::memchr(p + j, 1, cb - j));
    if (!pOne) break;
    j = static_cast<ULONG>(pOne - p);
    if (p[j - 1] == 0 && p[j - 2] == 0) return j - 2;
    ++j;
  }
  return cb;
}

}  // namespace

CAccessUnitGate::CAccessUnitGate(ParameterSetCodec codec)
    : m_Codec(codec),
      m_Vps(),
      m_Sps(),
      m_Pps(),
      m_Params(),
      m_llVpsFrameTime(0),
      m_bOpen(FALSE),
      m_bTypePending(FALSE) {}

BOOL CAccessUnitGate::HasParameterSets() const {
  return m_Sps.cb > 0 && m_Pps.cb > 0 && (m_Codec == CODEC_H264 || m_Vps.cb > 0);
}

void CAccessUnitGate::Keep(CParameterSet* pSet, const BYTE* p, ULONG cb) {
  // One too long for the format block is not kept: the type goes on with the one before.
  if (cb > MAX_PARAMETER_SET_BYTES) return;
  std::memcpy(pSet->ab, p, cb);
  pSet->cb = cb;
}

void CAccessUnitGate::KeepChanging(CParameterSet* pSet, const BYTE* p, ULONG cb) {
  if (pSet->cb > 0 && (pSet->cb != cb || std::memcmp(pSet->ab, p, cb) != 0)) m_bTypePending = TRUE;
  Keep(pSet, p, cb);
}

BOOL CAccessUnitGate::ReadNalUnit(const BYTE* p, ULONG cb, BOOL* pbPicture) {
  if (cb == 0) return FALSE;
  if (m_Codec == CODEC_H264) {
    const BYTE bType = H264NalType(p[0]);
    switch (bType) {
      case H264_NAL_SPS: {
        CVideoParameters params;
        if (!ParseH264Sps(p, cb, &params)) return FALSE;
        KeepChanging(&m_Sps, p, cb);
        m_Params = params;
        return FALSE;
      }
      case H264_NAL_PPS:
        Keep(&m_Pps, p, cb);
        return FALSE;
      default:
        if (bType >= 1 && bType <= H264_NAL_IDR) *pbPicture = TRUE;
        return bType == H264_NAL_IDR;
    }
  }
  if (cb < 2) return FALSE;
  const BYTE bType = HevcNalType(p[0]);
  switch (bType) {
    case HEVC_NAL_VPS: {
      LONGLONG llFrameTime = 0;
      if (!ParseHevcVps(p, cb, &llFrameTime)) return FALSE;
      KeepChanging(&m_Vps, p, cb);
      m_llVpsFrameTime = llFrameTime;
      return FALSE;
    }
    case HEVC_NAL_SPS: {
      CVideoParameters params;
      if (!ParseHevcSps(p, cb, &params)) return FALSE;
      KeepChanging(&m_Sps, p, cb);
      m_Params = params;
      return FALSE;
    }
    case HEVC_NAL_PPS:
      Keep(&m_Pps, p, cb);
      return FALSE;
    default:
      // Types 0 to 31 are coded slices.
      if (bType < 32) *pbPicture = TRUE;
      return bType >= HEVC_NAL_IRAP_FIRST && bType <= HEVC_NAL_IRAP_LAST;
  }
}

CAccessUnitGate::CVerdict CAccessUnitGate::Examine(const BYTE* p, ULONG cb, BOOL bRandomAccess) {
  BOOL bRapPicture = FALSE;
  BOOL bPicture = FALSE;
  ULONG i = NextStartCode(p, cb, 0);
  while (i < cb) {
    const ULONG ulNal = i + 3;
    const ULONG ulNext = NextStartCode(p, cb, ulNal);
    // A parameter set is taken only when the next start code shows where it ends; one cut
    // by the payload's end is not read. Pictures are told by their header alone.
    ULONG ulEnd = ulNext;
    while (ulEnd > ulNal && p[ulEnd - 1] == 0) --ulEnd;  // the zero byte of a 4-byte start code
    if (ulNext < cb) {
      if (ReadNalUnit(p + ulNal, ulEnd - ulNal, &bPicture)) bRapPicture = TRUE;
    } else if (ulNal < cb) {
      // Cut by the payload's end: only its header is read, for pictures.
      const BYTE bType = m_Codec == CODEC_H264 ? H264NalType(p[ulNal]) : HevcNalType(p[ulNal]);
      const bool bParameterSet = m_Codec == CODEC_H264 ? (bType == H264_NAL_SPS || bType == H264_NAL_PPS)
                                                       : (bType >= HEVC_NAL_VPS && bType <= HEVC_NAL_PPS);
      if (!bParameterSet && ReadNalUnit(p + ulNal, ulEnd - ulNal, &bPicture)) bRapPicture = TRUE;
    }
    i = ulNext;
  }

  CVerdict verdict = {};
  const BOOL bRap = (bRapPicture && HasParameterSets()) || bRandomAccess;
  if (!m_bOpen) {
    if (!bRap) return verdict;
    m_bOpen = TRUE;
    // The type offered at the start already holds these sets, or the next change will.
    m_bTypePending = FALSE;
    verdict.bDeliver = TRUE;
    verdict.bSyncPoint = TRUE;
    return verdict;
  }
  verdict.bDeliver = TRUE;
  verdict.bSyncPoint = bRap;
  if (m_bTypePending && bPicture && HasParameterSets()) {
    verdict.bNewType = TRUE;
    m_bTypePending = FALSE;
  }
  return verdict;
}

HRESULT CAccessUnitGate::BuildMediaType(CMediaType* pmt) const {
  if (!HasParameterSets()) return VFW_E_UNKNOWN_FILE_TYPE;
  BYTE abHeaders[3 * (PARAMETER_SET_START_CODE_BYTES + MAX_PARAMETER_SET_BYTES)];
  ULONG cbHeaders = 0;
  const CParameterSet* apSets[3] = {&m_Vps, &m_Sps, &m_Pps};
  for (const CParameterSet* pSet : apSets) {
    if (pSet->cb == 0) continue;  // H.264 has no VPS
    std::memcpy(abHeaders + cbHeaders, kStartCode, sizeof kStartCode);
    cbHeaders += sizeof kStartCode;
    std::memcpy(abHeaders + cbHeaders, pSet->ab, pSet->cb);
    cbHeaders += pSet->cb;
  }
  CVideoParameters params = m_Params;
  if (params.llFrameTime == 0) params.llFrameTime = m_llVpsFrameTime;
  return BuildParameterSetVideoType(pmt, m_Codec == CODEC_H264 ? &MEDIASUBTYPE_H264 : &MEDIASUBTYPE_HEVC, params,
                                    abHeaders, cbHeaders);
}
