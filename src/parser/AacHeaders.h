// AAC in ADTS: the frame header, and the AudioSpecificConfig a raw-AAC decoder needs in
// place of it. Readers take (p, cb) and check the length before they touch a byte.
#pragma once
#include <baseclasses/streams.h>

const ULONG ADTS_HEADER_BYTES = 7;  // 9 with the CRC

struct CAdtsHeader {
  BYTE bObjectType;     // MPEG-4 audio object type: the ADTS profile plus one (2 is AAC LC)
  BYTE bRateIndex;      // sampling_frequency_index, 0 to 12
  BYTE bChannelConfig;  // channel_configuration, 1 to 7
  DWORD dwSampleRate;   // the core rate, before any spectral band replication
  WORD nChannels;
  ULONG cbHeader;  // 7, or 9 with the CRC
  ULONG cbFrame;   // header included
};

// FALSE for a malformed header, one whose channels the header does not give (a program
// config element in the payload), or fewer than ADTS_HEADER_BYTES bytes.
BOOL ParseAdtsHeader(const BYTE* p, ULONG cb, CAdtsHeader* pHeader);

const ULONG AUDIO_SPECIFIC_CONFIG_BYTES = 2;
// The AudioSpecificConfig of the stream the header describes: object type, rate index,
// channel configuration, a 1024-sample frame, no core coder, no extension.
void BuildAudioSpecificConfig(const CAdtsHeader& header, BYTE abConfig[AUDIO_SPECIFIC_CONFIG_BYTES]);
