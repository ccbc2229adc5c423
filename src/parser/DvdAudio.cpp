// LPCM and DTS in private stream 1: header readers and media types.
#include "parser/DvdAudio.h"

#include <cstring>

namespace {

// LPCM: the sample rates of the frequency field, and the word lengths of the quantisation
// field (3 is reserved).
const DWORD kLpcmRates[4] = {48000, 96000, 44100, 32000};
const WORD kLpcmBits[3] = {16, 20, 24};

// The byte of the LPCM header that holds quantisation, frequency and channels, counted
// from the substream id.
const ULONG kLpcmFormatByte = 5;

// DTS: sample rates by the SFREQ field (0: not a rate).
const DWORD kDtsRates[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050, 44100, 0, 0, 12000, 24000, 48000, 0, 0};
// Channels by the AMODE field, without the low-frequency channel.
const WORD kDtsChannels[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};
// Bit rates by the RATE field in units of 100 bit/s; 0 for open, variable and lossless.
const DWORD kDtsRates100[32] = {320,   560,   640,   960,   1120,  1280,  1920,  2240,  2560,  3200,  3840,
                                4480,  5120,  5760,  6400,  7680,  8960,  10240, 11520, 12800, 13440, 14080,
                                14112, 14720, 15360, 19200, 20480, 30720, 38400, 0,     0,     0};

// The fields of a DTS core header that the type and the frame length need.
struct CDtsFields {
  ULONG cBlocks;  // blocks of 32 samples per frame
  ULONG cbFrame;  // bytes of the frame, sync word included
  ULONG nAmode;   // channel arrangement
  ULONG nSfreq;   // sample rate code
  ULONG nRate;    // bit rate code
  ULONG nLfe;     // low-frequency channel flag, 0 to 2
};

// Bits [nFirst, nFirst + nCount) of the header, the first bit the top bit of byte 0.
ULONG Bits(const BYTE* p, ULONG nFirst, ULONG nCount) {
  ULONG value = 0;
  for (ULONG i = nFirst; i < nFirst + nCount; ++i) value = (value << 1) | ((p[i / 8] >> (7 - i % 8)) & 1);
  return value;
}

BOOL ReadDtsFields(const BYTE* p, ULONG cb, CDtsFields* pFields) {
  if (cb < DTS_HEADER_BYTES) return FALSE;
  if (p[0] != 0x7F || p[1] != 0xFE || p[2] != 0x80 || p[3] != 0x01) return FALSE;
  pFields->cBlocks = Bits(p, 39, 7) + 1;
  pFields->cbFrame = Bits(p, 46, 14) + 1;
  pFields->nAmode = Bits(p, 60, 6);
  pFields->nSfreq = Bits(p, 66, 4);
  pFields->nRate = Bits(p, 70, 5);
  pFields->nLfe = Bits(p, 85, 2);
  // Fewer than 6 blocks, frames under 96 bytes, user-defined channel arrangements and the
  // reserved codes do not occur in a real stream.
  if (pFields->cBlocks < 6 || pFields->cbFrame < 96) return FALSE;
  if (pFields->nAmode >= 16 || kDtsRates[pFields->nSfreq] == 0 || pFields->nLfe == 3) return FALSE;
  return TRUE;
}

HRESULT BuildWaveType(CMediaType* pmt, const GUID& subtype, const WAVEFORMATEX* pFormat) {
  pmt->SetType(&MEDIATYPE_Audio);
  pmt->SetSubtype(&subtype);
  pmt->SetFormatType(&FORMAT_WaveFormatEx);
  return pmt->SetFormat(reinterpret_cast<const BYTE*>(pFormat), sizeof *pFormat) ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

PrivateStreamKind GetPrivateStreamKind(BYTE bSubstreamId) {
  if ((bSubstreamId & 0xF8) == 0x80) return PRIVATE_AC3;
  if ((bSubstreamId & 0xF8) == 0x88) return PRIVATE_DTS;
  if ((bSubstreamId & 0xF8) == 0xA0) return PRIVATE_LPCM;
  if ((bSubstreamId & 0xE0) == 0x20) return PRIVATE_SUBPICTURE;
  return PRIVATE_OTHER;
}

BOOL ParseLpcmHeader(const BYTE* p, ULONG cb, WAVEFORMATEX* pFormat) {
  if (cb < LPCM_SUBSTREAM_HEADER_BYTES) return FALSE;
  const BYTE bFormat = p[kLpcmFormatByte];
  const ULONG nQuantisation = bFormat >> 6;
  if (nQuantisation >= 3) return FALSE;

  std::memset(pFormat, 0, sizeof *pFormat);
  pFormat->wFormatTag = WAVE_FORMAT_PCM;
  pFormat->nChannels = WORD((bFormat & 0x07) + 1);
  pFormat->nSamplesPerSec = kLpcmRates[(bFormat >> 4) & 0x03];
  pFormat->wBitsPerSample = kLpcmBits[nQuantisation];
  // 20-bit samples pack two to five bytes; the block is the whole bytes one sample of every
  // channel takes, the rate is exact.
  pFormat->nBlockAlign = WORD((ULONG(pFormat->wBitsPerSample) * pFormat->nChannels + 7) / 8);
  pFormat->nAvgBytesPerSec = pFormat->nSamplesPerSec * pFormat->wBitsPerSample * pFormat->nChannels / 8;
  pFormat->cbSize = 0;
  return TRUE;
}

BOOL SameLpcmFormat(const BYTE* p, const BYTE* q) {
  // Bit 3 of the format byte is reserved; the rest describes the samples.
  return (p[kLpcmFormatByte] & 0xF7) == (q[kLpcmFormatByte] & 0xF7);
}

HRESULT BuildLpcmMediaType(CMediaType* pmt, const WAVEFORMATEX* pFormat) {
  return BuildWaveType(pmt, MEDIASUBTYPE_DVD_LPCM_AUDIO, pFormat);
}

BOOL ParseDtsHeader(const BYTE* p, ULONG cb, WAVEFORMATEX* pFormat) {
  CDtsFields fields;
  if (!ReadDtsFields(p, cb, &fields)) return FALSE;
  std::memset(pFormat, 0, sizeof *pFormat);
  pFormat->wFormatTag = WAVE_FORMAT_DTS;
  pFormat->nChannels = WORD(kDtsChannels[fields.nAmode] + (fields.nLfe != 0 ? 1 : 0));
  pFormat->nSamplesPerSec = kDtsRates[fields.nSfreq];
  const DWORD dwRate100 = kDtsRates100[fields.nRate];
  if (dwRate100 != 0) {
    pFormat->nAvgBytesPerSec = dwRate100 * 100 / 8;
  } else {
    // Open, variable or lossless rate: what this frame's size and duration give.
    pFormat->nAvgBytesPerSec = DWORD(ULONGLONG(fields.cbFrame) * pFormat->nSamplesPerSec / (fields.cBlocks * 32));
  }
  pFormat->nBlockAlign = WORD(fields.cbFrame);
  pFormat->wBitsPerSample = 0;
  pFormat->cbSize = 0;
  return TRUE;
}

ULONG GetDtsFrameLength(const BYTE* p, ULONG cb) {
  CDtsFields fields;
  return ReadDtsFields(p, cb, &fields) ? fields.cbFrame : 0;
}

HRESULT BuildDtsMediaType(CMediaType* pmt, const WAVEFORMATEX* pFormat) {
  return BuildWaveType(pmt, MEDIASUBTYPE_DTS, pFormat);
}
