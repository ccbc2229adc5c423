// The audio kinds of private stream 1 besides AC-3: LPCM and DTS. Their substream ids, the
// readers of their headers and the media types built from them. Every reader takes the bytes
// it may look at, (p, cb), and checks the length before it touches a byte.
#pragma once
#include <baseclasses/streams.h>

// What a private stream 1 payload carries, by its first byte (the substream id).
enum PrivateStreamKind {
  PRIVATE_OTHER,       // nothing we recognise by its substream id
  PRIVATE_AC3,         // 0x80 to 0x87
  PRIVATE_DTS,         // 0x88 to 0x8F
  PRIVATE_LPCM,        // 0xA0 to 0xA7
  PRIVATE_SUBPICTURE,  // 0x20 to 0x3F
};
PrivateStreamKind GetPrivateStreamKind(BYTE bSubstreamId);

// Bytes of the substream header, substream id included, that go before the audio.
const ULONG AC3_SUBSTREAM_HEADER_BYTES = 4;
const ULONG DTS_SUBSTREAM_HEADER_BYTES = 4;
const ULONG LPCM_SUBSTREAM_HEADER_BYTES = 7;

// An LPCM payload from its substream id on: the WAVEFORMATEX its audio header describes.
// FALSE for a reserved quantisation or a payload shorter than the header.
BOOL ParseLpcmHeader(const BYTE* p, ULONG cb, WAVEFORMATEX* pFormat);
// TRUE when two LPCM payloads describe the same samples (word length, rate, channels).
BOOL SameLpcmFormat(const BYTE* p, const BYTE* q);
HRESULT BuildLpcmMediaType(CMediaType* pmt, const WAVEFORMATEX* pFormat);

// A DTS core frame header, 7F FE 80 01 and the fields after it, as DVDs store it.
const ULONG DTS_HEADER_BYTES = 11;
// FALSE when there is no sync word or a field holds a value no encoder writes.
BOOL ParseDtsHeader(const BYTE* p, ULONG cb, WAVEFORMATEX* pFormat);
// Bytes from this frame's sync word to the next one's; 0 when p holds no valid header.
ULONG GetDtsFrameLength(const BYTE* p, ULONG cb);
HRESULT BuildDtsMediaType(CMediaType* pmt, const WAVEFORMATEX* pFormat);
