// Builds transport stream bytes for precise fixtures: packets with adaptation fields and
// PCRs, PAT and PMT sections with their CRC, PES packets cut into packets with the
// continuity counter of each PID.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "streams/StreamWriter.h"

namespace ts {

using streams::Append;
using streams::Bytes;

// The sections' CRC-32, bit by bit (the system's own is table-driven).
inline uint32_t Crc32(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool top = ((crc >> 31) ^ ((byte >> bit) & 1)) != 0;
      crc <<= 1;
      if (top) crc ^= 0x04C11DB7u;
    }
  }
  return crc;
}

// A long-form section: table id, the 16-bit id after the length, version, body, CRC.
inline Bytes Section(uint8_t tableId, uint16_t idExtension, uint8_t version, const Bytes& body) {
  const size_t length = 5 + body.size() + 4;
  Bytes out = {tableId,
               uint8_t(0xB0 | ((length >> 8) & 0x0F)),
               uint8_t(length),
               uint8_t(idExtension >> 8),
               uint8_t(idExtension),
               uint8_t(0xC1 | ((version & 0x1F) << 1)),
               0x00,
               0x00};
  Append(out, body);
  const uint32_t crc = Crc32(out);
  Append(out, {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  return out;
}

struct Program {
  uint16_t number;
  uint16_t pmtPid;
};

inline Bytes Pat(const std::vector<Program>& programs, uint8_t version = 0) {
  Bytes body;
  for (const Program& p : programs)
    Append(body, {uint8_t(p.number >> 8), uint8_t(p.number), uint8_t(0xE0 | (p.pmtPid >> 8)), uint8_t(p.pmtPid)});
  return Section(0x00, 1, version, body);
}

struct Stream {
  uint8_t type;
  uint16_t pid;
  Bytes descriptors = {};
};

inline Bytes Pmt(uint16_t program, uint16_t pcrPid, const std::vector<Stream>& streams, uint8_t version = 0) {
  Bytes body = {uint8_t(0xE0 | (pcrPid >> 8)), uint8_t(pcrPid), 0xF0, 0x00};
  for (const Stream& s : streams) {
    Append(body, {s.type, uint8_t(0xE0 | (s.pid >> 8)), uint8_t(s.pid), uint8_t(0xF0 | (s.descriptors.size() >> 8)),
                  uint8_t(s.descriptors.size())});
    Append(body, s.descriptors);
  }
  return Section(0x02, program, version, body);
}

struct PacketOptions {
  bool payloadStart = false;
  std::optional<uint64_t> pcr;  // 90 kHz base
  bool discontinuity = false;
  bool randomAccess = false;
  bool error = false;
  bool scrambled = false;
  size_t stuffing = 0;  // adaptation field bytes beyond the flags and PCR
};

// Packets with a counter for each PID.
class Mux {
 public:
  // One 188-byte packet: the payload (at most what the adaptation field leaves) and stuffing.
  Bytes Packet(uint16_t pid, const Bytes& payload, const PacketOptions& o = PacketOptions()) {
    Bytes adaptation;
    const bool flags = o.pcr || o.discontinuity || o.randomAccess || o.stuffing > 0;
    if (flags) {
      adaptation.push_back(uint8_t((o.discontinuity ? 0x80 : 0) | (o.randomAccess ? 0x40 : 0) | (o.pcr ? 0x10 : 0)));
      if (o.pcr) {
        const uint64_t b = *o.pcr;
        Append(adaptation, {uint8_t(b >> 25), uint8_t(b >> 17), uint8_t(b >> 9), uint8_t(b >> 1),
                            uint8_t(((b & 1) << 7) | 0x7E), 0x00});
      }
      adaptation.insert(adaptation.end(), o.stuffing, 0xFF);
    }
    // Whatever room the payload leaves goes to the adaptation field as stuffing.
    const size_t room = 184 - (flags ? 1 + adaptation.size() : 0);
    bool hasAdaptation = flags;
    if (payload.size() < room) {
      if (!hasAdaptation) {
        hasAdaptation = true;
        const size_t fill = 184 - payload.size() - 1;  // the length byte
        if (fill > 0) {
          adaptation.push_back(0x00);
          adaptation.insert(adaptation.end(), fill - 1, 0xFF);
        }
      } else {
        adaptation.insert(adaptation.end(), room - payload.size(), 0xFF);
      }
    }
    const bool hasPayload = !payload.empty();
    uint8_t& cc = m_counters[pid];
    Bytes out = {
        0x47, uint8_t((o.error ? 0x80 : 0) | (o.payloadStart ? 0x40 : 0) | (pid >> 8)), uint8_t(pid),
        uint8_t((o.scrambled ? 0x80 : 0) | (hasAdaptation ? 0x20 : 0) | (hasPayload ? 0x10 : 0) | (cc & 0x0F))};
    if (hasPayload) cc = uint8_t((cc + 1) & 0x0F);
    if (hasAdaptation) {
      out.push_back(uint8_t(adaptation.size()));
      Append(out, adaptation);
    }
    out.insert(out.end(), payload.begin(), payload.begin() + std::min(payload.size(), 188 - out.size()));
    return out;
  }

  // A section table on its PID: pointer field 0, the section, 0xFF to the end.
  Bytes Table(uint16_t pid, const Bytes& section) {
    Bytes payload = {0x00};
    Append(payload, section);
    Bytes out;
    for (size_t at = 0; at < payload.size(); at += 184) {
      Bytes piece(payload.begin() + ptrdiff_t(at), payload.begin() + ptrdiff_t(std::min(payload.size(), at + 184)));
      piece.resize(184, 0xFF);
      PacketOptions o;
      o.payloadStart = at == 0;
      Append(out, Packet(pid, piece, o));
    }
    return out;
  }

  // A PES packet cut into packets; the first gets the options.
  Bytes Pes(uint16_t pid, const Bytes& pes, PacketOptions first = PacketOptions()) {
    Bytes out;
    first.payloadStart = true;
    size_t at = 0;
    bool start = true;
    while (at < pes.size()) {
      PacketOptions o = start ? first : PacketOptions();
      const size_t flagsBytes =
          (o.pcr || o.discontinuity || o.randomAccess || o.stuffing) ? 2 + (o.pcr ? 6 : 0) + o.stuffing : 0;
      const size_t take = std::min(pes.size() - at, 184 - flagsBytes);
      Append(out, Packet(pid, Bytes(pes.begin() + ptrdiff_t(at), pes.begin() + ptrdiff_t(at + take)), o));
      at += take;
      start = false;
    }
    return out;
  }

  uint8_t& Counter(uint16_t pid) { return m_counters[pid]; }

 private:
  std::map<uint16_t, uint8_t> m_counters;
};

// Elementary payloads with headers the system's readers accept.
inline Bytes VideoPayload(size_t n) {
  Bytes out = streams::Concat({streams::SequenceHeader(), streams::SequenceExtension(), streams::PictureStart()});
  const Bytes fill = streams::Counting(n, 0x20);
  Append(out, fill);
  return out;
}

// Whole MPEG audio frames (Layer II, 192 kbit/s, 48 kHz: 576 bytes each).
inline Bytes AudioFrames(size_t frames) {
  Bytes out;
  for (size_t i = 0; i < frames; ++i) {
    Append(out, streams::AudioFrameHeader());
    out.insert(out.end(), 572, uint8_t(0x11 + i));
  }
  return out;
}

// Whole AC-3 frames (48 kHz, frame size code 30, 448 kbit/s: 1792 bytes each).
inline Bytes Ac3Frames(size_t frames) {
  Bytes out;
  for (size_t i = 0; i < frames; ++i) {
    Append(out, streams::Ac3SyncHeader());
    out.insert(out.end(), 1792 - 6, uint8_t(0x21 + i));
  }
  return out;
}

}  // namespace ts
