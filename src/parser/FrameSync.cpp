// Frame lengths of MPEG audio, AC-3 and DTS, and the check for the next frame's header.
#include "parser/FrameSync.h"

#include "parser/DvdAudio.h"
#include "parser/MediaTypes.h"

namespace {

// kbit/s by bit-rate index, for Layers I, II and III.
const WORD kMpegBitRates[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};

// AC-3 nominal kbit/s, for frame-size codes 2k and 2k+1.
const WORD kAc3BitRates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};

// The next header lies cbFrame bytes on; its first cbHeader bytes must be there to judge it.
FrameCheck CheckNext(ULONG cbFrame, ULONG cbHeader, ULONG cb, bool (*pSame)(const BYTE*, const BYTE*, ULONG),
                     const BYTE* p) {
  if (cbFrame == 0) return FRAME_REFUTED;
  if (ULONGLONG(cbFrame) + cbHeader > cb) return FRAME_UNCONFIRMED;
  return pSame(p, p + cbFrame, cb - cbFrame) ? FRAME_CONFIRMED : FRAME_REFUTED;
}

bool IsSingleChannel(const BYTE* p) { return (p[3] >> 6) == 3; }

bool SameMpegAudio(const BYTE* p, const BYTE* q, ULONG cbQ) {
  // ID and layer in byte 1, sample rate in byte 2; a stream does not change between one
  // channel and two.
  return IsMpegAudioSync(q, cbQ) && (q[1] & 0x0E) == (p[1] & 0x0E) && (q[2] & 0x0C) == (p[2] & 0x0C) &&
         IsSingleChannel(q) == IsSingleChannel(p);
}

// The byte of an AC-3 header that holds the sample-rate and frame-size codes.
BYTE Ac3Codes(const BYTE* p) { return p[0] == 0x0B ? p[4] : p[5]; }

bool SameAc3(const BYTE* p, const BYTE* q, ULONG cbQ) {
  return cbQ >= AC3_HEADER_BYTES && q[0] == p[0] && q[1] == p[1] && (Ac3Codes(q) >> 6) == (Ac3Codes(p) >> 6);
}

// The sample-rate code of a DTS header: bits 66 to 69.
BYTE DtsRateCode(const BYTE* p) { return BYTE((p[8] >> 2) & 0x0F); }

bool SameDts(const BYTE* p, const BYTE* q, ULONG cbQ) {
  return GetDtsFrameLength(q, cbQ) != 0 && DtsRateCode(q) == DtsRateCode(p);
}

}  // namespace

BOOL IsMpegAudioSync(const BYTE* p, ULONG cb) {
  return cb >= AUDIO_HEADER_BYTES && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0 && CheckAudioHeader(p, cb);
}

ULONG GetMpegAudioFrameLength(const BYTE* p, ULONG cb) {
  if (!CheckAudioHeader(p, cb)) return 0;
  const ULONG nLayer = 4 - ((p[1] >> 1) & 0x03);  // 1, 2 or 3
  const ULONG nKbits = kMpegBitRates[nLayer - 1][p[2] >> 4];
  const ULONG nRate = GetAudioSampleRate(p, cb);
  const ULONG nPadding = (p[2] >> 1) & 0x01;
  if (nKbits == 0) return 0;  // free format: the length is not in the header
  if (nLayer == 1) return (12 * nKbits * 1000 / nRate + nPadding) * 4;
  return 144 * nKbits * 1000 / nRate + nPadding;
}

FrameCheck CheckMpegAudioFrame(const BYTE* p, ULONG cb) {
  if (!CheckAudioHeader(p, cb)) return FRAME_REFUTED;
  return CheckNext(GetMpegAudioFrameLength(p, cb), AUDIO_HEADER_BYTES, cb, SameMpegAudio, p);
}

ULONG GetAc3FrameLength(const BYTE* p, ULONG cb) {
  if (cb < AC3_HEADER_BYTES) return 0;
  if (!(p[0] == 0x0B && p[1] == 0x77) && !(p[0] == 0x77 && p[1] == 0x0B)) return 0;
  const BYTE bCodes = Ac3Codes(p);
  const ULONG nCode = bCodes & 0x3F;
  if (nCode >= 38) return 0;
  const ULONG nKbits = kAc3BitRates[nCode / 2];
  // 16-bit words per frame of 1536 samples; at 44.1 kHz odd codes carry one more word.
  switch (bCodes >> 6) {
    case 0:
      return 2 * (nKbits * 2);
    case 1:
      return 2 * (nKbits * 96000 / 44100 + (nCode & 1));
    case 2:
      return 2 * (nKbits * 3);
    default:
      return 0;  // reserved rate code
  }
}

FrameCheck CheckAc3Frame(const BYTE* p, ULONG cb) {
  return CheckNext(GetAc3FrameLength(p, cb), AC3_HEADER_BYTES, cb, SameAc3, p);
}

FrameCheck CheckDtsFrame(const BYTE* p, ULONG cb) {
  return CheckNext(GetDtsFrameLength(p, cb), DTS_HEADER_BYTES, cb, SameDts, p);
}
