// The published IMA (DVI) ADPCM decoding algorithm, one channel.
#include "audio/Adpcm.h"

namespace {

// Turns 4-bit codes into 16-bit samples, each code moving a running prediction up or down by a
// scaled step. The code also shifts an index into the step table, so steps grow after large codes
// and shrink after small ones. Prediction and index are loaded from the caller's state and stored
// back at the end, letting one stream continue over several calls.
const int kStepSizes[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
                            25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
                            88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
                            307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
                            1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
                            3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
                            12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

const int kIndexAdjustments[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

const int kLastStepIndex = 88;

}  // namespace

void AdpcmDecode(const BYTE* pInput, SHORT* pOutput, INT nSamples, AdpcmState* pState) {
  int nPredicted = pState->nPredicted;
  int nStepIndex = pState->nStepIndex;
  // A state from elsewhere may hold any index; keep the table read inside the table.
  if (nStepIndex < 0) nStepIndex = 0;
  if (nStepIndex > kLastStepIndex) nStepIndex = kLastStepIndex;
  int nStep = kStepSizes[nStepIndex];
  BYTE byteCodes = 0;

  for (INT i = 0; i < nSamples; i++) {
    int nCode;
    if ((i & 1) == 0) {
      byteCodes = *pInput++;
      nCode = byteCodes >> 4;
    } else {
      // An odd nSamples leaves the last low nibble unread and the next call starts on a new byte,
      // so a stream may be split only after an even count.
      nCode = byteCodes & 0x0F;
    }

    nStepIndex += kIndexAdjustments[nCode];
    if (nStepIndex < 0) nStepIndex = 0;
    if (nStepIndex > kLastStepIndex) nStepIndex = kLastStepIndex;

    // nStep is still the step from before this code's index change. From a zeroed state, code 7
    // gives 0 + 7 + 3 + 1 = 11 and moves the index to 8, making the next step 16.
    int nDifference = nStep >> 3;
    if (nCode & 4) nDifference += nStep;
    if (nCode & 2) nDifference += nStep >> 1;
    if (nCode & 1) nDifference += nStep >> 2;

    if (nCode & 8)
      nPredicted -= nDifference;
    else
      nPredicted += nDifference;
    if (nPredicted < -32768) nPredicted = -32768;
    if (nPredicted > 32767) nPredicted = 32767;

    nStep = kStepSizes[nStepIndex];
    *pOutput++ = static_cast<SHORT>(nPredicted);
  }

  pState->nPredicted = static_cast<SHORT>(nPredicted);
  pState->nStepIndex = static_cast<signed char>(nStepIndex);
}
