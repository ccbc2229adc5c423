// Writes the seed corpora of the fuzz targets into DIR/<target>/: small MPEG-1 system
// streams, MPEG-2 program streams (MPEG audio, AC-3, subpictures) and a video elementary
// stream made with the test stream writer, each behind the target's input header in a few
// settings, and the single headers for the header readers.
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "FuzzLayout.h"
#include "streams/StreamWriter.h"
#include "transport/TsWriter.h"

namespace {

using namespace streams;
using namespace fuzz_layout;

// A lower bound, not an exact size: the builders test it before each round and then append the
// whole round, so a stream ends up somewhat longer than 80000 bytes. ParseSeed's "-live" call
// below also relies on it, taking the first 9000 bytes of each stream.
const size_t kStreamBytes = 80000;  // more than two chunks, so that windows wrap and assemble

// One 64-byte matrix on the 12-byte sequence header makes 76 bytes, one of the three lengths
// headers_fuzz accepts. The extension right behind it marks the video as MPEG-2; Mpeg1SystemStream
// leaves it out.
Bytes VideoStart() {
  SequenceHeaderFields fields;
  fields.intraMatrix = true;
  return Concat({SequenceHeader(fields), SequenceExtension(), PictureStart(), Filler(220)});
}

Bytes Mpeg1SystemStream() {
  SequenceHeaderFields fields;
  fields.width = 352;
  fields.height = 288;
  Bytes out = Concat({Mpeg1PackHeader(), SystemHeader({0xE0, 0xC0})});
  // PTS counts a 90 kHz clock, so 3600 ticks are 40 ms, one picture at 25 per second. Starting at
  // 3600 keeps the unsigned DTS, 1800 lower, from wrapping below zero in the first round.
  for (uint64_t pts = 3600; out.size() < kStreamBytes; pts += 3600) {
    Mpeg1PacketOptions video;
    video.pts = pts;
    video.dts = pts - 1800;
    video.bufferSize = true;
    Append(out, Mpeg1PackHeader());
    Append(out, Mpeg1Packet(0xE0, Concat({SequenceHeader(fields), PictureStart(), Filler(1800)}), video));
    Mpeg1PacketOptions audio;
    audio.pts = pts;
    audio.stuffing = 2;
    Append(out, Mpeg1Packet(0xC0, Concat({AudioFrameHeader(), Filler(600, 0x33)}), audio));
    // 0xBF is private stream 2, whose packets carry no timestamps; the system header above does
    // not list it.
    Append(out, Mpeg1Packet(0xBF, Filler(40)));
  }
  Append(out, EndCode());
  return out;
}

Bytes Mpeg2ProgramStream() {
  Bytes out = Concat({PackHeader(3), SystemHeader({0xE0, 0xC0, 0xBD})});
  for (uint64_t pts = 90000; out.size() < kStreamBytes; pts += 3600) {
    PesOptions timed;
    timed.pts = pts;
    Append(out, PackHeader(0, pts));
    Append(out, PesPacket(0xE0, VideoStart(), timed));
    Append(out, PesPacket(0xC0, Concat({AudioFrameHeader(), Filler(700, 0x44)}), timed));
    // AC-3 behind a substream header (id 0x80, frame count, first access unit).
    Append(out, PesPacket(0xBD, Concat({{0x80, 0x01, 0x00, 0x01}, Ac3SyncHeader(), Filler(500, 0x66)}), timed));
    // A subpicture substream.
    Append(out, PesPacket(0xBD, Concat({{0x20}, Filler(300, 0x77)}), timed));
    // 0xBE is the padding stream: a parser has to step over it by its length without delivering
    // anything.
    Append(out, PesPacket(0xBE, Filler(100, 0xFF)));
  }
  Append(out, EndCode());
  return out;
}

Bytes Mpeg2ProgramStreamSwappedAc3() {
  // A single pack header at the front, no system header and no end code: the data simply stops
  // after the last packet. The byte-swapped AC-3 starts right at the payload, without the
  // substream header the other program streams use.
  Bytes out = PackHeader();
  for (uint64_t pts = 0; out.size() < kStreamBytes; pts += 2880) {
    PesOptions timed;
    timed.pts = pts;
    Append(out, PesPacket(0xBD, Concat({Ac3SyncHeader(1, 20, true), Filler(1500, 0x12)}), timed));
    Append(out, PesPacket(0xE0, VideoStart(), timed));
  }
  return out;
}

// LPCM and DTS substreams, and an AC-3 one that a program stream joined mid-way begins
// inside a frame.
Bytes Mpeg2ProgramStreamDvdAudio() {
  Bytes out = Concat({PackHeader(), SystemHeader({0xE0, 0xBD})});
  DtsHeaderFields dts;
  // The frame size and the filler below belong together: 1000 less 989 filler bytes leaves 11 for
  // the header, so each packet holds one whole frame. Change both at once.
  dts.frameBytes = 1000;
  for (uint64_t pts = 90000; out.size() < kStreamBytes; pts += 3600) {
    PesOptions timed;
    timed.pts = pts;
    Append(out, PackHeader(0, pts));
    Append(out, PesPacket(0xBD, Concat({LpcmHeader(0xA0, 2, 1, 2), Filler(1200, 0x31)}), timed));
    Append(out, PesPacket(0xBD, Concat({{0x88, 0x01, 0x00, 0x01}, DtsFrameHeader(dts), Filler(989, 0x42)}), timed));
    Append(out, PesPacket(0xBD, Concat({{0x80, 0x01, 0x00, 0x40}, Filler(60, 0x53), Ac3SyncHeader(), Filler(700, 0x53)}),
                          timed));
    // The sequence header lies 100 bytes into the payload, so it is found only by searching for
    // its start code.
    Append(out, PesPacket(0xE0, Concat({Filler(100, 0x64), VideoStart()}), timed));
  }
  Append(out, EndCode());
  return out;
}

// Bare video without packs, packets or timestamps. The sequence header returns every round, so a
// reader starting late still meets one.
Bytes VideoElementaryStream() {
  Bytes out;
  while (out.size() < kStreamBytes) Append(out, Concat({VideoStart(), Filler(3000, 0x21)}));
  return out;
}

// A transport stream: PAT, PMT and PES packets of three streams; eventful, a new PMT
// version that moves the audio, a PCR jump back and a lost packet as well.
Bytes TransportStream(bool bEventful) {
  // One Mux has to build the whole stream, because it holds the continuity counter of each PID.
  ts::Mux mux;
  Bytes out;
  Append(out, mux.Table(0, ts::Pat({{1, 0x1000}, {2, 0x1100}})));
  // Type 0x06 only says private data; the descriptor with tag 0x6A is what marks PID 0x102 as
  // AC-3.
  Append(out, mux.Table(0x1000, ts::Pmt(1, 0x100, {{0x02, 0x100}, {0x03, 0x101}, {0x06, 0x102, {0x6A, 0x01, 0x00}}})));
  // Program 2 is announced with H.264 video on PID 0x200, but no packets follow for it, so only
  // program 1 has data.
  Append(out, mux.Table(0x1100, ts::Pmt(2, 0x200, {{0x1B, 0x200}})));
  for (int i = 0; i < 12; ++i) {
    ts::PacketOptions o;
    // In the eventful stream the clock falls from 925200 in round 7 to 28800 in round 8. The PTS
    // values are taken from it plus 9000 (100 ms), so they jump back with it.
    o.pcr = uint64_t(bEventful && i >= 8 ? 3600 * i : 900000 + 3600 * i);
    Bytes video =
        streams::PesPacket(0xE0, i == 0 ? ts::VideoPayload(2000) : Counting(1500, uint8_t(i)), {*o.pcr + 9000});
    // Bytes 4 and 5 are the PES packet length. Zero means unbounded, which transport streams allow
    // for video, so the packet's end shows only when the next one starts on that PID.
    video[4] = video[5] = 0;
    Append(out, mux.Pes(0x100, video, o));
    Append(out, mux.Pes(0x101, streams::PesPacket(0xC0, ts::AudioFrames(2), {*o.pcr + 9000})));
    Append(out, mux.Pes(0x102, streams::PesPacket(0xBD, ts::Ac3Frames(1), {*o.pcr + 9000})));
    if (bEventful && i == 5) {
      Append(out, mux.Table(0x1000, ts::Pmt(1, 0x100, {{0x02, 0x100}, {0x03, 0x111}}, 1)));
      // Moving the counter on without sending anything leaves a gap in the video PID, which a
      // demultiplexer takes for lost packets.
      mux.Counter(0x100) = uint8_t(mux.Counter(0x100) + 3);
    }
  }
  return out;
}

// Replaces an existing file, so the tool can be run again over the same directory. The first file
// that cannot be opened ends the program with status 1.
void WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* pFile = std::fopen(path.c_str(), "wb");
  if (!pFile) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), pFile);
  std::fclose(pFile);
}

// The byte order must match FuzzLayout.h: a first-data length of 4096 is written as 0x00, 0x10.
Bytes ParseSeed(uint8_t flags, uint16_t cbFirst, uint8_t cutSeed, const Bytes& stream) {
  return Concat({{flags, uint8_t(cbFirst), uint8_t(cbFirst >> 8), cutSeed}, stream});
}

// The count is a single byte, so at most 255 sizes fit. The pair {130, 20000} becomes the bytes
// 130, 0x20, 0x4E, which DatagramSize turns into 20000 % 32768 + 1 = 20001.
Bytes ChunkPathSeed(uint8_t flags, uint16_t cbFirst, const std::vector<std::pair<uint8_t, uint16_t>>& sizes,
                    const Bytes& stream) {
  Bytes out = {flags, uint8_t(cbFirst), uint8_t(cbFirst >> 8), uint8_t(sizes.size())};
  for (const auto& size : sizes) {
    out.push_back(size.first);
    out.push_back(uint8_t(size.second));
    out.push_back(uint8_t(size.second >> 8));
  }
  Append(out, stream);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corpus_seeds DIR\n");
    return 2;
  }
  const std::string root = argv[1];
  // The result is ignored because the directory may already exist; any other failure shows up when
  // WriteFile cannot open its file. Only the last path level is created.
  mkdir(root.c_str(), 0755);
  for (const char* target : {"parse_fuzz", "headers_fuzz", "chunk_path_fuzz", "transport_fuzz"})
    mkdir((root + "/" + target).c_str(), 0755);

  struct Named {
    const char* name;
    Bytes stream;
    // Goes into flag bits 4-5, so it must stay within 0 to 3; kind 2 gives 0x0C | 0x20 = 0x2C.
    uint8_t presetKind;
  };
  const Named streamsToWrite[] = {{"mpeg1", Mpeg1SystemStream(), 1},
                                  {"mpeg2", Mpeg2ProgramStream(), 2},
                                  {"mpeg2-swapped-ac3", Mpeg2ProgramStreamSwappedAc3(), 2},
                                  {"mpeg2-dvd-audio", Mpeg2ProgramStreamDvdAudio(), 2},
                                  {"video", VideoElementaryStream(), 3}};

  for (const Named& s : streamsToWrite) {
    const std::string parse = root + "/parse_fuzz/" + s.name;
    WriteFile(parse + "-whole", ParseSeed(0x00, 4096, 0, s.stream));
    WriteFile(parse + "-small-chunks", ParseSeed(0x02, 2048, 0, s.stream));
    WriteFile(parse + "-cut-pes", ParseSeed(0x01 | PARSE_PES_CONNECTION, 8192, 7, s.stream));
    WriteFile(parse + "-time-base", ParseSeed(0x02 | PARSE_TIME_BASE, 1000, 0, s.stream));
    WriteFile(parse + "-preset", ParseSeed(uint8_t(PARSE_FORM_PRESET | (s.presetKind << 4)), 0, 0, s.stream));
    // 9000 bytes span more than two of the 4096-byte chunks that flag value 0x01 selects.
    WriteFile(parse + "-live", ParseSeed(PARSE_FORM_LIVE_AUDIO | 0x01, 0, 3, Bytes(s.stream.begin(), s.stream.begin() + 9000)));

    const std::string chunk = root + "/chunk_path_fuzz/" + s.name;
    WriteFile(chunk + "-1316", ChunkPathSeed(0, 4096, {}, s.stream));
    WriteFile(chunk + "-whole", ChunkPathSeed(0, 4096, {{0, 0}}, s.stream));
    // The five descriptors give 1000 bytes, a whole chunk of 32768, 32772 (too long, so lost), an
    // empty datagram and 20001 bytes.
    WriteFile(chunk + "-mixed",
              ChunkPathSeed(CHUNK_PATH_TOGGLE_DATA, 2048, {{200, 999}, {10, 0}, {250, 3}, {245, 0}, {130, 20000}}, s.stream));
  }

  // Transport streams: a program with MPEG-2 video, MPEG audio and AC-3 in 188-byte packets,
  // and the same with a changed PMT, a PCR jump and a gap; for transport_fuzz and parse_fuzz.
  const Bytes transport = TransportStream(false);
  const Bytes eventful = TransportStream(true);
  const std::string tsDir = root + "/transport_fuzz/";
  WriteFile(tsDir + "whole", Concat({{0x00, 0x00, 0x40, 0x00}, transport}));
  WriteFile(tsDir + "cut-pes", Concat({{0x05, 0x00, 0x10, 0x09}, transport}));
  WriteFile(tsDir + "eventful", Concat({{0x01, 0x00, 0x08, 0x03}, eventful}));
  WriteFile(root + "/parse_fuzz/transport-whole", ParseSeed(0x00, 8192, 0, transport));
  WriteFile(root + "/parse_fuzz/transport-eventful", ParseSeed(0x01, 4096, 5, eventful));

  // Single headers, whole and cut, for the header readers.
  PesOptions timed;
  // The largest 33-bit PTS, 2^33 - 1; headers_fuzz checks that parsed values stay below 2^33.
  timed.pts = 0x1FFFFFFFFull;
  Mpeg1PacketOptions mpeg1Timed;
  mpeg1Timed.pts = 12345;
  mpeg1Timed.dts = 12000;
  // With both matrices the header takes 12 + 64 + 64 = 140 bytes, the longest form.
  SequenceHeaderFields both;
  both.intraMatrix = true;
  both.nonIntraMatrix = true;
  AudioHeaderFields layer1;
  layer1.layer = 1;
  layer1.sampleRateIndex = 2;
  // The two PesPacket rows end in four extra bytes because an MPEG-2 packet counts as complete
  // only with the four bytes after it; the MPEG-1 packet needs none.
  const std::pair<const char*, Bytes> headers[] = {
      {"pack", PackHeader(7)},
      {"mpeg1-pack", Mpeg1PackHeader()},
      {"system", SystemHeader({0xE0, 0xC0, 0xBD, 0xB9})},
      {"pes", Concat({PesPacket(0xE0, Counting(40), timed), Filler(4)})},
      {"pes-plain", Concat({PesPacket(0xBE, Filler(20)), Filler(4)})},
      {"mpeg1-packet", Mpeg1Packet(0xC0, Counting(30), mpeg1Timed)},
      {"sequence", SequenceHeader()},
      {"sequence-matrices", SequenceHeader(both)},
      {"mpeg2-video", VideoStart()},
      {"audio", AudioFrameHeader()},
      {"audio-layer1", AudioFrameHeader(layer1)},
      {"ac3", Ac3SyncHeader()},
      {"ac3-swapped", Ac3SyncHeader(2, 37, true)},
      {"lpcm", LpcmHeader(0xA1, 1, 0, 6)},
      {"dts", DtsFrameHeader()},
  };
  // Written without an input header: headers_fuzz hands its input to the readers from the first
  // byte, and does the shortening itself.
  for (const auto& header : headers) WriteFile(root + "/headers_fuzz/" + header.first, header.second);
  return 0;
}
