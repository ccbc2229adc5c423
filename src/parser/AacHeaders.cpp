// AAC in ADTS.
#include "parser/AacHeaders.h"

namespace {

const DWORD kAacSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

BOOL ParseAdtsHeader(const BYTE* p, ULONG cb, CAdtsHeader* pHeader) {
  if (cb < ADTS_HEADER_BYTES) return FALSE;
  // Sync word and layer 0.
  if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return FALSE;
  const BYTE bRateIndex = (p[2] >> 2) & 0x0F;
  const BYTE bChannelConfig = BYTE(((p[2] & 0x01) << 2) | (p[3] >> 6));
  if (bRateIndex > 12 || bChannelConfig == 0) return FALSE;
  const ULONG cbHeader = (p[1] & 0x01) ? 7 : 9;
  const ULONG cbFrame = (ULONG(p[3] & 0x03) << 11) | (ULONG(p[4]) << 3) | (p[5] >> 5);
  if (cbFrame < cbHeader) return FALSE;

  pHeader->bObjectType = BYTE((p[2] >> 6) + 1);
  pHeader->bRateIndex = bRateIndex;
  pHeader->bChannelConfig = bChannelConfig;
  pHeader->dwSampleRate = kAacSampleRates[bRateIndex];
  // Configuration 7 is 7.1: eight channels.
  pHeader->nChannels = WORD(bChannelConfig == 7 ? 8 : bChannelConfig);
  pHeader->cbHeader = cbHeader;
  pHeader->cbFrame = cbFrame;
  return TRUE;
}

void BuildAudioSpecificConfig(const CAdtsHeader& header, BYTE abConfig[AUDIO_SPECIFIC_CONFIG_BYTES]) {
  // 5 bits object type, 4 bits rate index, 4 bits channels, 3 bits of zero flags.
  abConfig[0] = BYTE((header.bObjectType << 3) | (header.bRateIndex >> 1));
  abConfig[1] = BYTE(((header.bRateIndex & 0x01) << 7) | (header.bChannelConfig << 3));
}
