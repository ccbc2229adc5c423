// Media types of H.264, HEVC and AAC pins.
#include "parser/CodecMediaTypes.h"

#include <cstring>

namespace {

// The picture aspect ratio of the displayed size and its sample aspect, in lowest terms.
void PictureAspect(const CVideoParameters& params, DWORD* pdwX, DWORD* pdwY) {
  // Widened before multiplying, as a size times a sample aspect can exceed 32 bits. For 720x576
  // with sample aspect 16:15 the products are 11520 and 8640, their greatest common divisor is
  // 2880, and the result is 4:3.
  ULONGLONG x = ULONGLONG(params.lWidth) * params.dwSarX;
  ULONGLONG y = ULONGLONG(params.lHeight) * params.dwSarY;
  ULONGLONG a = x;
  ULONGLONG b = y;
  while (b != 0) {
    const ULONGLONG t = a % b;
    a = b;
    b = t;
  }
  // The divisor is 0 only when both products are; dividing by 1 then yields 0:0 instead of a
  // division by zero.
  if (a == 0) a = 1;
  x /= a;
  y /= a;
  // Both fit after reducing unless the sample aspect itself is extreme; then scale down.
  while (x > 0xFFFFFFFFu || y > 0xFFFFFFFFu) {
    // Both are halved together, which keeps the ratio up to rounding.
    x >>= 1;
    y >>= 1;
  }
  *pdwX = DWORD(x);
  *pdwY = DWORD(y);
}

// A decoder's average bytes per second, estimated from one frame of 1024 samples.
DWORD AacBytesPerSecond(const CAdtsHeader& header) {
  // A 512-byte frame at 48000 Hz gives 24000. The ADTS header is counted in, and other frames may
  // differ in size.
  return DWORD(ULONGLONG(header.cbFrame) * header.dwSampleRate / 1024);
}

// Sets every field, so callers may pass an uninitialised structure. The raw AAC builder must set
// cbSize afterwards, since it is reset to 0 here.
void FillAacWave(WAVEFORMATEX* pwfx, WORD wFormatTag, const CAdtsHeader& header) {
  pwfx->wFormatTag = wFormatTag;
  pwfx->nChannels = header.nChannels;
  pwfx->nSamplesPerSec = header.dwSampleRate;
  pwfx->nAvgBytesPerSec = AacBytesPerSecond(header);
  pwfx->nBlockAlign = 1;
  pwfx->wBitsPerSample = 0;
  pwfx->cbSize = 0;
}

}  // namespace

// Builds one block: the fixed MPEG2VIDEOINFO fields, then the parameter sets from dwSequenceHeader
// on. pHeaders must not point into pmt's own format block, which the allocation may replace.
HRESULT BuildParameterSetVideoType(CMediaType* pmt, const GUID* psubtype, const CVideoParameters& params,
                                   const BYTE* pHeaders, ULONG cbHeaders) {
  pmt->SetType(&MEDIATYPE_Video);
  pmt->SetSubtype(psubtype);
  pmt->SetFormatType(&FORMAT_MPEG2Video);
  pmt->SetTemporalCompression(TRUE);
  pmt->SetVariableSize();

  // The offset, not sizeof, because the parameter sets start in the dwSequenceHeader member
  // itself: 40 bytes of them make a block of 132 + 40 = 172.
  const ULONG cbPrefix = FIELD_OFFSET(MPEG2VIDEOINFO, dwSequenceHeader);
  BYTE* pBlock = pmt->AllocFormatBuffer(cbPrefix + cbHeaders);
  if (pBlock == nullptr) return E_OUTOFMEMORY;
  // Clears only the fixed part, so fields not set below read as 0; the rest is filled by the copy
  // at the end.
  std::memset(pBlock, 0, cbPrefix);

  MPEG2VIDEOINFO* pVideo = reinterpret_cast<MPEG2VIDEOINFO*>(pBlock);
  pVideo->hdr.rcSource.right = params.lWidth;
  pVideo->hdr.rcSource.bottom = params.lHeight;
  pVideo->hdr.rcTarget = pVideo->hdr.rcSource;
  pVideo->hdr.AvgTimePerFrame = params.llFrameTime;
  PictureAspect(params, &pVideo->hdr.dwPictAspectRatioX, &pVideo->hdr.dwPictAspectRatioY);
  pVideo->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  pVideo->hdr.bmiHeader.biWidth = params.lWidth;
  pVideo->hdr.bmiHeader.biHeight = params.lHeight;
  pVideo->hdr.bmiHeader.biPlanes = 1;
  // The subtype's FOURCC.
  pVideo->hdr.bmiHeader.biCompression = psubtype->Data1;
  pVideo->dwProfile = params.dwProfile;
  pVideo->dwLevel = params.dwLevel;
  pVideo->cbSequenceHeader = cbHeaders;
  if (cbHeaders > 0) std::memcpy(pBlock + cbPrefix, pHeaders, cbHeaders);
  return S_OK;
}

HRESULT BuildAdtsAacMediaType(CMediaType* pmt, const CAdtsHeader& header) {
  pmt->SetType(&MEDIATYPE_Audio);
  pmt->SetSubtype(&MEDIASUBTYPE_MPEG_ADTS_AAC);
  pmt->SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wfx;
  FillAacWave(&wfx, WAVE_FORMAT_MPEG_ADTS_AAC, header);
  // SetFormat copies the bytes, so a local structure is enough; it fails only when the block
  // cannot be allocated.
  return pmt->SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof wfx) ? S_OK : E_OUTOFMEMORY;
}

HRESULT BuildRawAacMediaType(CMediaType* pmt, const CAdtsHeader& header) {
  pmt->SetType(&MEDIATYPE_Audio);
  pmt->SetSubtype(&MEDIASUBTYPE_RAW_AAC1);
  pmt->SetFormatType(&FORMAT_WaveFormatEx);
  CRawAacWaveFormat format;
  FillAacWave(&format.wfx, WAVE_FORMAT_RAW_AAC1, header);
  // Tells the decoder that the AudioSpecificConfig follows the WAVEFORMATEX. It has to come after
  // FillAacWave and match the size of abConfig.
  format.wfx.cbSize = AUDIO_SPECIFIC_CONFIG_BYTES;
  BuildAudioSpecificConfig(header, format.abConfig);
  return pmt->SetFormat(reinterpret_cast<const BYTE*>(&format), sizeof format) ? S_OK : E_OUTOFMEMORY;
}
