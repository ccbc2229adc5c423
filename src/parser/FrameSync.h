// Telling a real audio frame header from a sync pattern inside other data: a real one is
// followed by the next frame's header exactly where its frame size says. Each check takes
// the header and the bytes of its stream from there on, (p, cb).
#pragma once
#include <baseclasses/streams.h>

enum FrameCheck {
  FRAME_REFUTED,      // no valid header here, or the next frame's header is not where it belongs
  FRAME_UNCONFIRMED,  // valid, but the bytes end before the next header would begin
  FRAME_CONFIRMED,    // valid and followed by the next frame's header
};

// An MPEG-1 audio frame header with its 12 sync bits, which CheckAudioHeader leaves aside.
BOOL IsMpegAudioSync(const BYTE* p, ULONG cb);
// Bytes of the MPEG audio frame that starts here; 0 for free format or a header
// CheckAudioHeader refuses.
ULONG GetMpegAudioFrameLength(const BYTE* p, ULONG cb);
// The next frame must have the sync bits, the same layer and sample rate, and one channel
// exactly when this one has.
FrameCheck CheckMpegAudioFrame(const BYTE* p, ULONG cb);

// Bytes of the AC-3 frame that starts here, in either byte order; 0 when unknown.
ULONG GetAc3FrameLength(const BYTE* p, ULONG cb);
// The next frame must have the sync word in the same byte order and the same sample rate.
FrameCheck CheckAc3Frame(const BYTE* p, ULONG cb);

// The next frame must have a valid header with the same sample rate.
FrameCheck CheckDtsFrame(const BYTE* p, ULONG cb);
