// The chunk path: datagrams whose sizes and bytes come from the input go the way the stream
// receive loop takes them (a whole chunk received in place, shorter ones gathered by the
// chunk assembler, longer ones lost, none taken while fewer than 4 chunks are free) into a
// real filter's data entry, ReceiveChunk, after a Vod_Init with the stream's first bytes.
// At the end every chunk must be back on the free list once the window is emptied, and
// every object the filter made must be gone once it is released.
#include <baseclasses/streams.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "FuzzLayout.h"
#include "FuzzSupport.h"
#include "delivery/SequentialAllocator.h"
#include "filter/StreamFilter.h"
#include "receiver/ChunkAssembler.h"

namespace {

using namespace fuzz_layout;

const LONG kChunkCount = 40;

LONG FreeCount(CSequentialAllocator* pAllocator) {
  LONG lFree = -1;
  pAllocator->GetFreeCount(&lFree);
  return lFree;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SendLogsNowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < CHUNK_PATH_HEADER_BYTES) return 0;
  const uint8_t flags = data[0];
  const ULONG cbFirstWanted = data[1] | (ULONG(data[2]) << 8);
  const size_t nDescriptors = data[3];
  if (size < CHUNK_PATH_HEADER_BYTES + 3 * nDescriptors) return 0;
  const uint8_t* pDescriptors = data + CHUNK_PATH_HEADER_BYTES;
  const BYTE* pStream = pDescriptors + 3 * nDescriptors;
  const size_t cbStream = size - CHUNK_PATH_HEADER_BYTES - 3 * nDescriptors;

  const LONG lObjectsBefore = CBaseObject::ObjectsActive();
  HRESULT hr = S_OK;
  CUnknown* pUnknown = CStreamFilter::CreateInstance(nullptr, &hr);
  FUZZ_CHECK(pUnknown != nullptr && SUCCEEDED(hr));
  CStreamFilter* pFilter = static_cast<CStreamFilter*>(pUnknown);
  pFilter->AddRef();

  // The application's first data is the opening of the stream; 0 and 99 pick audio forms.
  ULONG cbFirst = static_cast<ULONG>(std::min<size_t>(cbFirstWanted, cbStream));
  if (cbFirst == 0 || cbFirst == 99) ++cbFirst;
  std::vector<BYTE> first(pStream, pStream + std::min<size_t>(cbFirst, cbStream));
  first.resize(cbFirst, 0);
  pFilter->Vod_Init(first.data(), cbFirst);

  CSequentialAllocator* pAllocator = pFilter->GetChunkAllocator();
  CChunkAssembler assembler;
  FUZZ_CHECK(assembler.Init(STREAM_CHUNK_SIZE));

  IMediaSample* pChunk = nullptr;
  BYTE* pBuffer = nullptr;
  BOOL bAccepting = TRUE;
  size_t offset = 0;
  size_t nDatagram = 0;
  while (offset < cbStream) {
    uint32_t cbDatagram = DEFAULT_DATAGRAM_SIZE;
    if (nDescriptors > 0) {
      const uint8_t* d = pDescriptors + 3 * (nDatagram % nDescriptors);
      cbDatagram = DatagramSize(d[0], uint16_t(d[1] | (d[2] << 8)));
    }
    ++nDatagram;
    const size_t cbTaken = std::min<size_t>(cbDatagram, cbStream - offset);
    const BYTE* pDatagram = pStream + offset;
    offset += std::max<size_t>(cbTaken, 1);

    // Flow control: below 4 free chunks datagrams are dropped until more than 30 are free.
    const LONG lFree = FreeCount(pAllocator);
    if (lFree < 4) bAccepting = FALSE;
    if (lFree > 30) bAccepting = TRUE;
    if (!bAccepting) continue;

    if (!pChunk) {
      if (FAILED(pAllocator->GetBuffer(&pChunk, nullptr, nullptr, 0))) break;  // not committed
      pChunk->GetPointer(&pBuffer);
    }
    if (cbTaken == 0 || cbTaken > STREAM_CHUNK_SIZE) continue;  // empty or lost

    std::memcpy(pBuffer, pDatagram, cbTaken);
    bool bAssembled = false;
    if (cbTaken < STREAM_CHUNK_SIZE) {
      assembler.Append(pBuffer, static_cast<ULONG>(cbTaken));
      const BYTE* pWhole = assembler.GetChunk();
      if (!pWhole) continue;
      std::memcpy(pBuffer, pWhole, STREAM_CHUNK_SIZE);
      bAssembled = true;
    }
    pChunk->SetActualDataLength(STREAM_CHUNK_SIZE);

    const bool bDisable = (flags & CHUNK_PATH_TOGGLE_DATA) && nDatagram % 4 == 0;
    if (bDisable) pFilter->SetDataEnabled(FALSE);
    pFilter->ReceiveChunk(pChunk);
    if (bDisable) pFilter->SetDataEnabled(TRUE);
    pChunk->Release();
    pChunk = nullptr;
    if (bAssembled) assembler.Consume();
  }
  if (pChunk) pChunk->Release();

  // Emptying the window gives every chunk back: none may be lost on the way.
  pFilter->FlushStream();
  LONG lFreeAtEnd = FreeCount(pAllocator);
  LONG lCommittedCount = 0;
  {
    ALLOCATOR_PROPERTIES properties = {};
    pAllocator->GetProperties(&properties);
    lCommittedCount = properties.cBuffers;
  }
  if (lCommittedCount == kChunkCount) FUZZ_CHECK(lFreeAtEnd == kChunkCount);

  pFilter->Vod_Close();
  pFilter->Release();
  FUZZ_CHECK(CBaseObject::ObjectsActive() == lObjectsBefore);
  return 0;
}
