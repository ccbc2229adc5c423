// How the fuzz targets read their input, shared with the seed writer so that seeds made from
// real streams mean what they look like. Each target's input opens with a small header; the
// rest is stream bytes, so a seed is that header followed by a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace fuzz_layout {

// parse_fuzz: [flags][first-data length, 2 bytes LE][cut seed] stream...
//   flags bits 0-1: chunk size (ParseChunkSizes); bits 2-3: Init form (0 and 1 detection,
//   2 live audio, 3 preset); bits 4-5: the preset kind; bit 6: pins report a PES connection;
//   bit 7: the time base is reset and shifted between windows.
//   Cut seed 0: every chunk is filled whole; otherwise a generator seeded with it cuts some
//   chunks short.
const size_t PARSE_HEADER_BYTES = 4;
const uint32_t PARSE_CHUNK_SIZES[4] = {32768, 4096, 512, 32768};
enum : uint8_t {
  PARSE_FORM_DETECT = 0x00,
  PARSE_FORM_LIVE_AUDIO = 0x08,
  PARSE_FORM_PRESET = 0x0C,
  PARSE_PES_CONNECTION = 0x40,
  PARSE_TIME_BASE = 0x80,
};

// chunk_path_fuzz: [flags][first-data length, 2 bytes LE][descriptor count D]
//   [D datagram descriptors of 3 bytes] stream...
//   flags bit 0: the data entry is switched off for every fourth datagram.
//   A descriptor (selector, value LE) gives one datagram size (DatagramSize); they are used
//   in turn, round and round. With D = 0 every datagram is 1316 bytes.
const size_t CHUNK_PATH_HEADER_BYTES = 4;
const uint32_t STREAM_CHUNK_SIZE = 32768;
const uint32_t DEFAULT_DATAGRAM_SIZE = 1316;
enum : uint8_t { CHUNK_PATH_TOGGLE_DATA = 0x01 };

inline uint32_t DatagramSize(uint8_t selector, uint16_t value) {
  if (selector < 64) return STREAM_CHUNK_SIZE;               // a whole chunk, received in place
  if (selector < 128) return DEFAULT_DATAGRAM_SIZE;          // a common sender's size
  if (selector < 240) return value % STREAM_CHUNK_SIZE + 1;  // any short size
  if (selector < 248) return 0;                              // an empty datagram
  return STREAM_CHUNK_SIZE + 1 + value % 16;                 // too long: lost
}

// A small deterministic generator for decisions derived from one seed byte.
class Generator {
 public:
  explicit Generator(uint32_t seed) : m_state(seed * 2654435761u + 1u) {}
  uint32_t Next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return m_state;
  }

 private:
  uint32_t m_state;
};

}  // namespace fuzz_layout
