#include "LibavformatBench.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Measurement.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace bench {
namespace {

struct MemoryReader {
  const uint8_t* pData;
  size_t cbData;
  size_t position;
};

int ReadPacket(void* opaque, uint8_t* pBuffer, int cbBuffer) {
  MemoryReader* pReader = static_cast<MemoryReader*>(opaque);
  size_t cbLeft = pReader->cbData - pReader->position;
  if (cbLeft == 0) return AVERROR_EOF;
  size_t cb = std::min(cbLeft, static_cast<size_t>(cbBuffer));
  std::memcpy(pBuffer, pReader->pData + pReader->position, cb);
  pReader->position += cb;
  return static_cast<int>(cb);
}

}  // namespace

bool LibavformatDemux(const char* pszFormat, const uint8_t* pData, size_t cbData, bool bFrameParsing,
                      LibavformatPass* pPass, std::string* pError) {
  const int kIoBufferBytes = 32768;
  MemoryReader reader{pData, cbData, 0};
  const AVInputFormat* pFormat = av_find_input_format(pszFormat);
  if (!pFormat) {
    *pError = std::string("libavformat has no demultiplexer '") + pszFormat + "'";
    return false;
  }

  const double dCpuStart = ProcessCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  uint8_t* pIoBuffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  AVIOContext* pIo = pIoBuffer ? avio_alloc_context(pIoBuffer, kIoBufferBytes, 0, &reader, ReadPacket, nullptr, nullptr)
                               : nullptr;
  AVFormatContext* pContext = avformat_alloc_context();
  AVPacket* pPacket = av_packet_alloc();
  if (!pIo || !pContext || !pPacket) {
    av_packet_free(&pPacket);
    avformat_free_context(pContext);
    if (pIo) av_freep(&pIo->buffer);
    else av_free(pIoBuffer);
    avio_context_free(&pIo);
    *pError = "out of memory";
    return false;
  }
  pContext->pb = pIo;
  pContext->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (!bFrameParsing) pContext->flags |= AVFMT_FLAG_NOPARSE;
  bool bOk = avformat_open_input(&pContext, nullptr, pFormat, nullptr) == 0;  // frees the context on failure
  uint64_t nPackets = 0;
  uint64_t nBytes = 0;
  if (bOk) {
    while (av_read_frame(pContext, pPacket) >= 0) {
      nPackets++;
      nBytes += static_cast<uint64_t>(pPacket->size);
      av_packet_unref(pPacket);
    }
    avformat_close_input(&pContext);
  }
  av_packet_free(&pPacket);
  av_freep(&pIo->buffer);
  avio_context_free(&pIo);
  pPass->dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pPass->dCpuSeconds = ProcessCpuSeconds() - dCpuStart;
  pPass->nPackets = nPackets;
  pPass->nPayloadBytes = nBytes;
  if (!bOk) *pError = "libavformat could not open the stream";
  return bOk;
}

}  // namespace bench
