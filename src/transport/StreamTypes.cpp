/*
 * Turns a PMT entry into a codec, and a codec into a pin name and a media type, from two constant
 * tables and a scan of the stream's first payload bytes. The codec that TsCodecOf returns is the
 * key for the other calls; one without a row in kCodecs, such as TS_CODEC_NONE, ends in a null
 * name, no PES offer and VFW_E_UNKNOWN_FILE_TYPE. Nothing is kept between calls.
 */
#include "transport/StreamTypes.h"

#include "parser/FrameSync.h"
#include "parser/MediaTypes.h"

namespace {

struct CStreamTypeEntry {
  BYTE bStreamType;
  TsCodec codec;
};

// Stream type 0x06 (private data) is AC-3 only with its descriptor; see TsCodecOf.
const CStreamTypeEntry kStreamTypes[] = {
    {0x01, TS_CODEC_MPEG1_VIDEO}, {0x02, TS_CODEC_MPEG2_VIDEO}, {0x03, TS_CODEC_MPEG_AUDIO},
    {0x04, TS_CODEC_MPEG_AUDIO},  {0x81, TS_CODEC_AC3},
};

struct CCodecEntry {
  TsCodec codec;
  LPCWSTR pszPin;
  BOOL bOfferPes;
};

const CCodecEntry kCodecs[] = {
    {TS_CODEC_MPEG1_VIDEO, L"Video", FALSE},
    {TS_CODEC_MPEG2_VIDEO, L"Video", TRUE},
    {TS_CODEC_MPEG_AUDIO, L"Audio", FALSE},
    {TS_CODEC_AC3, L"AC3", TRUE},
};

const CCodecEntry* FindCodec(TsCodec codec) {
  for (const CCodecEntry& entry : kCodecs) {
    if (entry.codec == codec) return &entry;
  }
  return nullptr;
}

bool IsSequenceHeaderCode(const BYTE* p, ULONG cb) {
  return cb >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB3;
}

// Tries each sequence header code in turn, so one that the reader refuses does not end the search.
// Out of memory does end it: treated as a mere refusal, it would let BuildTsMediaType fall back to
// MPEG-1.
HRESULT BuildVideo(BOOL bMpeg2, const BYTE* p, ULONG cb, CMediaType* pmt) {
  for (ULONG k = 0; k < cb; ++k) {
    if (!IsSequenceHeaderCode(p + k, cb - k)) continue;
    if (bMpeg2) {
      const HRESULT hr = BuildMpeg2VideoMediaType(pmt, p + k, cb - k);
      if (hr == S_OK || hr == E_OUTOFMEMORY) return hr;
    } else {
      CSequenceInfo sequence;
      if (ParseSequenceHeader(p + k, cb - k, &sequence)) return BuildVideoMediaType(pmt, &sequence);
    }
  }
  return VFW_E_UNKNOWN_FILE_TYPE;
}

bool IsAc3Sync(const BYTE* p, ULONG cb) { return cb >= 2 && p[0] == 0x0B && p[1] == 0x77; }

// The first frame header the next frame's header confirms; a header at the very start that
// the bytes cannot confirm (they end first) is taken too.
HRESULT BuildAudio(BOOL bAc3, const BYTE* p, ULONG cb, CMediaType* pmt) {
  for (ULONG k = 0; k < cb; ++k) {
    const BYTE* q = p + k;
    const ULONG r = cb - k;
    if (bAc3) {
      CAc3WaveFormat format;
      if (!IsAc3Sync(q, r) || !ParseAc3Header(q, r, &format)) continue;
      const FrameCheck check = CheckAc3Frame(q, r);
      // A sync pattern can also turn up inside frame data, so past byte 0 only a confirmed header
      // counts. When the bytes end before the next header, a header at k = 0 is taken and one at k
      // = 5 is passed over.
      if (check == FRAME_CONFIRMED || (k == 0 && check == FRAME_UNCONFIRMED)) return BuildAc3MediaType(pmt, &format);
    } else {
      MPEG1WAVEFORMAT format;
      if (!IsMpegAudioSync(q, r) || !ParseAudioHeader(q, r, &format)) continue;
      const FrameCheck check = CheckMpegAudioFrame(q, r);
      if (check == FRAME_CONFIRMED || (k == 0 && check == FRAME_UNCONFIRMED))
        return BuildMpegAudioMediaType(pmt, &format);
    }
  }
  return VFW_E_UNKNOWN_FILE_TYPE;
}

}  // namespace

TsCodec TsCodecOf(const CPmtStream& stream) {
  if (stream.bStreamType == 0x06) return stream.bAc3 ? TS_CODEC_AC3 : TS_CODEC_NONE;
  for (const CStreamTypeEntry& entry : kStreamTypes) {
    if (entry.bStreamType == stream.bStreamType) return entry.codec;
  }
  return TS_CODEC_NONE;
}

// Null for a codec without a row, so callers test for TS_CODEC_NONE first.
LPCWSTR TsPinName(TsCodec codec) {
  const CCodecEntry* pEntry = FindCodec(codec);
  return pEntry ? pEntry->pszPin : nullptr;
}

BOOL TsOffersPes(TsCodec codec) {
  const CCodecEntry* pEntry = FindCodec(codec);
  return pEntry ? pEntry->bOfferPes : FALSE;
}

HRESULT BuildTsMediaType(TsCodec codec, const BYTE* p, ULONG cb, CMediaType* pmt) {
  switch (codec) {
    case TS_CODEC_MPEG1_VIDEO:
      return BuildVideo(FALSE, p, cb, pmt);
    case TS_CODEC_MPEG2_VIDEO: {
      // MPEG-1 video may be labelled so too: without a sequence extension it is typed as such.
      const HRESULT hr = BuildVideo(TRUE, p, cb, pmt);
      // Only the unknown type leads to a second scan; success and other failures go back
      // unchanged.
      return hr == VFW_E_UNKNOWN_FILE_TYPE ? BuildVideo(FALSE, p, cb, pmt) : hr;
    }
    case TS_CODEC_MPEG_AUDIO:
      return BuildAudio(FALSE, p, cb, pmt);
    case TS_CODEC_AC3:
      return BuildAudio(TRUE, p, cb, pmt);
    default:
      return VFW_E_UNKNOWN_FILE_TYPE;
  }
}
