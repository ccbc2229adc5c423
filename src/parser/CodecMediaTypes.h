// Media types of H.264, HEVC and AAC pins, built the way DirectShow decoders take them:
// Annex B video in an MPEG2VIDEOINFO whose sequence header holds the parameter sets with
// their start codes, and AAC as ADTS frames or as raw frames with an AudioSpecificConfig.
#pragma once
#include <baseclasses/streams.h>

#include "parser/AacHeaders.h"
#include "parser/VideoParameterSets.h"

#pragma pack(push, 1)
// The raw-AAC wave format: WAVEFORMATEX with cbSize 2 and the AudioSpecificConfig after it.
struct CRawAacWaveFormat {
  WAVEFORMATEX wfx;
  BYTE abConfig[AUDIO_SPECIFIC_CONFIG_BYTES];
};
#pragma pack(pop)
static_assert(sizeof(CRawAacWaveFormat) == 20, "the raw-AAC format block is 20 bytes");
// Peers read the video block at these offsets, on 32-bit Windows as on 64-bit Linux.
static_assert(FIELD_OFFSET(MPEG2VIDEOINFO, hdr.bmiHeader) == 72, "VIDEOINFOHEADER2 is laid out as documented");
static_assert(FIELD_OFFSET(MPEG2VIDEOINFO, dwSequenceHeader) == 132, "MPEG2VIDEOINFO is laid out as documented");

// The start code written before each parameter set in the sequence header.
const ULONG PARAMETER_SET_START_CODE_BYTES = 4;

// pHeaders: the parameter sets, each after a start code (VPS, SPS, PPS for HEVC; SPS, PPS
// for H.264). psubtype: MEDIASUBTYPE_H264 or MEDIASUBTYPE_HEVC.
HRESULT BuildParameterSetVideoType(CMediaType* pmt, const GUID* psubtype, const CVideoParameters& params,
                                   const BYTE* pHeaders, ULONG cbHeaders);
HRESULT BuildAdtsAacMediaType(CMediaType* pmt, const CAdtsHeader& header);
HRESULT BuildRawAacMediaType(CMediaType* pmt, const CAdtsHeader& header);
