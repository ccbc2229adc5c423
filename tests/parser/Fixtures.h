// Small stream fixtures for the parser tests, built with the stream writer.
#pragma once
#include <cstdlib>
#include <fstream>
#include <string>

#include "streams/StreamWriter.h"

namespace fixtures {

using streams::Bytes;

// A payload opening an MPEG-2 video stream: sequence header, sequence extension, picture.
inline Bytes Mpeg2VideoPayload(size_t length = 240, const streams::SequenceHeaderFields& fields = {}) {
  Bytes payload =
      streams::Concat({streams::SequenceHeader(fields), streams::SequenceExtension(), streams::PictureStart()});
  if (payload.size() < length) streams::Append(payload, streams::Filler(length - payload.size(), 0x66));
  return payload;
}

// A payload opening an MPEG-1 video stream (no sequence extension).
inline Bytes Mpeg1VideoPayload(size_t length = 200) {
  Bytes payload = streams::Concat({streams::SequenceHeader({352, 288, 1, 3, 2500}), streams::PictureStart()});
  if (payload.size() < length) streams::Append(payload, streams::Filler(length - payload.size(), 0x66));
  return payload;
}

inline Bytes AudioPayload(size_t length = 100, const streams::AudioHeaderFields& fields = {}) {
  Bytes payload = streams::AudioFrameHeader(fields);
  streams::Append(payload, streams::Filler(length - payload.size(), 0x77));
  return payload;
}

// Private stream 1 AC-3 payload: the 4-byte substream header, then a sync frame.
inline Bytes Ac3Payload(uint8_t substream = 0x80, size_t length = 80) {
  Bytes payload = {substream, 0x01, 0x00, 0x01};
  streams::Append(payload, streams::Ac3SyncHeader());
  streams::Append(payload, streams::Filler(length - payload.size(), 0x33));
  return payload;
}

inline Bytes SubpicturePayload(uint8_t substream = 0x20, size_t length = 40) {
  Bytes payload = {substream};
  streams::Append(payload, streams::Filler(length - 1, 0x44));
  return payload;
}

// First data of an MPEG-2 program stream: pack, system header, video and audio with PTS,
// then padding, so that the detection passes (which stop 140 bytes before the end) see both.
inline Bytes Mpeg2FirstData(uint64_t videoPts = 900000, uint64_t audioPts = 896400) {
  return streams::Concat({streams::PackHeader(2), streams::SystemHeader({0xE0, 0xC0}),
                          streams::PesPacket(0xE0, Mpeg2VideoPayload(), {videoPts}),
                          streams::PesPacket(0xC0, AudioPayload(), {audioPts}),
                          streams::PesPacket(0xBE, streams::Filler(160, 0xFF)), streams::PackHeader()});
}

// First data of an MPEG-1 system stream: pack, video then audio, each with PTS, then padding.
inline Bytes Mpeg1FirstData(uint64_t videoPts = 900000, uint64_t audioPts = 896400) {
  return streams::Concat({streams::Mpeg1PackHeader(), streams::Mpeg1Packet(0xE0, Mpeg1VideoPayload(), {videoPts}),
                          streams::Mpeg1Packet(0xC0, AudioPayload(), {audioPts}),
                          streams::Mpeg1Packet(0xBE, streams::Filler(160, 0xFF)), streams::Mpeg1PackHeader()});
}

// The lines of one of the logs (main: quillcast.ini, time stamps: quillcast-reftime.ini).
inline std::vector<std::string> LogLines(const char* name) {
#ifdef _WIN32
  // The system's logs have a fixed place on Windows.
  std::ifstream file(std::string("c:\\") + name);
#else
  const char* dir = std::getenv("QUILLCAST_LOG_DIR");
  std::ifstream file(std::string(dir != nullptr ? dir : ".") + "/" + name);
#endif
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

inline size_t CountLines(const char* log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : LogLines(log)) n += line == text;
  return n;
}

}  // namespace fixtures
