// Elementary stream headers and the media types built from them. Every reader takes the
// bytes it may look at, (p, cb), and checks the length before it touches a byte: these
// bytes come from the network.
#pragma once
#include <baseclasses/streams.h>

// What a video sequence header says about the stream.
struct CSequenceInfo {
  LONG lWidth;
  LONG lHeight;
  LONGLONG llPictureTime;  // 100 ns per picture
  DWORD dwBitRate;         // bits per second, 0 for a variable rate
  LONG lXPelsPerMeter;
  LONG lYPelsPerMeter;
  ULONG cbHeader;      // 12, 76 or 140
  BYTE abHeader[140];  // the header bytes, start code included
};

#pragma pack(push, 1)
// The AC-3 wave format: a WAVEFORMATEX with cbSize 5 and five bytes after it.
struct CAc3WaveFormat {
  WAVEFORMATEX wfx;
  BYTE bByteOrder;  // 1: sync word stored 0B 77; 0: stored 77 0B
  BYTE abReserved[4];
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is packed");
static_assert(sizeof(CAc3WaveFormat) == 23, "the AC-3 format block is 23 bytes");
static_assert(sizeof(MPEG1WAVEFORMAT) == 40, "MPEG1WAVEFORMAT is packed");

// Bytes needed to tell a sequence header's length, and its longest form.
const ULONG SEQUENCE_HEADER_DECIDE_BYTES = 76;
const ULONG SEQUENCE_HEADER_MAX_BYTES = 140;
const ULONG AUDIO_HEADER_BYTES = 4;
const ULONG AC3_HEADER_BYTES = 6;

// 12, 76 or 140; 0 when cb does not hold the bytes that decide it.
ULONG GetSequenceHeaderLength(const BYTE* p, ULONG cb);
// FALSE for a malformed header or one that does not lie wholly in cb bytes.
BOOL ParseSequenceHeader(const BYTE* p, ULONG cb, CSequenceInfo* pInfo);
// The MPEG-1 video type (MPEG1VIDEOINFO carrying the sequence header).
HRESULT BuildVideoMediaType(CMediaType* pmt, const CSequenceInfo* pInfo);
// The MPEG-2 video type from a payload that opens with a sequence header followed by a
// sequence extension. VFW_E_UNKNOWN_FILE_TYPE when it does not.
HRESULT BuildMpeg2VideoMediaType(CMediaType* pmt, const BYTE* p, ULONG cb);

BOOL CheckAudioHeader(const BYTE* p, ULONG cb);
// 44100, 48000 or 32000; 0 when cb is too short.
DWORD GetAudioSampleRate(const BYTE* p, ULONG cb);
BOOL ParseAudioHeader(const BYTE* p, ULONG cb, MPEG1WAVEFORMAT* pFormat);
HRESULT BuildMpegAudioMediaType(CMediaType* pmt, const MPEG1WAVEFORMAT* pFormat);

BOOL ParseAc3Header(const BYTE* p, ULONG cb, CAc3WaveFormat* pFormat);
HRESULT BuildAc3MediaType(CMediaType* pmt, const CAc3WaveFormat* pFormat);

HRESULT BuildSubpictureMediaType(CMediaType* pmt);
// The wave type of the audio pins, from the application's format.
HRESULT BuildWaveAudioMediaType(CMediaType* pmt, const WAVEFORMATEX* pwfx);

// Steps *pp and *pcb to the next 00 00 01; TRUE when at least 4 bytes remain there. The
// caller tests which start code it found.
BOOL FindStartCode(const BYTE** pp, ULONG* pcb);
