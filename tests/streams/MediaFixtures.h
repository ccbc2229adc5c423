// Real streams made by ffmpeg on first use, cached in the build tree by file name, with
// helpers that ask ffmpeg and ffprobe about them. Every maker returns "" when ffmpeg is not
// installed (callers then skip), or when it fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace streams {

bool HaveFfmpeg();

// MPEG-1 system stream: mpeg1video 352x288 at 25/s and mp2 at 44100 Hz, 3 s.
std::string Mpeg1SystemStream();
// MPEG-2 program streams: mpeg2video 720x576 at 25/s with mp2 at 48000 Hz, or with AC-3.
std::string Mpeg2ProgramStreamMp2();
std::string Mpeg2ProgramStreamAc3();
// 8 s at about 8 Mbit/s (constant-rate video and mp2): for real-rate senders.
std::string Mpeg2ProgramStream8Mbit();
// The same with mp2 at 44100 Hz, mono, 128 kbit/s, 6 s.
std::string Mpeg2ProgramStreamMp2Mono44();
// MPEG-2 program streams with LPCM (pcm_dvd: 16 or 24 bits) or DTS in private stream 1.
std::string Mpeg2ProgramStreamLpcm(int bits, int channels, int rate);
std::string Mpeg2ProgramStreamDts(int channels, int rate);
// ffmpeg's SVCD muxer (mpeg2video 480x576, mp2 at 44100 Hz) and DVD muxer (with AC-3 and
// navigation packets), 6 s each.
std::string SvcdProgramStream();
std::string DvdProgramStream();
// A longer one for senders at the stream's own rate: mpeg2video 720x576 at 25/s, 1000 kbit/s,
// a sequence header every 12 frames, with mp2 at 48000 Hz, 8 s.
std::string Mpeg2ProgramStreamLive();
// MPEG-2 transport streams from ffmpeg's muxer: mpeg2video 720x576 at 25/s, mp2 and AC-3 at
// 48000 Hz, 3 s; in 188-byte packets, or in 192-byte ones (a time-stamp prefix each).
std::string TransportStream();
std::string TransportStream192();
// The first cbKeep bytes of a stream, as a file of their own beside the data; "" on failure.
std::string TruncatedCopy(const std::string& input, size_t cbKeep);
// An MPEG-2 video elementary stream, 720x576 at 25/s.
std::string Mpeg2VideoElementaryStream();

// ffmpeg -i input -map 0:<map> -c copy -f <format> into the data directory; the path, or "".
// map is like "v:0" or "a:0"; format like "mpeg2video", "mpeg1video", "mp2", "ac3".
std::string ExtractElementaryStream(const std::string& input, const std::string& map, const std::string& format);

// One stream as ffprobe reports it (empty fields are absent); keys such as codec_type,
// codec_name, width, height, r_frame_rate, sample_rate, channels, bit_rate.
using StreamProperties = std::map<std::string, std::string>;
std::vector<StreamProperties> ProbeStreams(const std::string& path);

struct PacketInfo {
  int streamIndex;
  int64_t pts;  // 90 kHz ticks; INT64_MIN when none
  int64_t size;
};
std::vector<PacketInfo> ProbePackets(const std::string& path);

std::vector<uint8_t> ReadFile(const std::string& path);

// Where part lies in whole as one unbroken run ending at or after cbEndAtLeast; SIZE_MAX when
// it lies nowhere so. (Periodic content may repeat: every place is tried.)
size_t FindRunEndingAfter(const std::vector<uint8_t>& whole, const std::vector<uint8_t>& part, size_t cbEndAtLeast);

}  // namespace streams
