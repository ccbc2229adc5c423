// The RTP step over a script of datagrams: each takes two length bytes, a byte of time
// passing and the datagram itself. Whatever comes out must be a whole payload inside the
// reader's room, and the window must stay within its size.
#include <baseclasses/streams.h>

#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "receiver/RtpReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
  // Small datagrams, so that the window's room is small enough to be checked quickly.
  const ULONG kLimit = 512;
  CRtpReader::Counters counters;
  CRtpReader reader;
  if (!reader.Init(kLimit, &counters)) return 0;
  DWORD dwNow = 0;
  size_t at = 0;
  while (at + 3 <= cbData) {
    const size_t cb = ((size_t(pData[at]) << 8) | pData[at + 1]) % (kLimit + 16);
    dwNow += pData[at + 2];
    at += 3;
    const size_t cbTake = cb < cbData - at ? cb : cbData - at;
    // A buffer of exactly the datagram's length: a read past it shows.
    std::vector<BYTE> datagram(pData + at, pData + at + cbTake);
    at += cbTake;
    reader.Push(datagram.data(), ULONG(datagram.size()), dwNow, (cbTake & 1) == 0);
    if (cbTake % 7 == 0) reader.Tick(dwNow + 60);
    const BYTE* pPayload = nullptr;
    ULONG cbPayload = 0;
    BOOL bNewRun = FALSE;
    while (reader.Next(&pPayload, &cbPayload, &bNewRun)) {
      FUZZ_CHECK(cbPayload > 0 && cbPayload <= kLimit - 12);
      unsigned sum = 0;
      for (ULONG i = 0; i < cbPayload; ++i) sum += pPayload[i];
      (void)sum;
    }
    FUZZ_CHECK(reader.HeldCount() >= 0 && reader.HeldCount() <= CRtpReader::kWindowPackets);
  }
  reader.Flush();
  const BYTE* pPayload = nullptr;
  ULONG cbPayload = 0;
  BOOL bNewRun = FALSE;
  while (reader.Next(&pPayload, &cbPayload, &bNewRun)) FUZZ_CHECK(cbPayload <= kLimit - 12);
  FUZZ_CHECK(reader.HeldCount() == 0);
  return 0;
}
