// H.264 and HEVC parameter sets.
#include "parser/VideoParameterSets.h"

#include "parser/BitReader.h"

namespace {

// Parameter sets are short; a longer one is read as far as this goes (and a read past
// that fails like one past the end).
const ULONG MAX_RBSP_BYTES = 1024;

// A NAL unit's payload after its cbHeader header bytes, emulation prevention taken out,
// with a reader over it. The caller checks that the unit holds its header.
struct CRbsp {
  CRbsp(const BYTE* p, ULONG cb, ULONG cbHeader)
      : cbRbsp(RemoveEmulationPrevention(p + cbHeader, cb - cbHeader, abRbsp, sizeof abRbsp)), bits(abRbsp, cbRbsp) {}
  BYTE abRbsp[MAX_RBSP_BYTES];
  ULONG cbRbsp;
  CBitReader bits;
};

// Largest picture side either codec's levels allow, with room to spare.
const LONG MAX_PICTURE_SIDE = 16384;

// Sample aspect ratios by aspect_ratio_idc 1 to 16 (the same table in both codecs).
const WORD kSampleAspect[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                   {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                   {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
const DWORD EXTENDED_SAR = 255;

// aspect_ratio_info: the ratio when present and known; 1:1 otherwise.
void ReadSampleAspect(CBitReader& bits, CVideoParameters* pParams) {
  pParams->dwSarX = 1;
  pParams->dwSarY = 1;
  if (!bits.ReadFlag()) return;
  const DWORD dwIdc = bits.ReadBits(8);
  DWORD dwX = 0;
  DWORD dwY = 0;
  if (dwIdc == EXTENDED_SAR) {
    dwX = bits.ReadBits(16);
    dwY = bits.ReadBits(16);
  } else if (dwIdc < 17) {
    dwX = kSampleAspect[dwIdc][0];
    dwY = kSampleAspect[dwIdc][1];
  }
  if (dwX != 0 && dwY != 0) {
    pParams->dwSarX = dwX;
    pParams->dwSarY = dwY;
  }
}

// The VUI's fields both codecs share, up to the chroma location: the sample aspect kept.
void ReadVuiStart(CBitReader& bits, CVideoParameters* pParams) {
  ReadSampleAspect(bits, pParams);
  if (bits.ReadFlag()) bits.Skip(1);  // overscan
  if (bits.ReadFlag()) {              // video_signal_type
    bits.Skip(3 + 1);
    if (bits.ReadFlag()) bits.Skip(24);  // colour description
  }
  if (bits.ReadFlag()) {  // chroma_loc_info
    bits.ReadUe();
    bits.ReadUe();
  }
}

// 100 ns for nTicks of a clock of dwTimeScale per second; 0 when either is 0.
LONGLONG TicksToFrameTime(ULONGLONG nTicks, DWORD dwTimeScale) {
  if (nTicks == 0 || dwTimeScale == 0) return 0;
  return LONGLONG((nTicks * 10000000u + dwTimeScale / 2) / dwTimeScale);
}

BOOL IsPictureSize(LONG lWidth, LONG lHeight) {
  return lWidth > 0 && lHeight > 0 && lWidth <= MAX_PICTURE_SIDE && lHeight <= MAX_PICTURE_SIDE;
}

// ---- H.264 -------------------------------------------------------------------------------

// Profiles whose sequence parameter set carries the chroma format and bit depths.
bool HasChromaFields(DWORD dwProfile) {
  switch (dwProfile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

void SkipH264ScalingList(CBitReader& bits, int nSize) {
  LONG lLast = 8;
  LONG lNext = 8;
  for (int j = 0; j < nSize && !bits.Failed(); ++j) {
    if (lNext != 0) {
      const LONG lDelta = bits.ReadSe();
      if (lDelta < -128 || lDelta > 127) {
        bits.Fail();
        return;
      }
      lNext = (lLast + lDelta + 256) % 256;
    }
    lLast = lNext == 0 ? lLast : lNext;
  }
}

// ---- HEVC --------------------------------------------------------------------------------

// profile_tier_level with its profile present; the general profile and level.
void ReadHevcProfileTierLevel(CBitReader& bits, DWORD dwMaxSubLayersMinus1, DWORD* pdwProfile, DWORD* pdwLevel) {
  bits.Skip(2 + 1);  // profile space, tier
  *pdwProfile = bits.ReadBits(5);
  bits.Skip(32 + 4 + 43 + 1);  // compatibility flags, source flags, constraint flags
  *pdwLevel = bits.ReadBits(8);
  BOOL abProfilePresent[8] = {};
  BOOL abLevelPresent[8] = {};
  for (DWORD i = 0; i < dwMaxSubLayersMinus1; ++i) {
    abProfilePresent[i] = bits.ReadFlag();
    abLevelPresent[i] = bits.ReadFlag();
  }
  if (dwMaxSubLayersMinus1 > 0) bits.Skip(2 * (8 - dwMaxSubLayersMinus1));
  for (DWORD i = 0; i < dwMaxSubLayersMinus1; ++i) {
    if (abProfilePresent[i]) bits.Skip(88);
    if (abLevelPresent[i]) bits.Skip(8);
  }
}

// The buffering and reordering of every sub-layer, or of the highest only.
void SkipSubLayerOrdering(CBitReader& bits, DWORD dwMaxSubLayersMinus1) {
  const BOOL bAllSubLayers = bits.ReadFlag();
  for (DWORD i = bAllSubLayers ? 0 : dwMaxSubLayersMinus1; i <= dwMaxSubLayersMinus1 && !bits.Failed(); ++i) {
    bits.ReadUe();
    bits.ReadUe();
    bits.ReadUe();
  }
}

void SkipHevcScalingListData(CBitReader& bits) {
  for (int nSizeId = 0; nSizeId < 4; ++nSizeId) {
    for (int nMatrixId = 0; nMatrixId < 6; nMatrixId += nSizeId == 3 ? 3 : 1) {
      if (!bits.ReadFlag()) {
        bits.ReadUe();  // scaling_list_pred_matrix_id_delta
        continue;
      }
      const int nCoefs = 1 << (4 + (nSizeId << 1)) < 64 ? 1 << (4 + (nSizeId << 1)) : 64;
      if (nSizeId > 1) bits.ReadSe();  // dc coefficient
      for (int i = 0; i < nCoefs && !bits.Failed(); ++i) bits.ReadSe();
    }
  }
}

const DWORD HEVC_MAX_SHORT_TERM_SETS = 64;
const DWORD HEVC_MAX_DELTA_POCS = 32;

// st_ref_pic_set(idx) as a sequence parameter set holds it; the sets before it give their
// delta-picture counts (for a set predicted from its predecessor). FALSE when malformed.
BOOL SkipHevcShortTermSet(CBitReader& bits, DWORD idx, DWORD* adwDeltaPocs) {
  BOOL bPredicted = idx != 0 && bits.ReadFlag();
  if (bPredicted) {
    bits.Skip(1);   // delta_rps_sign
    bits.ReadUe();  // abs_delta_rps_minus1
    DWORD nDeltaPocs = 0;
    for (DWORD j = 0; j <= adwDeltaPocs[idx - 1] && !bits.Failed(); ++j) {
      const BOOL bUsed = bits.ReadFlag();
      const BOOL bUseDelta = bUsed || bits.ReadFlag();
      if (bUseDelta) ++nDeltaPocs;
    }
    if (nDeltaPocs > HEVC_MAX_DELTA_POCS) return FALSE;
    adwDeltaPocs[idx] = nDeltaPocs;
    return !bits.Failed();
  }
  const DWORD nNegative = bits.ReadUe();
  const DWORD nPositive = bits.ReadUe();
  if (nNegative > 16 || nPositive > 16) return FALSE;
  for (DWORD i = 0; i < nNegative + nPositive && !bits.Failed(); ++i) {
    bits.ReadUe();  // delta_poc_minus1
    bits.Skip(1);   // used_by_curr_pic
  }
  adwDeltaPocs[idx] = nNegative + nPositive;
  return !bits.Failed();
}

}  // namespace

BOOL ParseH264Sps(const BYTE* p, ULONG cb, CVideoParameters* pParams) {
  if (cb < 2 || H264NalType(p[0]) != H264_NAL_SPS) return FALSE;
  CRbsp rbsp(p, cb, 1);
  CBitReader& bits = rbsp.bits;

  CVideoParameters params = {};
  params.dwProfile = bits.ReadBits(8);
  bits.Skip(8);  // constraint flags
  params.dwLevel = bits.ReadBits(8);
  params.dwId = bits.ReadUe();
  if (params.dwId > 31) return FALSE;

  DWORD dwChromaFormat = 1;
  BOOL bSeparatePlanes = FALSE;
  if (HasChromaFields(params.dwProfile)) {
    dwChromaFormat = bits.ReadUe();
    if (dwChromaFormat > 3) return FALSE;
    if (dwChromaFormat == 3) bSeparatePlanes = bits.ReadFlag();
    if (bits.ReadUe() > 6 || bits.ReadUe() > 6) return FALSE;  // bit depths
    bits.Skip(1);                                              // qpprime_y_zero_transform_bypass
    if (bits.ReadFlag()) {
      const int nLists = dwChromaFormat == 3 ? 12 : 8;
      for (int i = 0; i < nLists && !bits.Failed(); ++i) {
        if (bits.ReadFlag()) SkipH264ScalingList(bits, i < 6 ? 16 : 64);
      }
    }
  }
  if (bits.ReadUe() > 12) return FALSE;  // log2_max_frame_num_minus4
  const DWORD dwPocType = bits.ReadUe();
  if (dwPocType == 0) {
    if (bits.ReadUe() > 12) return FALSE;  // log2_max_pic_order_cnt_lsb_minus4
  } else if (dwPocType == 1) {
    bits.Skip(1);
    bits.ReadSe();
    bits.ReadSe();
    const DWORD nCycle = bits.ReadUe();
    if (nCycle > 255) return FALSE;
    for (DWORD i = 0; i < nCycle && !bits.Failed(); ++i) bits.ReadSe();
  } else if (dwPocType != 2) {
    return FALSE;
  }
  bits.ReadUe();  // max_num_ref_frames
  bits.Skip(1);   // gaps_in_frame_num_value_allowed
  const DWORD dwWidthMbs = bits.ReadUe() + 1;
  const DWORD dwHeightMapUnits = bits.ReadUe() + 1;
  const BOOL bFrameMbsOnly = bits.ReadFlag();
  if (!bFrameMbsOnly) bits.Skip(1);  // mb_adaptive_frame_field
  bits.Skip(1);                      // direct_8x8_inference
  DWORD adwCrop[4] = {};             // left, right, top, bottom
  if (bits.ReadFlag()) {
    for (DWORD& dwCrop : adwCrop) dwCrop = bits.ReadUe();
  }
  if (bits.Failed() || dwWidthMbs > DWORD(MAX_PICTURE_SIDE / 16) || dwHeightMapUnits > DWORD(MAX_PICTURE_SIDE / 16)) {
    return FALSE;
  }

  const DWORD dwChromaArray = bSeparatePlanes ? 0 : dwChromaFormat;
  const LONG lCropUnitX = dwChromaArray == 1 || dwChromaArray == 2 ? 2 : 1;
  const LONG lCropUnitY = (dwChromaArray == 1 ? 2 : 1) * (bFrameMbsOnly ? 1 : 2);
  for (DWORD dwCrop : adwCrop) {
    if (dwCrop > DWORD(MAX_PICTURE_SIDE)) return FALSE;
  }
  params.lWidth = LONG(dwWidthMbs * 16) - lCropUnitX * LONG(adwCrop[0] + adwCrop[1]);
  params.lHeight = LONG(dwHeightMapUnits * 16 * (bFrameMbsOnly ? 1 : 2)) - lCropUnitY * LONG(adwCrop[2] + adwCrop[3]);
  if (!IsPictureSize(params.lWidth, params.lHeight)) return FALSE;

  params.dwSarX = 1;
  params.dwSarY = 1;
  if (bits.ReadFlag()) {  // vui_parameters_present
    ReadVuiStart(bits, &params);
    if (bits.ReadFlag()) {  // timing_info
      const DWORD dwUnits = bits.ReadBits(32);
      const DWORD dwScale = bits.ReadBits(32);
      // A frame is two ticks of the field clock.
      if (!bits.Failed()) params.llFrameTime = TicksToFrameTime(ULONGLONG(dwUnits) * 2, dwScale);
    }
    // Anything wrong in the VUI loses its timing and aspect, not the picture.
    if (bits.Failed()) {
      params.dwSarX = params.dwSarY = 1;
      params.llFrameTime = 0;
    }
  }
  *pParams = params;
  return TRUE;
}

BOOL ParseHevcVps(const BYTE* p, ULONG cb, LONGLONG* pllFrameTime) {
  if (cb < 3 || HevcNalType(p[0]) != HEVC_NAL_VPS) return FALSE;
  CRbsp rbsp(p, cb, 2);
  CBitReader& bits = rbsp.bits;

  bits.Skip(4 + 1 + 1 + 6);  // id, base layer flags, max layers
  const DWORD dwMaxSubLayersMinus1 = bits.ReadBits(3);
  if (dwMaxSubLayersMinus1 > 6) return FALSE;
  bits.Skip(1 + 16);
  DWORD dwProfile = 0;
  DWORD dwLevel = 0;
  ReadHevcProfileTierLevel(bits, dwMaxSubLayersMinus1, &dwProfile, &dwLevel);
  SkipSubLayerOrdering(bits, dwMaxSubLayersMinus1);
  const DWORD dwMaxLayerId = bits.ReadBits(6);
  const DWORD nLayerSets = bits.ReadUe() + 1;
  if (nLayerSets > 1024) return FALSE;
  for (DWORD i = 1; i < nLayerSets && !bits.Failed(); ++i) bits.Skip(dwMaxLayerId + 1);
  LONGLONG llFrameTime = 0;
  if (bits.ReadFlag()) {
    const DWORD dwUnits = bits.ReadBits(32);
    const DWORD dwScale = bits.ReadBits(32);
    llFrameTime = TicksToFrameTime(dwUnits, dwScale);
  }
  if (bits.Failed()) return FALSE;
  *pllFrameTime = llFrameTime;
  return TRUE;
}

BOOL ParseHevcSps(const BYTE* p, ULONG cb, CVideoParameters* pParams) {
  if (cb < 3 || HevcNalType(p[0]) != HEVC_NAL_SPS) return FALSE;
  CRbsp rbsp(p, cb, 2);
  CBitReader& bits = rbsp.bits;

  CVideoParameters params = {};
  bits.Skip(4);  // video_parameter_set_id
  const DWORD dwMaxSubLayersMinus1 = bits.ReadBits(3);
  if (dwMaxSubLayersMinus1 > 6) return FALSE;
  bits.Skip(1);
  ReadHevcProfileTierLevel(bits, dwMaxSubLayersMinus1, &params.dwProfile, &params.dwLevel);
  params.dwId = bits.ReadUe();
  if (params.dwId > 15) return FALSE;
  const DWORD dwChromaFormat = bits.ReadUe();
  if (dwChromaFormat > 3) return FALSE;
  if (dwChromaFormat == 3) bits.Skip(1);  // separate_colour_plane
  const DWORD dwWidth = bits.ReadUe();
  const DWORD dwHeight = bits.ReadUe();
  DWORD adwWindow[4] = {};  // left, right, top, bottom
  if (bits.ReadFlag()) {
    for (DWORD& dwOffset : adwWindow) dwOffset = bits.ReadUe();
  }
  if (bits.Failed() || dwWidth > DWORD(MAX_PICTURE_SIDE) || dwHeight > DWORD(MAX_PICTURE_SIDE)) return FALSE;
  for (DWORD dwOffset : adwWindow) {
    if (dwOffset > DWORD(MAX_PICTURE_SIDE)) return FALSE;
  }
  const LONG lSubWidth = dwChromaFormat == 1 || dwChromaFormat == 2 ? 2 : 1;
  const LONG lSubHeight = dwChromaFormat == 1 ? 2 : 1;
  params.lWidth = LONG(dwWidth) - lSubWidth * LONG(adwWindow[0] + adwWindow[1]);
  params.lHeight = LONG(dwHeight) - lSubHeight * LONG(adwWindow[2] + adwWindow[3]);
  if (!IsPictureSize(params.lWidth, params.lHeight)) return FALSE;
  params.dwSarX = 1;
  params.dwSarY = 1;

  // The rest is read only for the VUI's aspect and timing; a failure there keeps the size.
  bits.ReadUe();  // bit_depth_luma_minus8
  bits.ReadUe();  // bit_depth_chroma_minus8
  const DWORD dwLog2PocLsb = bits.ReadUe() + 4;
  SkipSubLayerOrdering(bits, dwMaxSubLayersMinus1);
  for (int i = 0; i < 6; ++i) bits.ReadUe();  // block sizes and transform depths
  if (bits.ReadFlag() && bits.ReadFlag()) SkipHevcScalingListData(bits);
  bits.Skip(2);           // amp, sample_adaptive_offset
  if (bits.ReadFlag()) {  // pcm
    bits.Skip(8);
    bits.ReadUe();
    bits.ReadUe();
    bits.Skip(1);
  }
  const DWORD nShortTermSets = bits.ReadUe();
  BOOL bUsable = dwLog2PocLsb <= 16 && nShortTermSets <= HEVC_MAX_SHORT_TERM_SETS && !bits.Failed();
  DWORD adwDeltaPocs[HEVC_MAX_SHORT_TERM_SETS] = {};
  for (DWORD i = 0; i < nShortTermSets && bUsable; ++i) bUsable = SkipHevcShortTermSet(bits, i, adwDeltaPocs);
  if (bUsable && bits.ReadFlag()) {  // long_term_ref_pics_present
    const DWORD nLongTerm = bits.ReadUe();
    if (nLongTerm > 32) bUsable = FALSE;
    for (DWORD i = 0; i < nLongTerm && bUsable && !bits.Failed(); ++i) bits.Skip(dwLog2PocLsb + 1);
  }
  bits.Skip(2);                      // temporal_mvp, strong_intra_smoothing
  if (bUsable && bits.ReadFlag()) {  // vui_parameters_present
    ReadVuiStart(bits, &params);
    bits.Skip(3);           // neutral_chroma, field_seq, frame_field_info
    if (bits.ReadFlag()) {  // default_display_window
      for (int i = 0; i < 4; ++i) bits.ReadUe();
    }
    if (bits.ReadFlag()) {  // vui_timing_info
      const DWORD dwUnits = bits.ReadBits(32);
      const DWORD dwScale = bits.ReadBits(32);
      if (!bits.Failed()) params.llFrameTime = TicksToFrameTime(dwUnits, dwScale);
    }
    if (bits.Failed()) {
      params.dwSarX = params.dwSarY = 1;
      params.llFrameTime = 0;
    }
  }
  *pParams = params;
  return TRUE;
}
