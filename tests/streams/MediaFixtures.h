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
// 20 s of DVD video at 6 Mbit/s with an AC-3 and an MP2 track beside it.
std::string DvdProgramStreamThreeStreams();
// A longer one for senders at the stream's own rate: mpeg2video 720x576 at 25/s, 1000 kbit/s,
// a sequence header every 12 frames, with mp2 at 48000 Hz, 8 s.
std::string Mpeg2ProgramStreamLive();
// MPEG-2 transport streams from ffmpeg's muxer: mpeg2video 720x576 at 25/s, mp2 and AC-3 at
// 48000 Hz, 3 s; in 188-byte packets, or in 192-byte ones (a time-stamp prefix each).
std::string TransportStream();
std::string TransportStream192();
// ffmpeg's program stream muxer with its largest packs (-packetsize 16384): the first audio
// packet lies past the first 64 KB. mpeg2video 352x288 at 4 Mbit/s with mp2, 8 s.
std::string Mpeg2ProgramStreamLargePacks();
// GStreamer's mpegpsmux over an mpeg2video 720x576 stream of large pictures (PES packets of
// 65,509 bytes, the first one among them) and mp2; 2 s. "" when GStreamer is not installed.
std::string GstreamerProgramStream();
// For live joins: 720x576 at 25/s, 6 Mbit/s constant rate, a sequence header every 25
// frames (one a second), with mp2 at 48000 Hz, 20 s.
std::string Mpeg2ProgramStreamHeaderEverySecond();
// The first cbKeep bytes of a stream, as a file of their own beside the data; "" on failure.
std::string TruncatedCopy(const std::string& input, size_t cbKeep);
// An MPEG-2 video elementary stream, 720x576 at 25/s.
std::string Mpeg2VideoElementaryStream();

// Made by ffmpeg with these arguments (the output format included, the output last) under a
// cached name in the data directory.
std::string FfmpegStream(const std::string& name, const std::string& arguments);
// GStreamer as a second, independent muxer: false when gst-launch-1.0 is not installed.
bool HaveGstreamer();
// gst-launch-1.0 with this pipeline, which a filesink of the cached name ends.
std::string GstreamerStream(const std::string& name, const std::string& pipeline);
// H.264 (x264enc) and AAC (avenc_aac) in a program stream with a stream map (mpegpsmux), 2 s.
std::string GstProgramStreamH264Aac();

// H.264 (libx264, an IDR every second, B-pictures) and AAC at 48000 Hz in a transport
// stream, 320x180 at 25/s, 6 s: for senders at the stream's own rate.
std::string TransportStreamH264Aac();

// Bytes written under a name of the data directory; the path, or "".
std::string WriteDataFile(const std::string& name, const std::vector<uint8_t>& bytes);
// The MD5 of every frame ffmpeg decodes from an elementary stream of this format ("h264",
// "hevc"), in presentation order (ffmpeg -f framemd5).
std::vector<std::string> DecodedFrameHashes(const std::string& path, const std::string& format);
// A picture ffmpeg decoded: its presentation time in 100 ns units (from where ffmpeg starts
// the stream's clock) and the MD5 of its luma plane alone, in hex.
struct LumaPicture {
  int64_t time;
  std::string md5;
};
// Every picture of the first video stream that ffmpeg decodes from the file, read with
// these input options ("" to probe; "-f h264"; "-f rawvideo -pix_fmt gray -s 320x180" for
// luma planes one after another), in presentation order, each once.
std::vector<LumaPicture> DecodedLumaPictures(const std::string& path, const std::string& inputOptions);
// MPEG-2 transport streams from ffmpeg's mpegts muxer, video 720x576 at 25/s, 1500 kbit/s, a
// sequence header every 12 frames, audio stereo at 48000 Hz. One program (number 1) with
// mp2 and AC-3, 6 s:
std::string TransportStreamSingle();
// Two programs: 101 with that video and mp2, 202 with 352x288 video and AC-3; 3 s.
std::string TransportStreamPrograms();
// One program with mp2 at a constant mux rate of 4 Mbit/s, null packets filling it; 3 s.
std::string TransportStreamMuxrate();
// ffmpeg [inputOptions] -i input -map 0 -c copy [outputOptions] into the data directory
// under the name; the path, or "".
std::string Remux(const std::string& input, const std::string& inputOptions, const std::string& outputOptions,
                  const std::string& name);

// ffmpeg -i input -map 0:<map> -c copy -f <format> into the data directory; the path, or "".
// map is like "v:0" or "a:0"; format like "mpeg2video", "mpeg1video", "mp2", "ac3".
std::string ExtractElementaryStream(const std::string& input, const std::string& map, const std::string& format);

// One stream as ffprobe reports it (empty fields are absent); keys such as codec_type,
// codec_name, width, height, r_frame_rate, sample_rate, channels, bit_rate.
using StreamProperties = std::map<std::string, std::string>;
// select: an ffprobe stream specifier (e.g. "p:101" for a program's streams), or "" for all.
std::vector<StreamProperties> ProbeStreams(const std::string& path, const std::string& select = "");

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
