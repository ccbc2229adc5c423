// Which elementary streams of a program get a pin, with which name and media type: one
// table from the PMT's stream type (and descriptors) to a codec, and one builder per codec
// that finds the codec's header in the stream's first payload bytes. The pins and types
// are those the same stream gets in a program stream.
#pragma once
#include <baseclasses/streams.h>

#include "transport/ProgramTables.h"

enum TsCodec {
  TS_CODEC_NONE,  // no pin: listed in the log and counted
  TS_CODEC_MPEG1_VIDEO,
  TS_CODEC_MPEG2_VIDEO,
  TS_CODEC_MPEG_AUDIO,
  TS_CODEC_AC3,
};

TsCodec TsCodecOf(const CPmtStream& stream);

// The pin's name, and whether its type is offered once more as PES packets.
LPCWSTR TsPinName(TsCodec codec);
BOOL TsOffersPes(TsCodec codec);

// The media type from the stream's payload bytes (PES headers left out) as the first data
// holds them. VFW_E_UNKNOWN_FILE_TYPE when they hold no header the codec's reader accepts.
HRESULT BuildTsMediaType(TsCodec codec, const BYTE* p, ULONG cb, CMediaType* pmt);
