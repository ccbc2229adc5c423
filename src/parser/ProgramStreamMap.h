// The program stream map (stream id 0xBC): the stream type of each elementary stream id,
// which is how a program stream says that a video or audio stream id carries H.264, HEVC
// or AAC rather than MPEG video or audio.
#pragma once
#include <baseclasses/streams.h>

const BYTE PROGRAM_STREAM_MAP = 0xBC;

// The map's stream types by stream id; 0 for an id the map does not name.
struct CStreamTypeMap {
  BYTE abType[256];
};

// Reads the map packet at (p, cb), start code included, into *pMap (ids it names are set,
// others left as they are). FALSE for a malformed map, one not yet applicable, or one that
// does not lie wholly in cb bytes.
BOOL ParseProgramStreamMap(const BYTE* p, ULONG cb, CStreamTypeMap* pMap);
