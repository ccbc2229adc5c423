/*
 * Runs libavformat over a byte range in memory and gathers times and per-stream packet figures.
 * LibavformatDemux gives the library an I/O context whose callback, ReadPacket, copies from a
 * MemoryReader, and then reads packets until av_read_frame returns an error or the end. The
 * vectors streams and states grow together and are indexed by the packet's stream_index. For H.264
 * and HEVC, HoldsKeyPicture searches new payloads until one holds a key picture; what came earlier
 * is also counted apart.
 */
#include "LibavformatBench.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Measurement.h"

extern "C" {
#include <libavcodec/avcodec.h>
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
  // The last read may be short: asked for 32768 bytes at a time, 70000 bytes come as 32768, 32768
  // and 4464, and the next call reports the end.
  size_t cb = std::min(cbLeft, static_cast<size_t>(cbBuffer));
  std::memcpy(pBuffer, pReader->pData + pReader->position, cb);
  pReader->position += cb;
  return static_cast<int>(cb);
}

enum KeyCodec { kKeyNone, kKeyH264, kKeyHevc };

struct StreamState {
  KeyCodec codec = kKeyNone;
  bool bKeySeen = false;
  bool bBeforeKey = false;  // the current payload came before the first key payload
  int64_t llPosition = -1;  // the current payload's
};

// Whether an Annex B payload holds an IDR (H.264) or IRAP (HEVC) picture: its NAL units
// read up to the first coded picture.
bool HoldsKeyPicture(KeyCodec codec, const uint8_t* p, int cb) {
  // The bound keeps the header byte after the start code in range. A four-byte start code matches
  // at its second zero.
  for (int i = 0; i + 3 < cb; i++) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const uint8_t bHeader = p[i + 3];
    if (codec == kKeyH264) {
      const int nType = bHeader & 0x1F;
      // Types 1 to 5 carry picture data and settle the answer: 0x67 gives 7, a parameter set, and
      // is passed over; 0x65 gives 5, true; 0x41 gives 1, false.
      if (nType >= 1 && nType <= 5) return nType == 5;
    } else {
      // The type sits in bits 1 to 6, and types below 32 carry picture data: 0x40 gives 32 and is
      // passed over; 0x26 gives 19, true; 0x02 gives 1, false.
      const int nType = (bHeader >> 1) & 0x3F;
      if (nType < 32) return nType >= 16 && nType <= 23;
    }
    i += 2;
  }
  return false;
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
  std::vector<LibavformatStream> streams;
  std::vector<StreamState> states;
  if (bOk) {
    while (av_read_frame(pContext, pPacket) >= 0) {
      nPackets++;
      nBytes += static_cast<uint64_t>(pPacket->size);
      // Streams can appear while reading.
      while (streams.size() < pContext->nb_streams) {
        const AVStream* pStream = pContext->streams[streams.size()];
        LibavformatStream s;
        s.codec = avcodec_get_name(pStream->codecpar->codec_id);
        s.bVideo = pStream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        s.nId = pStream->id;
        StreamState state;
        state.codec = pStream->codecpar->codec_id == AV_CODEC_ID_H264   ? kKeyH264
                      : pStream->codecpar->codec_id == AV_CODEC_ID_HEVC ? kKeyHevc
                                                                        : kKeyNone;
        // Other codecs start as if the key had been seen, so their payloads are neither searched
        // nor counted as before a key.
        state.bKeySeen = state.codec == kKeyNone;
        s.bKeyed = !state.bKeySeen;
        streams.push_back(s);
        states.push_back(state);
      }
      if (pPacket->stream_index >= 0 && static_cast<size_t>(pPacket->stream_index) < streams.size()) {
        const size_t i = static_cast<size_t>(pPacket->stream_index);
        LibavformatStream& s = streams[i];
        StreamState& state = states[i];
        const uint64_t cb = static_cast<uint64_t>(pPacket->size);
        // Positions 1000, 1000 and 5000 make two payloads. A packet without a known position
        // (below 0) counts as a payload of its own.
        const bool bNewPayload = s.nPackets == 0 || pPacket->pos < 0 || pPacket->pos != state.llPosition;
        state.llPosition = pPacket->pos;
        s.nPackets++;
        s.nBytes += cb;
        if (bNewPayload) {
          s.nPayloads++;
          s.nLastPayloadBytes = 0;
          // Read only until the first key payload, so that the walk costs nothing after it.
          if (!state.bKeySeen) state.bKeySeen = HoldsKeyPicture(state.codec, pPacket->data, pPacket->size);
          // Decided at a payload's first packet and kept for its other pieces: 200000 and 50000
          // bytes sharing a position before the key add one payload and 250000 bytes.
          state.bBeforeKey = !state.bKeySeen;
          if (state.bBeforeKey) s.nPayloadsBeforeKey++;
        }
        s.nLastPayloadBytes += cb;
        if (state.bBeforeKey) s.nBytesBeforeKey += cb;
      }
      // The same packet is used for the next read, so its data must be released each time round.
      av_packet_unref(pPacket);
    }
    avformat_close_input(&pContext);
  }
  av_packet_free(&pPacket);
  // Frees the context's current buffer, not pIoBuffer, which libavformat may have replaced. With
  // AVFMT_FLAG_CUSTOM_IO, avformat_close_input leaves the I/O context and its buffer to the
  // caller.
  av_freep(&pIo->buffer);
  avio_context_free(&pIo);
  pPass->dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pPass->dCpuSeconds = ProcessCpuSeconds() - dCpuStart;
  pPass->nPackets = nPackets;
  pPass->nPayloadBytes = nBytes;
  pPass->streams.swap(streams);
  if (!bOk) *pError = "libavformat could not open the stream";
  return bOk;
}

}  // namespace bench
