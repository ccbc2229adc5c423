// Elementary stream headers and their media types.
#include "parser/MediaTypes.h"

#include <cstring>

namespace {

// 100 ns per picture for frame-rate codes 1 to 8.
const LONGLONG kPictureTimes[9] = {0, 417083, 416666, 400000, 333667, 333333, 200000, 166833, 166666};

// Aspect code to the factor (times 10000) that gives the Y pels per metre from X = 2000.
const LONG kAspectFactors[16] = {0,      393700, 265156, 276810, 299802, 317125, 332164, 351770,
                                 369093, 386416, 403739, 421062, 442912, 455707, 473030, 0};

const LONG kPelsPerMeterX = 2000;

// The wave format tag of AC-3 (not every SDK names it).
const WORD kAc3FormatTag = 0x2000;

// kbit/s by bit-rate index, for Layers I, II and III.
const WORD kAudioBitRates[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};

// AC-3 nominal kbit/s, for frame-size codes 2k and 2k+1.
const WORD kAc3BitRates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};

// The length test comes first, so p[3] is read only when four bytes are there.
bool IsStartCode(const BYTE* p, ULONG cb, BYTE bId) {
  return cb >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == bId;
}

}  // namespace

// Bit 1 of byte 11 announces the intra matrix. That matrix begins with the last bit of byte 11 and
// ends one bit short of the end of byte 75, so the non-intra flag is bit 0 of byte 75 when it is
// present and bit 0 of byte 11 when it is not. The lengths are 12, 12 + 64 = 76 and 76 + 64 = 140.
// The result may exceed cb, so a caller must compare the two before it reads the matrices.
ULONG GetSequenceHeaderLength(const BYTE* p, ULONG cb) {
  if (cb < 12) return 0;
  if (p[11] & 0x02) {
    // An intra matrix of 64 bytes; the non-intra flag follows it.
    if (cb < SEQUENCE_HEADER_DECIDE_BYTES) return 0;
    return (p[75] & 0x01) ? 140 : 76;
  }
  return (p[11] & 0x01) ? 76 : 12;
}

BOOL ParseSequenceHeader(const BYTE* p, ULONG cb, CSequenceInfo* pInfo) {
  if (cb < 12) return FALSE;
  // This marker bit follows the 18-bit rate field and is set in every well-formed header.
  if ((p[10] & 0x20) == 0) return FALSE;

  // Width and height are 12 bits each and share byte 5. Bytes 2D 02 40 give 45 * 16 + 0 = 720 and
  // 2 * 256 + 64 = 576.
  LONG lWidth = p[4] * 16 + (p[5] >> 4);
  LONG lHeight = (p[5] & 0x0F) * 256 + p[6];

  BYTE c = p[7];
  // Codes 9 to 15 are read as 1 to 7.
  if ((c & 0x0F) > 8) c &= ~0x08;
  // The fold above touches only the low nibble, so the aspect code is unchanged and the frame-rate
  // code is at most 8, the last index of kPictureTimes.
  const int nAspect = c >> 4;
  const int nFrameRate = c & 0x0F;
  if (nAspect == 0 || nFrameRate == 0) return FALSE;

  const ULONG cbHeader = GetSequenceHeaderLength(p, cb);
  // The header must lie wholly in the input, since all of it is copied below; at 140 bytes or
  // fewer it also fits abHeader. Nothing has been written to pInfo up to here, so a FALSE return
  // leaves it as it was.
  if (cbHeader == 0 || cbHeader > cb) return FALSE;

  // The 18-bit rate counts units of 400 bit/s. Bytes 24 9F with two zero bits after them give 36 *
  // 1024 + 159 * 4 = 37500, which is 15,000,000 bit/s. All ones marks a variable rate and is
  // stored as 0.
  const DWORD dwRateField = (DWORD(p[8]) << 10) | (DWORD(p[9]) << 2) | (p[10] >> 6);

  pInfo->lWidth = lWidth;
  pInfo->lHeight = lHeight;
  pInfo->llPictureTime = kPictureTimes[nFrameRate];
  pInfo->dwBitRate = dwRateField == 0x3FFFF ? 0 : dwRateField * 400;
  pInfo->lXPelsPerMeter = kPelsPerMeterX;
  pInfo->lYPelsPerMeter = MulDiv(kPelsPerMeterX, kAspectFactors[nAspect], 10000);
  pInfo->cbHeader = cbHeader;
  std::memcpy(pInfo->abHeader, p, cbHeader);
  return TRUE;
}

HRESULT BuildVideoMediaType(CMediaType* pmt, const CSequenceInfo* pInfo) {
  pmt->SetType(&MEDIATYPE_Video);
  pmt->SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
  pmt->SetFormatType(&FORMAT_MPEGVideo);

  // The sequence header is the variable tail of MPEG1VIDEOINFO, so the block is sized from that
  // field's offset and not from sizeof.
  const ULONG cbPrefix = FIELD_OFFSET(MPEG1VIDEOINFO, bSequenceHeader);
  BYTE* pBlock = pmt->AllocFormatBuffer(cbPrefix + pInfo->cbHeader);
  if (pBlock == nullptr) return E_OUTOFMEMORY;
  // Clearing the prefix supplies each field not set below, such as the left and top of rcSource
  // and the whole of rcTarget. The tail is filled by the copy at the end.
  std::memset(pBlock, 0, cbPrefix);

  MPEG1VIDEOINFO* pVideo = reinterpret_cast<MPEG1VIDEOINFO*>(pBlock);
  pVideo->hdr.rcSource.right = pInfo->lWidth;
  pVideo->hdr.rcSource.bottom = pInfo->lHeight;
  pVideo->hdr.dwBitRate = pInfo->dwBitRate;
  pVideo->hdr.AvgTimePerFrame = pInfo->llPictureTime;
  pVideo->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  pVideo->hdr.bmiHeader.biWidth = pInfo->lWidth;
  pVideo->hdr.bmiHeader.biHeight = pInfo->lHeight;
  pVideo->hdr.bmiHeader.biXPelsPerMeter = pInfo->lXPelsPerMeter;
  pVideo->hdr.bmiHeader.biYPelsPerMeter = pInfo->lYPelsPerMeter;
  // No group-of-pictures header is read, so nothing supplies a start time code.
  pVideo->dwStartTimeCode = 0;
  pVideo->cbSequenceHeader = pInfo->cbHeader;
  std::memcpy(pBlock + cbPrefix, pInfo->abHeader, pInfo->cbHeader);
  return S_OK;
}

HRESULT BuildMpeg2VideoMediaType(CMediaType* pmt, const BYTE* p, ULONG cb) {
  const BYTE* q = p;
  ULONG n = cb;
  // The 200 bytes cover the longest sequence header, 140, and leave at least 60 for what follows
  // it.
  if (!FindStartCode(&q, &n) || !IsStartCode(q, n, 0xB3) || n < 200) return VFW_E_UNKNOWN_FILE_TYPE;

  CSequenceInfo info;
  if (!ParseSequenceHeader(q, n, &info)) return VFW_E_UNKNOWN_FILE_TYPE;
  q += info.cbHeader;
  n -= info.cbHeader;

  // The first start code after the sequence header decides: it must be an extension whose
  // identifier, the high nibble of byte 4, is 1. Any other start code in between rejects the
  // payload.
  if (!FindStartCode(&q, &n) || !IsStartCode(q, n, 0xB5) || n < 14 || (q[4] >> 4) != 1) {
    return VFW_E_UNKNOWN_FILE_TYPE;
  }

  // The sequence extension widens the sizes and the bit rate.
  info.lWidth += ((q[5] & 0x01) * 2 + (q[6] >> 7)) * 4096;
  info.lHeight += ((q[6] >> 5) & 0x03) * 4096;
  // The extension holds the 12 bits above the 18-bit rate field, so one step of it is worth 262144
  // units of 400 bit/s.
  const DWORD dwRateExtension = (DWORD(q[6] & 0x1F) << 7) | (q[7] >> 1);
  info.dwBitRate = info.dwBitRate + dwRateExtension * 262144u * 400u;

  HRESULT hr = BuildVideoMediaType(pmt, &info);
  if (FAILED(hr)) return hr;
  // The subtype is replaced after the call because BuildVideoMediaType sets the MPEG-1 one. The
  // format stays an MPEG1VIDEOINFO, and its tail holds the sequence header without the extension.
  pmt->SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  return S_OK;
}

// The sync bits are not tested, so TRUE means only that the fields hold usable codes.
// ParseAudioHeader relies on this check to keep its layer and bit-rate indexes inside
// kAudioBitRates.
BOOL CheckAudioHeader(const BYTE* p, ULONG cb) {
  if (cb < AUDIO_HEADER_BYTES) return FALSE;
  if (((p[2] >> 2) & 0x03) == 0x03) return FALSE;  // reserved sampling frequency
  if ((p[1] & 0x08) == 0) return FALSE;            // ID bit
  if (((p[1] >> 1) & 0x03) == 0) return FALSE;     // reserved layer
  if ((p[2] >> 4) == 0x0F) return FALSE;           // forbidden bit-rate index
  return TRUE;
}

DWORD GetAudioSampleRate(const BYTE* p, ULONG cb) {
  if (cb < AUDIO_HEADER_BYTES) return 0;
  switch ((p[2] >> 2) & 0x03) {
    case 1:
      return 48000;
    case 2:
      return 32000;
    // Code 0 is 44100. The reserved code 3 lands here too, so call CheckAudioHeader first where
    // that matters.
    default:
      return 44100;
  }
}

BOOL ParseAudioHeader(const BYTE* p, ULONG cb, MPEG1WAVEFORMAT* pFormat) {
  if (!CheckAudioHeader(p, cb)) return FALSE;
  std::memset(pFormat, 0, sizeof *pFormat);
  pFormat->wfx.wFormatTag = WAVE_FORMAT_MPEG;

  switch (p[3] >> 6) {
    case 0:
      pFormat->fwHeadMode = ACM_MPEG_STEREO;
      break;
    case 1:
      pFormat->fwHeadMode = ACM_MPEG_JOINTSTEREO;
      break;
    case 2:
      pFormat->fwHeadMode = ACM_MPEG_DUALCHANNEL;
      break;
    default:
      pFormat->fwHeadMode = ACM_MPEG_SINGLECHANNEL;
      break;
  }
  pFormat->wfx.nChannels = pFormat->fwHeadMode == ACM_MPEG_SINGLECHANNEL ? 1 : 2;
  pFormat->fwHeadModeExt = WORD(1u << (p[3] >> 4));
  pFormat->wHeadEmphasis = WORD((p[3] & 0x03) + 1);

  WORD wFlags = 0;
  if (p[2] & 0x01) wFlags |= ACM_MPEG_PRIVATEBIT;
  if (p[3] & 0x08) wFlags |= ACM_MPEG_COPYRIGHT;
  if (p[3] & 0x04) wFlags |= ACM_MPEG_ORIGINALHOME;
  if (p[1] & 0x01) wFlags |= ACM_MPEG_PROTECTIONBIT;
  if (p[1] & 0x08) wFlags |= ACM_MPEG_ID_MPEG1;
  pFormat->fwHeadFlags = wFlags;

  int nLayerIndex;  // 0, 1, 2 for Layers I, II, III
  switch ((p[1] >> 1) & 0x03) {
    case 3:
      pFormat->fwHeadLayer = ACM_MPEG_LAYER1;
      nLayerIndex = 0;
      break;
    case 2:
      pFormat->fwHeadLayer = ACM_MPEG_LAYER2;
      nLayerIndex = 1;
      break;
    case 1:
      pFormat->fwHeadLayer = ACM_MPEG_LAYER3;
      nLayerIndex = 2;
      break;
    // CheckAudioHeader has already refused layer code 0; this branch keeps nLayerIndex from being
    // used unset.
    default:
      return FALSE;
  }

  const DWORD dwSampleRate = GetAudioSampleRate(p, cb);
  pFormat->wfx.nSamplesPerSec = dwSampleRate;

  const int nRateIndex = p[2] >> 4;
  pFormat->dwHeadBitrate = DWORD(kAudioBitRates[nLayerIndex][nRateIndex]) * 1000;
  pFormat->wfx.nAvgBytesPerSec = pFormat->dwHeadBitrate / 8;

  // At 44100 Hz the frame length is no whole number of bytes (128000 * 144 / 44100 is about
  // 417.96) and padding makes it vary, so the alignment is 1.
  if (dwSampleRate == 44100 || (nLayerIndex == 2 && nRateIndex == 0)) {
    pFormat->wfx.nBlockAlign = 1;
  } else if (nLayerIndex == 0) {
    pFormat->wfx.nBlockAlign = WORD(4 * (pFormat->dwHeadBitrate * 12 / dwSampleRate));
  } else {
    // For example, 192 kbit/s at 48000 Hz gives 576 bytes.
    pFormat->wfx.nBlockAlign = WORD(pFormat->dwHeadBitrate * 144 / dwSampleRate);
  }

  pFormat->wfx.wBitsPerSample = 0;
  pFormat->wfx.cbSize = sizeof(MPEG1WAVEFORMAT) - sizeof(WAVEFORMATEX);
  pFormat->dwPTSLow = 0;
  pFormat->dwPTSHigh = 0;
  return TRUE;
}

HRESULT BuildMpegAudioMediaType(CMediaType* pmt, const MPEG1WAVEFORMAT* pFormat) {
  pmt->SetType(&MEDIATYPE_Audio);
  pmt->SetSubtype(&MEDIASUBTYPE_MPEG1AudioPayload);
  pmt->SetFormatType(&FORMAT_WaveFormatEx);
  return pmt->SetFormat(reinterpret_cast<const BYTE*>(pFormat), sizeof *pFormat) ? S_OK : E_OUTOFMEMORY;
}

// The format is cleared before the sync word is checked, so after FALSE its contents must not be
// used.
BOOL ParseAc3Header(const BYTE* p, ULONG cb, CAc3WaveFormat* pFormat) {
  if (cb < AC3_HEADER_BYTES) return FALSE;
  std::memset(pFormat, 0, sizeof *pFormat);
  pFormat->wfx.cbSize = sizeof(CAc3WaveFormat) - sizeof(WAVEFORMATEX);

  BYTE bByteOrder;
  if (p[0] == 0x77 && p[1] == 0x0B) {
    bByteOrder = 0;
  } else if (p[0] == 0x0B && p[1] == 0x77) {
    bByteOrder = 1;
  } else {
    return FALSE;
  }
  // Byte-swapped words move the codes into the other byte of their word.
  const BYTE bCodes = bByteOrder == 1 ? p[4] : p[5];

  DWORD dwSampleRate;
  switch (bCodes >> 6) {
    case 1:
      dwSampleRate = 44100;
      break;
    case 2:
      dwSampleRate = 32000;
      break;
    default:
      dwSampleRate = 48000;
      break;
  }
  const int nFrameSizeCode = bCodes & 0x3F;
  // Codes 0 to 37 halve to 0 to 18, the indexes of kAc3BitRates; larger ones would read past its
  // end.
  if (nFrameSizeCode >= 38) return FALSE;

  pFormat->wfx.wFormatTag = kAc3FormatTag;
  pFormat->wfx.nChannels = 6;
  pFormat->wfx.nSamplesPerSec = dwSampleRate;
  pFormat->wfx.nAvgBytesPerSec = DWORD(kAc3BitRates[nFrameSizeCode / 2]) * 125;
  // A frame carries 1536 samples: 448 kbit/s is 56000 bytes per second, and at 48000 Hz that makes
  // 1792 bytes.
  pFormat->wfx.nBlockAlign = WORD(MulDiv(1536, int(pFormat->wfx.nAvgBytesPerSec), int(dwSampleRate)));
  pFormat->wfx.wBitsPerSample = 0;
  pFormat->bByteOrder = bByteOrder;
  return TRUE;
}

HRESULT BuildAc3MediaType(CMediaType* pmt, const CAc3WaveFormat* pFormat) {
  pmt->SetType(&MEDIATYPE_Audio);
  pmt->SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
  pmt->SetFormatType(&FORMAT_WaveFormatEx);
  return pmt->SetFormat(reinterpret_cast<const BYTE*>(pFormat), sizeof *pFormat) ? S_OK : E_OUTOFMEMORY;
}

HRESULT BuildSubpictureMediaType(CMediaType* pmt) {
  pmt->SetType(&MEDIATYPE_Video);
  pmt->SetSubtype(&MEDIASUBTYPE_DVD_SUBPICTURE);
  pmt->SetFormatType(&GUID_NULL);
  pmt->ResetFormatBuffer();
  return S_OK;
}

HRESULT BuildWaveAudioMediaType(CMediaType* pmt, const WAVEFORMATEX* pwfx) {
  // CreateAudioMediaType puts a newly allocated block in the type without freeing an earlier one,
  // so that one is released first.
  pmt->ResetFormatBuffer();
  return CreateAudioMediaType(pwfx, pmt, TRUE);
}

BOOL FindStartCode(const BYTE** pp, ULONG* pcb) {
  const BYTE* p = *pp;
  ULONG cb = *pcb;
  // The scan stops at four bytes without testing them, so TRUE can come back with no start code
  // there. IsStartCode settles it for the callers in this file.
  while (cb > 4 && !(p[0] == 0 && p[1] == 0 && p[2] == 1)) {
    ++p;
    --cb;
  }
  *pp = p;
  *pcb = cb;
  return cb >= 4;
}
