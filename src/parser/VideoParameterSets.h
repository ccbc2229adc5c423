// H.264 and HEVC parameter sets: what a decoder's media type needs from them. The readers
// take one NAL unit, header included, without its start code, as (p, cb); emulation
// prevention is taken out before the fields are read, and each read is bounds-checked.
#pragma once
#include <baseclasses/streams.h>

// NAL unit types the video pins look for.
enum : BYTE {
  H264_NAL_IDR = 5,
  H264_NAL_SPS = 7,
  H264_NAL_PPS = 8,
  HEVC_NAL_IRAP_FIRST = 16,  // BLA, IDR and CRA pictures: 16 to 23
  HEVC_NAL_IRAP_LAST = 23,
  HEVC_NAL_VPS = 32,
  HEVC_NAL_SPS = 33,
  HEVC_NAL_PPS = 34,
};

inline BYTE H264NalType(BYTE bHeader) { return bHeader & 0x1F; }
inline BYTE HevcNalType(BYTE bHeader) { return (bHeader >> 1) & 0x3F; }

// The picture a sequence parameter set describes.
struct CVideoParameters {
  LONG lWidth;  // displayed size: cropping (H.264) or the conformance window (HEVC) applied
  LONG lHeight;
  DWORD dwSarX;  // sample aspect ratio; 1:1 when the stream does not say
  DWORD dwSarY;
  LONGLONG llFrameTime;  // 100 ns per frame; 0 when the stream carries no timing
  DWORD dwProfile;       // profile_idc / general_profile_idc
  DWORD dwLevel;         // level_idc / general_level_idc
  DWORD dwId;            // seq_parameter_set_id
};

BOOL ParseH264Sps(const BYTE* p, ULONG cb, CVideoParameters* pParams);
BOOL ParseHevcSps(const BYTE* p, ULONG cb, CVideoParameters* pParams);
// The frame time of an HEVC video parameter set's timing information: FALSE for a
// malformed set, *pllFrameTime 0 when it carries none.
BOOL ParseHevcVps(const BYTE* p, ULONG cb, LONGLONG* pllFrameTime);
