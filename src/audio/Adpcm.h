// IMA ADPCM decoding for one channel, without block headers: the first code of each byte
// is in its high nibble, and the caller keeps the state from one call to the next.
#pragma once
#include <baseclasses/streams.h>

struct AdpcmState {
  SHORT nPredicted;        // the last sample produced
  signed char nStepIndex;  // index into the step-size table, 0 to 88
};

// Decodes nSamples codes (nothing when zero or less) from pInput into nSamples samples,
// starting from and updating *pState. Reads (nSamples + 1) / 2 bytes.
void AdpcmDecode(const BYTE* pInput, SHORT* pOutput, INT nSamples, AdpcmState* pState);
