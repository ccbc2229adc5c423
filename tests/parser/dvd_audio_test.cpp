// LPCM and DTS in private stream 1: their header readers and media types, detection of
// their substreams (and AC-3 only in its own), delivery after their substream headers, and
// real streams from ffmpeg's pcm_dvd and dca encoders.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Fixtures.h"
#include "ParserDoubles.h"
#include "parser/DvdAudio.h"
#include "streams/MediaFixtures.h"

namespace {

using streams::Bytes;

const Bytes kPadding = streams::PesPacket(0xBE, streams::Filler(170, 0xFF));

// The reference points into the media type's own format block, so it lasts only as long as mt
// keeps that block. Neither pointer nor size is checked here, which is why the tests that compare
// whole formats assert cbFormat first.
const WAVEFORMATEX& Wave(const CMediaType& mt) { return *reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat); }

TEST(LpcmHeaderTest, FormatComesFromQuantisationFrequencyAndChannels) {
  struct Case {
    unsigned quantisation, frequency, channels;
    WORD bits;
    DWORD rate;
    WORD blockAlign;
    DWORD bytesPerSecond;
  };
  // The block is channels times bits over 8, rounded up, while the byte rate comes from the exact
  // bits. One 20-bit channel is 2.5 bytes, so the block is 3, yet the rate is 48000 * 20 / 8 =
  // 120000 and not 3 * 48000 = 144000. Two such channels fill 5 bytes exactly. Frequency codes 0
  // to 3 stand for 48000, 96000, 44100 and 32000 Hz.
  const Case cases[] = {
      {0, 0, 1, 16, 48000, 2, 96000},   {0, 1, 2, 16, 96000, 4, 384000},  {2, 0, 2, 24, 48000, 6, 288000},
      {2, 1, 1, 24, 96000, 3, 288000},  {1, 0, 1, 20, 48000, 3, 120000},  {1, 0, 2, 20, 48000, 5, 240000},
      {0, 2, 6, 16, 44100, 12, 529200}, {0, 3, 8, 16, 32000, 16, 512000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "quantisation " << c.quantisation << ", frequency " << c.frequency << ", "
                                    << c.channels << " channels");
    const Bytes header = streams::LpcmHeader(0xA3, c.quantisation, c.frequency, c.channels);
    WAVEFORMATEX wfx;
    ASSERT_TRUE(ParseLpcmHeader(header.data(), ULONG(header.size()), &wfx));
    EXPECT_EQ(WAVE_FORMAT_PCM, wfx.wFormatTag);
    EXPECT_EQ(c.channels, wfx.nChannels);
    EXPECT_EQ(c.rate, wfx.nSamplesPerSec);
    EXPECT_EQ(c.bits, wfx.wBitsPerSample);
    EXPECT_EQ(c.blockAlign, wfx.nBlockAlign);
    EXPECT_EQ(c.bytesPerSecond, wfx.nAvgBytesPerSec);
    EXPECT_EQ(0, wfx.cbSize);

    CMediaType mt;
    ASSERT_EQ(S_OK, BuildLpcmMediaType(&mt, &wfx));
    EXPECT_EQ(MEDIATYPE_Audio, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_DVD_LPCM_AUDIO, mt.subtype);
    EXPECT_EQ(FORMAT_WaveFormatEx, mt.formattype);
    ASSERT_EQ(sizeof(WAVEFORMATEX), mt.cbFormat);
    EXPECT_EQ(0, std::memcmp(mt.pbFormat, &wfx, sizeof wfx));
  }
  WAVEFORMATEX wfx;
  // Quantisation codes 0, 1 and 2 give 16, 20 and 24 bits; 3 is reserved and has no sample size,
  // so the header must be refused. An otherwise good header passed with a length one byte too
  // small must be refused too.
  const Bytes reserved = streams::LpcmHeader(0xA0, 3, 0, 2);
  EXPECT_FALSE(ParseLpcmHeader(reserved.data(), ULONG(reserved.size()), &wfx));
  const Bytes whole = streams::LpcmHeader();
  EXPECT_FALSE(ParseLpcmHeader(whole.data(), ULONG(whole.size() - 1), &wfx));
}

TEST(DtsHeaderTest, FieldsGiveRateChannelsBitRateAndFrame) {
  struct Case {
    const char* name;
    streams::DtsHeaderFields fields;
    bool valid;
    WORD channels;
    DWORD rate;
    DWORD bytesPerSecond;
  };
  // The fields are frame bytes, blocks, channel arrangement, sample-rate code, bit-rate code and
  // LFE code, in that order. LFE codes 1 and 2 both add one channel: arrangement 9 gives 5, and
  // code 2 makes it 6. A block is 32 samples, so 16 blocks are 512 samples, and the open rate
  // works out as 2048 * 48000 / 512 = 192000 bytes a second. The zeros in the invalid rows are not
  // compared.
  const Case cases[] = {
      {"stereo 48 kHz 1411.2 kbit/s", {1884, 16, 2, 13, 22, 0}, true, 2, 48000, 176400},
      {"5.1 at 44.1 kHz", {2048, 16, 9, 8, 22, 2}, true, 6, 44100, 176400},
      {"mono 32 kHz 768 kbit/s", {1024, 16, 0, 3, 15, 0}, true, 1, 32000, 96000},
      {"3 channels and LFE, 896 kbit/s", {1196, 16, 5, 13, 16, 1}, true, 4, 48000, 112000},
      // An open rate: what the frame gives, 2048 bytes per 512 samples at 48 kHz.
      {"open rate", {2048, 16, 2, 13, 29, 0}, true, 2, 48000, 192000},
      {"sample-rate code 0", {1884, 16, 2, 0, 22, 0}, false, 0, 0, 0},
      {"sample-rate code 14", {1884, 16, 2, 14, 22, 0}, false, 0, 0, 0},
      {"user-defined channels", {1884, 16, 16, 13, 22, 0}, false, 0, 0, 0},
      {"LFE code 3", {1884, 16, 2, 13, 22, 3}, false, 0, 0, 0},
      {"frame of 95 bytes", {95, 16, 2, 13, 22, 0}, false, 0, 0, 0},
      {"5 blocks", {1884, 5, 2, 13, 22, 0}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes header = streams::DtsFrameHeader(c.fields);
    WAVEFORMATEX wfx;
    ASSERT_EQ(c.valid, ParseDtsHeader(header.data(), ULONG(header.size()), &wfx) != FALSE);
    // The length reader has to agree with the parser: it gives the frame's size for a header that
    // parses and 0 for one that does not.
    EXPECT_EQ(c.valid ? c.fields.frameBytes : 0u, GetDtsFrameLength(header.data(), ULONG(header.size())));
    if (!c.valid) continue;
    EXPECT_EQ(WAVE_FORMAT_DTS, wfx.wFormatTag);
    EXPECT_EQ(c.channels, wfx.nChannels);
    EXPECT_EQ(c.rate, wfx.nSamplesPerSec);
    EXPECT_EQ(c.bytesPerSecond, wfx.nAvgBytesPerSec);
    // For DTS the block is one whole frame, so nBlockAlign holds the frame's byte count, not the
    // size of a sample group as for LPCM.
    EXPECT_EQ(c.fields.frameBytes, wfx.nBlockAlign);
    EXPECT_EQ(0, wfx.cbSize);
    // One byte short of the header, or another sync word, is no header.
    EXPECT_FALSE(ParseDtsHeader(header.data(), ULONG(header.size() - 1), &wfx));
    Bytes swapped = header;
    std::swap(swapped[0], swapped[1]);
    EXPECT_FALSE(ParseDtsHeader(swapped.data(), ULONG(swapped.size()), &wfx));

    CMediaType mt;
    ASSERT_EQ(S_OK, BuildDtsMediaType(&mt, &wfx));
    EXPECT_EQ(MEDIATYPE_Audio, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_DTS, mt.subtype);
    EXPECT_EQ(FORMAT_WaveFormatEx, mt.formattype);
    ASSERT_EQ(sizeof(WAVEFORMATEX), mt.cbFormat);
  }
}

// DTS frames of one stream: each header followed by filler up to the frame's length.
Bytes DtsFrames(size_t count, const streams::DtsHeaderFields& fields = {}) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    streams::Append(out, streams::DtsFrameHeader(fields));
    // The header takes 11 bytes, so header and filler add up to frameBytes and the next header
    // falls exactly where this one's length points. frameBytes must be at least 11, or the
    // subtraction wraps.
    streams::Append(out, streams::Filler(fields.frameBytes - 11, 0x5A));
  }
  return out;
}

// Private stream 1 packets of one substream: the substream header, then the next bytes of
// the elementary stream, cbEach at a time.
std::vector<Bytes> SubstreamPackets(const Bytes& header, const Bytes& elementary, size_t cbEach, uint64_t pts) {
  std::vector<Bytes> packets;
  // Each packet repeats the same substream header in front of its share, so a payload is
  // header.size() longer than the share. The last share may be shorter: 3768 bytes at 2000 each
  // give 2000 and 1768. cbEach must not be 0, or the loop would not advance.
  for (size_t i = 0; i < elementary.size(); i += cbEach) {
    Bytes payload = header;
    const size_t n = std::min(cbEach, elementary.size() - i);
    payload.insert(payload.end(), elementary.begin() + ptrdiff_t(i), elementary.begin() + ptrdiff_t(i + n));
    // The byte offset is added to the time stamp only to keep the stamps rising, 900000 and then
    // 902000 for shares of 2000; it is not the playing time of the data.
    packets.push_back(streams::PesPacket(0xBD, payload, {pts + i}));
  }
  return packets;
}

TEST(PrivateStreamTest, LpcmIsNotTakenForAc3) {
  // 16-bit stereo samples that happen to hold an AC-3 sync frame header (0B 77, rate and
  // frame-size codes 0x1E): LPCM is substream 0xA0, which carries no AC-3.
  Bytes samples = streams::Filler(600, 0x21);
  const Bytes fakeSync = streams::Ac3SyncHeader(0, 30);
  std::copy(fakeSync.begin(), fakeSync.end(), samples.begin() + 40);
  const Bytes lpcm = streams::Concat({streams::LpcmHeader(0xA0, 0, 0, 2), samples});
  const Bytes first = streams::Concat(
      {streams::PackHeader(), streams::SystemHeader({0xBD, 0xE0}), streams::PesPacket(0xBD, lpcm, {uint64_t(900000)}),
       streams::PesPacket(0xBD, lpcm, {uint64_t(903600)}),
       streams::PesPacket(0xBD, fixtures::SubpicturePayload(0x21), {uint64_t(903600)}), kPadding});
  RecordingCallback callback;
  CStreamParser parser(&callback);
  ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
  // No "AC3" pin that takes every payload of the private stream: the subpicture substream
  // gets its own pin.
  EXPECT_EQ((std::vector<std::wstring>{L"LPCM", L"Subpicture"}), callback.m_names);
  // No payload here carries substream 0x22, so the lookup must come back empty and not with an
  // entry that stands for all of 0xBD.
  EXPECT_EQ(nullptr, parser.FindEntry(0xBD, 0x22));

  // Each substream gets its own payloads.
  const Bytes window = streams::Concat({streams::PesPacket(0xBD, lpcm, {uint64_t(907200)}),
                                        streams::PesPacket(0xBD, fixtures::SubpicturePayload(0x21), {uint64_t(907200)}),
                                        streams::EndCode()});
  ULONG cbConsumed = 0;
  ASSERT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
  RecordingSink* pLpcm = callback.SinkNamed(L"LPCM");
  RecordingSink* pSubpicture = callback.SinkNamed(L"Subpicture");
  ASSERT_NE(nullptr, pLpcm);
  ASSERT_NE(nullptr, pSubpicture);
  // The samples come out once although Init was given two packets of them: Init only detects, and
  // Parse delivers. The 7 header bytes are cut, while the copied sync header stays in place as
  // ordinary samples.
  EXPECT_EQ(samples, pLpcm->AllBytes());
  EXPECT_EQ(fixtures::SubpicturePayload(0x21), pSubpicture->AllBytes());
}

TEST(PrivateStreamTest, LpcmAndDtsSubstreamsGetPinsAndDeliverAfterTheirHeaders) {
  const Bytes lpcmHeader = streams::LpcmHeader(0xA1, 2, 1, 2);  // 24-bit stereo at 96 kHz
  const Bytes lpcmSamples = streams::Counting(1200, 3);
  const Bytes dtsHeader = {0x89, 0x01, 0x00, 0x01};
  const std::vector<Bytes> dts = SubstreamPackets(dtsHeader, DtsFrames(2), 2000, 900000);
  ASSERT_EQ(2u, dts.size());
  const Bytes first =
      streams::Concat({streams::PackHeader(), streams::SystemHeader({0xBD, 0xE0}),
                       streams::PesPacket(0xBD, streams::Concat({lpcmHeader, lpcmSamples}), {uint64_t(900000)}), dts[0],
                       dts[1], kPadding});
  RecordingCallback callback;
  CStreamParser parser(&callback);
  ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
  ASSERT_EQ((std::vector<std::wstring>{L"LPCM", L"DTS"}), callback.m_names);

  struct PinCase {
    const wchar_t* name;
    BYTE substream;
    GUID subtype;
    WORD tag;
    WORD channels;
    DWORD rate;
    WORD bits;
    ULONG skip;
  };
  // skip is the length of the substream header: 7 bytes for LPCM, of which 3 describe the audio,
  // and 4 for DTS. DTS is compressed, so its wBitsPerSample is expected to be 0.
  const PinCase pins[] = {
      {L"LPCM", 0xA1, MEDIASUBTYPE_DVD_LPCM_AUDIO, WAVE_FORMAT_PCM, 2, 96000, 24, 7},
      {L"DTS", 0x89, MEDIASUBTYPE_DTS, WAVE_FORMAT_DTS, 2, 48000, 0, 4},
  };
  for (const PinCase& p : pins) {
    SCOPED_TRACE(std::string(p.name, p.name + wcslen(p.name)));
    RecordingSink* sink = callback.SinkNamed(p.name);
    // Each pin offers the elementary type first and then the same format as PES packets. The order
    // matters, since the Connect call further down picks the PES type by its index.
    ASSERT_EQ(2u, sink->m_offered.size());
    const CMediaType& mt = sink->m_offered[0];
    EXPECT_EQ(MEDIATYPE_Audio, mt.majortype);
    EXPECT_EQ(p.subtype, mt.subtype);
    EXPECT_EQ(FORMAT_WaveFormatEx, mt.formattype);
    ASSERT_EQ(sizeof(WAVEFORMATEX), mt.cbFormat);
    EXPECT_EQ(p.tag, Wave(mt).wFormatTag);
    EXPECT_EQ(p.channels, Wave(mt).nChannels);
    EXPECT_EQ(p.rate, Wave(mt).nSamplesPerSec);
    EXPECT_EQ(p.bits, Wave(mt).wBitsPerSample);
    // Copying the elementary type and changing only the major type gives the complete expected PES
    // type, so the comparison also covers subtype, format type and format block.
    CMediaType pes(mt);
    pes.majortype = MEDIATYPE_MPEG2_PES;
    EXPECT_TRUE(pes == sink->m_offered[1]);
    CStreamEntry* pEntry = parser.FindEntry(0xBD, p.substream);
    ASSERT_NE(nullptr, pEntry);
    EXPECT_TRUE(pEntry->bHasSubstream);
    EXPECT_EQ(p.skip, pEntry->cbSkip);
  }

  // Elementary payloads after the substream headers; with a PES connection the whole packet.
  const Bytes lpcmPacket = streams::PesPacket(0xBD, streams::Concat({lpcmHeader, lpcmSamples}), {uint64_t(990000)});
  // The window has no pack or system header: the entries that Init made are enough to route its
  // packets.
  const Bytes window = streams::Concat({lpcmPacket, dts[1], streams::EndCode()});
  ULONG cbConsumed = 0;
  ASSERT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
  EXPECT_EQ(lpcmSamples, callback.SinkNamed(L"LPCM")->AllBytes());
  // A PES header with one time stamp is 14 bytes: 6 of start code and length, 3 of flags and
  // header length, 5 of time stamp. The substream header is 4 more, and what is left of dts[1] is
  // pure DTS data.
  EXPECT_EQ(Bytes(dts[1].end() - ptrdiff_t(dts[1].size() - 14 - 4), dts[1].end()),
            callback.SinkNamed(L"DTS")->AllBytes());

  // Connecting with the second offered type puts the LPCM pin on PES packets. RefreshDeliveryModes
  // has to run between this and the next Parse, so that the parser takes up the new connection.
  callback.SinkNamed(L"LPCM")->Connect(callback.SinkNamed(L"LPCM")->m_offered[1]);
  parser.RefreshDeliveryModes();
  ASSERT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
  // The first Parse made one delivery and the second another, so index 1 is the one made in PES
  // mode, with the packet's own header and the substream header still in front.
  ASSERT_EQ(2u, callback.SinkNamed(L"LPCM")->m_deliveries.size());
  EXPECT_EQ(lpcmPacket, callback.SinkNamed(L"LPCM")->m_deliveries[1].bytes);
}

TEST(PrivateStreamTest, SubstreamsOpenOnlyFromWhatTheyCarry) {
  const Bytes dtsHeader = {0x88, 0x01, 0x00, 0x01};
  const Bytes twoFrames = DtsFrames(2);
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;  // of private stream 1, in order
    std::vector<std::wstring> pins;
  };
  // The second header stands exactly where the first frame ends, but its sample-rate code 8 means
  // 44.1 kHz while the first frame is at 48 kHz.
  Bytes dtsThenOtherRate = DtsFrames(1);
  streams::DtsHeaderFields other;
  other.sfreq = 8;
  streams::Append(dtsThenOtherRate, streams::Concat({streams::DtsFrameHeader(other), streams::Filler(20)}));
  Bytes lpcmOtherRate = streams::Concat({streams::LpcmHeader(0xA0, 0, 1, 2), streams::Filler(100)});
  // A DTS header at a payload's start opens the pin even if the data ends before the next header
  // can be checked, but a next header that disagrees keeps it shut. LPCM has no sync word, so
  // there the header of the following payload does the refuting.
  const Case cases[] = {
      {"DTS whose next frame confirms it", {streams::Concat({dtsHeader, twoFrames})}, {L"DTS"}},
      {"DTS frame that the first data cannot confirm", {streams::Concat({dtsHeader, DtsFrames(1)})}, {L"DTS"}},
      {"DTS header where the next frame is something else", {streams::Concat({dtsHeader, dtsThenOtherRate})}, {}},
      {"DTS substream without a sync word", {streams::Concat({dtsHeader, streams::Filler(3000)})}, {}},
      {"LPCM with a reserved quantisation",
       {streams::Concat({streams::LpcmHeader(0xA2, 3), streams::Filler(100)})},
       {}},
      {"LPCM whose next payload says other samples",
       {streams::Concat({streams::LpcmHeader(0xA0, 0, 0, 2), streams::Filler(100)}), lpcmOtherRate},
       {L"LPCM"}},
      {"two LPCM substreams",
       {streams::Concat({streams::LpcmHeader(0xA0), streams::Filler(100)}),
        streams::Concat({streams::LpcmHeader(0xA7), streams::Filler(100)})},
       {L"LPCM", L"LPCM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes first = streams::Concat({streams::PackHeader(), streams::SystemHeader({0xBD, 0xE0})});
    uint64_t pts = 900000;
    for (const Bytes& payload : c.payloads) streams::Append(first, streams::PesPacket(0xBD, payload, {pts += 3600}));
    streams::Append(first, kPadding);
    RecordingCallback callback;
    CStreamParser parser(&callback);
    ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
    EXPECT_EQ(c.pins, callback.m_names);
    // This check is picked by the case's name, so the string here and the one in the table have to
    // stay equal for it to run.
    if (std::string(c.name) == "LPCM whose next payload says other samples") {
      // The first payload is refuted by the second; the second, with nothing after it, opens
      // the stream with its own format.
      ASSERT_EQ(1u, callback.m_sinks.size());
      EXPECT_EQ(96000u, Wave(callback.Sink(0)->m_offered[0]).nSamplesPerSec);
    }
  }
}

// ---- Real streams ------------------------------------------------------------------------

struct DvdAudioCase {
  const char* name;
  // A function pointer, so building the table runs no ffmpeg; a stream is made only when the test
  // calls make, after it has checked that ffmpeg is installed.
  std::string (*make)();
  const wchar_t* pin;
  GUID subtype;
  WORD bits;  // of the samples, for LPCM; 0 for DTS
  // ffmpeg's extraction keeps this many header bytes at the start of each of its packets,
  // which the pin does not deliver: LPCM's 3-byte audio header (ffmpeg strips the substream
  // id, frame count and pointer, 4 bytes; the pin strips all 7). DTS: both strip 4.
  size_t extractionHeaderBytes;
};

std::string Lpcm16Mono48() { return streams::Mpeg2ProgramStreamLpcm(16, 1, 48000); }
std::string Lpcm16Stereo96() { return streams::Mpeg2ProgramStreamLpcm(16, 2, 96000); }
std::string Lpcm24Stereo48() { return streams::Mpeg2ProgramStreamLpcm(24, 2, 48000); }
std::string Lpcm24Mono96() { return streams::Mpeg2ProgramStreamLpcm(24, 1, 96000); }
std::string DtsStereo48() { return streams::Mpeg2ProgramStreamDts(2, 48000); }
std::string Dts51At44() { return streams::Mpeg2ProgramStreamDts(6, 44100); }

const DvdAudioCase kDvdAudioCases[] = {
    {"LPCM 16-bit mono 48 kHz", Lpcm16Mono48, L"LPCM", MEDIASUBTYPE_DVD_LPCM_AUDIO, 16, 3},
    {"LPCM 16-bit stereo 96 kHz", Lpcm16Stereo96, L"LPCM", MEDIASUBTYPE_DVD_LPCM_AUDIO, 16, 3},
    {"LPCM 24-bit stereo 48 kHz", Lpcm24Stereo48, L"LPCM", MEDIASUBTYPE_DVD_LPCM_AUDIO, 24, 3},
    {"LPCM 24-bit mono 96 kHz", Lpcm24Mono96, L"LPCM", MEDIASUBTYPE_DVD_LPCM_AUDIO, 24, 3},
    {"DTS stereo 48 kHz", DtsStereo48, L"DTS", MEDIASUBTYPE_DTS, 0, 0},
    {"DTS 5.1 44.1 kHz", Dts51At44, L"DTS", MEDIASUBTYPE_DTS, 0, 0},
};

// The result points into probed, so the caller must keep the vector in a variable while using it.
// nullptr means that no stream is marked as audio. count is asked before at, because at throws on
// a missing key.
const streams::StreamProperties* AudioStream(const std::vector<streams::StreamProperties>& probed) {
  for (const auto& s : probed) {
    if (s.count("codec_type") && s.at("codec_type") == "audio") return &s;
  }
  return nullptr;
}

// -1 marks a missing key and cannot be mistaken for a real count or rate. Text that is not a
// number gives 0, as atol does.
long Number(const streams::StreamProperties& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? -1 : std::atol(it->second.c_str());
}

// ffmpeg's extraction of the audio with the first cbHeader bytes of each of its packets cut.
Bytes ExtractedAudio(const std::string& path, size_t cbHeader) {
  const Bytes extracted = streams::ReadFile(streams::ExtractElementaryStream(path, "a:0", "data"));
  if (cbHeader == 0) return extracted;
  const auto probed = streams::ProbeStreams(path);
  int index = -1;
  for (const auto& s : probed) {
    if (s.count("codec_type") && s.at("codec_type") == "audio") index = std::atoi(s.at("index").c_str());
  }
  Bytes out;
  size_t offset = 0;
  // The extraction is the audio packets laid end to end, so adding up their probed sizes finds
  // where each one starts. A packet of 963 bytes with cbHeader 3 gives 960 bytes of audio, and
  // offset still moves on by 963.
  for (const auto& packet : streams::ProbePackets(path)) {
    if (packet.streamIndex != index) continue;
    if (packet.size < int64_t(cbHeader) || offset + size_t(packet.size) > extracted.size()) return {};
    out.insert(out.end(), extracted.begin() + ptrdiff_t(offset + cbHeader),
               extracted.begin() + ptrdiff_t(offset + size_t(packet.size)));
    offset += size_t(packet.size);
  }
  // The sizes must add up to the whole extraction. If they do not, or no audio stream was found
  // and index stayed -1, the result is empty, and the caller's check for an empty expectation
  // fails the test.
  return offset == extracted.size() ? out : Bytes();
}

TEST(DvdAudioStreamTest, PinsTypesAndPayloadsAgreeWithFfmpeg) {
  if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  for (const DvdAudioCase& c : kDvdAudioCases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make the stream";
    const Bytes data = streams::ReadFile(path);
    RecordingCallback callback;
    CStreamParser parser(&callback);
    ASSERT_EQ(S_OK, parser.Init(data.data(), ULONG(std::min<size_t>(data.size(), 64 * 1024))));
    EXPECT_EQ(STREAM_MPEG2, parser.GetStreamKind());
    EXPECT_EQ((std::vector<std::wstring>{L"Video", c.pin}), callback.m_names);
    RecordingSink* sink = callback.SinkNamed(c.pin);
    ASSERT_NE(nullptr, sink);

    const std::vector<streams::StreamProperties> streamsProbed = streams::ProbeStreams(path);
    const streams::StreamProperties* probed = AudioStream(streamsProbed);
    ASSERT_NE(nullptr, probed);
    ASSERT_EQ(2u, sink->m_offered.size());
    const CMediaType& mt = sink->m_offered[0];
    EXPECT_EQ(MEDIATYPE_Audio, mt.majortype);
    EXPECT_EQ(c.subtype, mt.subtype);
    EXPECT_EQ(FORMAT_WaveFormatEx, mt.formattype);
    EXPECT_EQ(MEDIATYPE_MPEG2_PES, sink->m_offered[1].majortype);
    ASSERT_EQ(sizeof(WAVEFORMATEX), mt.cbFormat);
    const WAVEFORMATEX& wfx = Wave(mt);
    const WORD channels = WORD(Number(*probed, "channels"));
    const DWORD rate = DWORD(Number(*probed, "sample_rate"));
    EXPECT_EQ(channels, wfx.nChannels);
    EXPECT_EQ(rate, wfx.nSamplesPerSec);
    EXPECT_EQ(c.bits, wfx.wBitsPerSample);
    EXPECT_EQ(0, wfx.cbSize);
    // LPCM is checked twice, by arithmetic on the probed channels and rate and against the probed
    // bit rate. 24-bit stereo at 48 kHz gives a block of 6 bytes and 288000 bytes a second, which
    // is 2304000 bits over 8.
    if (c.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO) {
      EXPECT_EQ(WAVE_FORMAT_PCM, wfx.wFormatTag);
      EXPECT_EQ(channels * c.bits / 8, wfx.nBlockAlign);
      EXPECT_EQ(rate * channels * c.bits / 8, wfx.nAvgBytesPerSec);
      EXPECT_EQ(DWORD(Number(*probed, "bit_rate")) / 8, wfx.nAvgBytesPerSec);
    } else {
      EXPECT_EQ(WAVE_FORMAT_DTS, wfx.wFormatTag);
      EXPECT_EQ(DWORD(Number(*probed, "bit_rate")) / 8, wfx.nAvgBytesPerSec);
      // ffmpeg's parser hands out one frame per packet.
      int64_t frame = -1;
      for (const auto& packet : streams::ProbePackets(path)) {
        // The audio stream's first packet is enough. If there is none, frame stays -1 and the
        // comparison below fails.
        if (packet.streamIndex == std::atoi(probed->at("index").c_str())) {
          frame = packet.size;
          break;
        }
      }
      EXPECT_EQ(frame, wfx.nBlockAlign);
    }

    // All of data goes in from its first byte, including what Init has already looked at, because
    // the comparison is with the audio of the entire file.
    FeedInWindows(parser, callback, data, {32768});
    const Bytes expected = ExtractedAudio(path, c.extractionHeaderBytes);
    ASSERT_FALSE(expected.empty());
    const Bytes delivered = sink->AllBytes();
    // Sizes are asserted first, so a lost or surplus packet shows as two numbers. The bytes are
    // then compared as one boolean, which keeps their values out of the failure message.
    ASSERT_EQ(expected.size(), delivered.size());
    EXPECT_TRUE(expected == delivered);
  }
}

}  // namespace
