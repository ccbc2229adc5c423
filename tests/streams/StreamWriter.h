// Builds MPEG system stream bytes for precise fixtures: pack headers, system headers,
// MPEG-1 packets, MPEG-2 PES packets, and valid elementary headers (video sequence header
// and sequence extension, MPEG audio frame header, AC-3 sync frame header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace streams {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) Append(out, part);
  return out;
}

// n bytes counting up from first, for payloads whose bytes can be told apart.
inline Bytes Counting(size_t n, uint8_t first = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(first + i);
  return out;
}

// A 5-byte time-stamp field with its marker bits: prefix 0x2 for a PTS alone, 0x3 for a PTS
// followed by a DTS, 0x1 for that DTS.
inline Bytes TimeStampField(uint8_t prefix, uint64_t ticks) {
  return {uint8_t((prefix << 4) | ((ticks >> 29) & 0x0E) | 0x01), uint8_t(ticks >> 22),
          uint8_t(((ticks >> 14) & 0xFE) | 0x01), uint8_t(ticks >> 7), uint8_t(((ticks << 1) & 0xFE) | 0x01)};
}

// MPEG-2 pack header: 14 bytes plus stuffing (0 to 7).
inline Bytes PackHeader(uint8_t stuffing = 0, uint64_t scr = 0) {
  Bytes out = {0x00,
               0x00,
               0x01,
               0xBA,
               uint8_t(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)),
               uint8_t(scr >> 20),
               uint8_t(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03)),
               uint8_t(scr >> 5),
               uint8_t(((scr << 3) & 0xF8) | 0x04),
               0x01,
               0x01,
               0x89,
               0xC3,
               uint8_t(0xF8 | (stuffing & 0x07))};
  out.insert(out.end(), stuffing & 0x07, 0xFF);
  return out;
}

// MPEG-1 pack header: 12 bytes.
inline Bytes Mpeg1PackHeader() { return {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x91}; }

// System header naming streams (id, buffer bound); marker bits set.
inline Bytes SystemHeader(const std::vector<uint8_t>& streamIds) {
  Bytes body = {0x80, 0x1B, 0x91, 0x04, 0xE1, 0xFF};
  for (uint8_t id : streamIds) {
    body.push_back(id);
    body.push_back(0xE0);
    body.push_back(0xE8);
  }
  Bytes out = {0x00, 0x00, 0x01, 0xBB, uint8_t(body.size() >> 8), uint8_t(body.size())};
  Append(out, body);
  return out;
}

struct Mpeg1PacketOptions {
  Mpeg1PacketOptions(std::optional<uint64_t> pts_ = std::nullopt, std::optional<uint64_t> dts_ = std::nullopt,
                     size_t stuffing_ = 0, bool bufferSize_ = false)
      : pts(pts_), dts(dts_), stuffing(stuffing_), bufferSize(bufferSize_) {}
  std::optional<uint64_t> pts;
  std::optional<uint64_t> dts;  // written only with a PTS
  size_t stuffing;              // 0xFF bytes first
  bool bufferSize;              // a 2-byte buffer-size field
};

// An MPEG-1 system stream packet (private stream 2, 0xBF, gets no header fields).
inline Bytes Mpeg1Packet(uint8_t streamId, const Bytes& payload,
                         const Mpeg1PacketOptions& options = Mpeg1PacketOptions()) {
  Bytes header;
  if (streamId != 0xBF) {
    header.insert(header.end(), options.stuffing, 0xFF);
    if (options.bufferSize) {
      header.push_back(0x60);
      header.push_back(0x2E);
    }
    if (options.pts && options.dts) {
      Append(header, TimeStampField(0x3, *options.pts));
      Append(header, TimeStampField(0x1, *options.dts));
    } else if (options.pts) {
      Append(header, TimeStampField(0x2, *options.pts));
    } else {
      header.push_back(0x0F);
    }
  }
  const size_t length = header.size() + payload.size();
  Bytes out = {0x00, 0x00, 0x01, streamId, uint8_t(length >> 8), uint8_t(length)};
  out.reserve(out.size() + length);
  Append(out, header);
  Append(out, payload);
  return out;
}

struct PesOptions {
  PesOptions(std::optional<uint64_t> pts_ = std::nullopt, std::optional<uint64_t> dts_ = std::nullopt,
             size_t headerStuffing_ = 0)
      : pts(pts_), dts(dts_), headerStuffing(headerStuffing_) {}
  std::optional<uint64_t> pts;
  std::optional<uint64_t> dts;  // written only with a PTS
  size_t headerStuffing;        // 0xFF bytes at the end of the optional header
};

// An MPEG-2 PES packet with the optional header (ids that carry none get none).
inline Bytes PesPacket(uint8_t streamId, const Bytes& payload, const PesOptions& options = PesOptions()) {
  const bool plain = streamId == 0xBC || streamId == 0xBE || streamId == 0xBF || streamId == 0xF0 || streamId == 0xF1 ||
                     streamId == 0xF2 || streamId == 0xF8 || streamId == 0xFF;
  Bytes header;
  if (!plain) {
    Bytes fields;
    uint8_t flags = 0;
    if (options.pts && options.dts) {
      flags = 0xC0;
      Append(fields, TimeStampField(0x3, *options.pts));
      Append(fields, TimeStampField(0x1, *options.dts));
    } else if (options.pts) {
      flags = 0x80;
      Append(fields, TimeStampField(0x2, *options.pts));
    }
    fields.insert(fields.end(), options.headerStuffing, 0xFF);
    header = {0x81, flags, uint8_t(fields.size())};
    Append(header, fields);
  }
  const size_t length = header.size() + payload.size();
  Bytes out = {0x00, 0x00, 0x01, streamId, uint8_t(length >> 8), uint8_t(length)};
  out.reserve(out.size() + length);
  Append(out, header);
  Append(out, payload);
  return out;
}

struct SequenceHeaderFields {
  unsigned width = 720;
  unsigned height = 576;
  unsigned aspectCode = 2;
  unsigned frameRateCode = 3;
  unsigned bitRateField = 0x3FFFF;  // 18 bits, units of 400 bit/s
  bool intraMatrix = false;
  bool nonIntraMatrix = false;
};

// A video sequence header: 12, 76 or 140 bytes by its matrices.
inline Bytes SequenceHeader(const SequenceHeaderFields& f = {}) {
  Bytes out = {0x00,
               0x00,
               0x01,
               0xB3,
               uint8_t(f.width >> 4),
               uint8_t(((f.width & 0x0F) << 4) | ((f.height >> 8) & 0x0F)),
               uint8_t(f.height),
               uint8_t((f.aspectCode << 4) | (f.frameRateCode & 0x0F)),
               uint8_t(f.bitRateField >> 10),
               uint8_t(f.bitRateField >> 2),
               uint8_t(((f.bitRateField & 0x03) << 6) | 0x20 | 0x10),  // marker, VBV buffer size bits
               0x00};
  // Byte 11: the rest of the VBV size, the constrained flag, then the matrix flags.
  if (f.intraMatrix) {
    out[11] |= 0x02;
    for (int i = 0; i < 63; ++i) out.push_back(0x10);
    // The 64th matrix byte carries the non-intra flag in its bit 0.
    out.push_back(f.nonIntraMatrix ? 0x21 : 0x20);
    if (f.nonIntraMatrix) out.insert(out.end(), 64, 0x10);
  } else if (f.nonIntraMatrix) {
    out[11] |= 0x01;
    out.insert(out.end(), 64, 0x10);
  }
  return out;
}

// A sequence extension (10 bytes): size extensions of 2 bits each, a 12-bit bit-rate extension.
inline Bytes SequenceExtension(unsigned horizontalExtension = 0, unsigned verticalExtension = 0,
                               unsigned bitRateExtension = 0) {
  return {0x00,
          0x00,
          0x01,
          0xB5,
          0x14,  // sequence extension, main profile
          uint8_t(0x82 | ((horizontalExtension >> 1) & 0x01)),
          uint8_t(((horizontalExtension & 0x01) << 7) | ((verticalExtension & 0x03) << 5) |
                  ((bitRateExtension >> 7) & 0x1F)),
          uint8_t(((bitRateExtension & 0x7F) << 1) | 0x01),
          0x00,
          0x00};
}

// A group-of-pictures header and a picture header, to follow the sequence headers.
inline Bytes PictureStart() {
  return {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8};
}

struct AudioHeaderFields {
  unsigned layer = 2;            // 1, 2 or 3
  unsigned bitRateIndex = 10;    // 192 kbit/s in Layer II
  unsigned sampleRateIndex = 1;  // 0: 44100, 1: 48000, 2: 32000
  unsigned mode = 0;             // 0 stereo, 1 joint, 2 dual, 3 single
  unsigned modeExtension = 0;
  bool protectionBit = true;  // set: no CRC
  bool privateBit = false;
  bool copyright = false;
  bool original = false;
  unsigned emphasis = 0;
};

// The 4 bytes of an MPEG-1 audio frame header.
inline Bytes AudioFrameHeader(const AudioHeaderFields& f = {}) {
  const uint8_t layerBits = uint8_t((4 - f.layer) & 0x03);
  return {0xFF, uint8_t(0xF8 | (layerBits << 1) | (f.protectionBit ? 1 : 0)),
          uint8_t((f.bitRateIndex << 4) | ((f.sampleRateIndex & 0x03) << 2) | (f.privateBit ? 1 : 0)),
          uint8_t((f.mode << 6) | ((f.modeExtension & 0x03) << 4) | (f.copyright ? 0x08 : 0) | (f.original ? 0x04 : 0) |
                  (f.emphasis & 0x03))};
}

// An AC-3 sync frame header (sync word, CRC, sample-rate and frame-size codes, bsid/bsmod)
// as stored (0B 77 ...) or with its 16-bit words byte-swapped (77 0B ...).
inline Bytes Ac3SyncHeader(unsigned sampleRateCode = 0, unsigned frameSizeCode = 30, bool swapped = false) {
  Bytes out = {0x0B, 0x77, 0x12, 0x34, uint8_t((sampleRateCode << 6) | (frameSizeCode & 0x3F)), 0x40};
  if (swapped) {
    for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  }
  return out;
}

// A DTS core frame header (11 bytes, the 16-bit big-endian form DVDs carry): the frame's
// length in bytes, its blocks of 32 samples, the channel arrangement, the sample-rate and
// bit-rate codes and the low-frequency channel flag.
struct DtsHeaderFields {
  unsigned frameBytes = 1884;
  unsigned blocks = 16;
  unsigned amode = 2;   // stereo
  unsigned sfreq = 13;  // 48000 Hz
  unsigned rate = 22;   // 1411.2 kbit/s
  unsigned lfe = 0;
};

inline Bytes DtsFrameHeader(const DtsHeaderFields& f = {}) {
  Bytes out(11, 0);
  out[0] = 0x7F;
  out[1] = 0xFE;
  out[2] = 0x80;
  out[3] = 0x01;
  size_t bit = 32;
  auto put = [&](unsigned value, unsigned count) {
    for (unsigned i = 0; i < count; ++i, ++bit) {
      if ((value >> (count - 1 - i)) & 1) out[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    }
  };
  put(1, 1);  // normal frame
  put(31, 5);
  put(0, 1);
  put(f.blocks - 1, 7);
  put(f.frameBytes - 1, 14);
  put(f.amode, 6);
  put(f.sfreq, 4);
  put(f.rate, 5);
  put(0, 10);
  put(f.lfe, 2);
  return out;
}

// The 7 bytes that open an LPCM payload of private stream 1: substream id, frame count,
// first access unit pointer, then the audio header with the quantisation code (0: 16 bits,
// 1: 20, 2: 24), the frequency code (0: 48000 Hz, 1: 96000) and the channels.
inline Bytes LpcmHeader(uint8_t substream = 0xA0, unsigned quantisation = 0, unsigned frequency = 0,
                        unsigned channels = 2) {
  return {substream, 0x01, 0x00, 0x04, 0x0C,
          uint8_t((quantisation << 6) | ((frequency & 0x03) << 4) | ((channels - 1) & 0x07)), 0x80};
}

// A program stream map naming (stream type, stream id) pairs, with an empty program info
// and a CRC that nobody checks.
inline Bytes ProgramStreamMap(const std::vector<std::pair<uint8_t, uint8_t>>& entries) {
  Bytes table;
  for (const auto& entry : entries) Append(table, {entry.first, entry.second, 0x00, 0x00});
  Bytes body = {0x80, 0x01, 0x00, 0x00, uint8_t(table.size() >> 8), uint8_t(table.size())};
  Append(body, table);
  Append(body, {0x00, 0x00, 0x00, 0x00});
  Bytes out = {0x00, 0x00, 0x01, 0xBC, uint8_t(body.size() >> 8), uint8_t(body.size())};
  Append(out, body);
  return out;
}

// The program end code.
inline Bytes EndCode() { return {0x00, 0x00, 0x01, 0xB9}; }

// Filler that contains no 00 00 01 prefix.
inline Bytes Filler(size_t n, uint8_t value = 0x55) { return Bytes(n, value); }

}  // namespace streams
