// The transport layers through the parser: detection from the first data, program choice,
// PES assembly across packets and windows, continuity, damaged and scrambled packets, a
// PMT that changes while running, and times across a PCR jump. Hand-made packets.
#include <gtest/gtest.h>

#include "TsWriter.h"
#include "parser/ParserDoubles.h"
#include "transport/TransportDemux.h"

namespace {

using streams::PesOptions;
using ts::Append;
using ts::Bytes;

const uint16_t kPmtPid = 0x1000;
const uint16_t kVideoPid = 0x100;
const uint16_t kAudioPid = 0x101;
const uint16_t kAc3Pid = 0x102;
// A stream type that gets no pin (AAC in LATM).
const uint16_t kUntypedPid = 0x103;

// The AC-3 entry is the one with a descriptor, because its stream type 0x06 stands for private
// data in general and does not name the codec.
const std::vector<ts::Stream> kStreams = {
    {0x02, kVideoPid}, {0x03, kAudioPid}, {0x06, kAc3Pid, {0x6A, 0x01, 0x00}}, {0x11, kUntypedPid}};

// A program's tables and, per PES, the payload it carries.
struct Fixture {
  // One mux serves the whole fixture, so the continuity counters run on across calls. Tests may
  // clear or copy bytes between calls and join the pieces later without causing a gap.
  ts::Mux mux;
  Bytes bytes;
  // Appends the PAT and then the PMT it points to. Calling it again with a higher version
  // continues the counters of both PIDs.
  void Tables(uint8_t version = 0, const std::vector<ts::Stream>& streams = kStreams) {
    Append(bytes, mux.Table(0, ts::Pat({{1, kPmtPid}})));
    Append(bytes, mux.Table(kPmtPid, ts::Pmt(1, kVideoPid, streams, version)));
  }
  // Video PES of open length, audio and AC-3 PES with their lengths.
  void Pes(uint16_t pid, const Bytes& payload, uint64_t pts, ts::PacketOptions o = ts::PacketOptions()) {
    const uint8_t id = pid == kVideoPid ? 0xE0 : pid == kAudioPid ? 0xC0 : 0xBD;
    Bytes pes = streams::PesPacket(id, payload, PesOptions(pts));
    // Bytes 4 and 5 are the PES length field. Zero means open length, so the end of a video PES
    // shows only when the next one starts on its PID; tests therefore send one extra video PES to
    // get the last one out. It has to be cleared before the mux cuts the PES into packets.
    if (pid == kVideoPid) pes[4] = pes[5] = 0;
    Append(bytes, mux.Pes(pid, pes, o));
  }
};

// Runs detection on the whole fixture as first data, then feeds it in windows.
struct Demuxed {
  RecordingCallback callback;
  // The parser is given the address of callback, so callback has to be declared, and thus
  // constructed, before it.
  CStreamParser parser{&callback};
  HRESULT hrInit = E_FAIL;
  FeedResult fed;
  // The first data and the fed stream are separate so that a test can detect on one and run the
  // other; an empty stream means detection alone. The default window sizes, among them 7 * 188 + 3
  // = 1319, are no multiples of 188, so packets get split across windows.
  Demuxed(const Bytes& first, const Bytes& stream, const std::vector<size_t>& cuts = {1000, 7 * 188 + 3, 64}) {
    hrInit = parser.Init(first.data(), ULONG(first.size()));
    // After a failed Init nothing is fed and fed keeps its initial state, so tests assert hrInit
    // before they look at deliveries.
    if (SUCCEEDED(hrInit)) fed = FeedInWindows(parser, callback, stream, cuts);
  }
  RecordingSink* Sink(const wchar_t* name) const { return callback.SinkNamed(name); }
};

// Payloads of equal length differ by their seed, so a mixed-up delivery is noticed. The first 64
// bytes stay as they are to keep the headers readable; a payload no longer than that comes back
// the same for every seed.
Bytes Video(size_t n, uint8_t seed) {
  Bytes out = ts::VideoPayload(n);
  for (size_t i = 64; i < out.size(); ++i) out[i] = uint8_t(out[i] + seed);
  return out;
}

TEST(TransportDemuxTest, OpensTheProgramsTypedStreamsAndDeliversEachPesPayloadWhole) {
  Fixture f;
  f.Tables();
  std::vector<Bytes> video, audio, ac3;
  for (int i = 0; i < 4; ++i) {
    // The growing sizes move the end of each PES to another place in its last packet and change
    // how much stuffing the mux adds.
    video.push_back(Video(3000 + 100 * i, uint8_t(i)));  // many packets each
    audio.push_back(ts::AudioFrames(2));
    ac3.push_back(ts::Ac3Frames(1));
    f.Pes(kVideoPid, video.back(), 90000 + 3600 * i);
    f.Pes(kAudioPid, audio.back(), 90000 + 3600 * i);
    f.Pes(kAc3Pid, ac3.back(), 90000 + 3600 * i);
    f.Pes(kUntypedPid, Bytes(500, 0x33), 90000);
  }
  // This fifth video PES stays open itself, so the video pin is expected to deliver four payloads
  // and not five.
  f.Pes(kVideoPid, Video(100, 9), 90000 + 4 * 3600);  // ends the last open video PES

  // The same bytes serve for detection and for running. Detection delivers nothing, otherwise the
  // first payloads would arrive twice.
  Demuxed run(f.bytes, f.bytes);
  ASSERT_EQ(S_OK, run.hrInit);
  EXPECT_EQ(STREAM_TRANSPORT, run.parser.GetStreamKind());
  EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio", L"AC3"}), run.callback.m_names);
  EXPECT_EQ(1u, run.parser.GetTransportCounters().untypedStreams.Read());  // the LATM stream
  const std::vector<STREAM_UNTYPED_STREAM>& untyped = run.parser.GetTransport()->Untyped();
  ASSERT_EQ(1u, untyped.size());
  EXPECT_EQ(1, untyped[0].wProgram);
  EXPECT_EQ(kUntypedPid, untyped[0].wPid);
  EXPECT_EQ(0x11, untyped[0].bStreamType);
  EXPECT_TRUE(run.fed.bRangesInside);

  const struct {
    const wchar_t* pin;
    const std::vector<Bytes>* payloads;
  } pins[] = {{L"Video", &video}, {L"Audio", &audio}, {L"AC3", &ac3}};
  for (const auto& pin : pins) {
    RecordingSink* pSink = run.Sink(pin.pin);
    ASSERT_NE(nullptr, pSink);
    // The counts have to match before the loop indexes the deliveries by the position of the
    // payloads.
    ASSERT_EQ(pin.payloads->size(), pSink->m_deliveries.size()) << "pin " << (pin.payloads - &video);
    for (size_t i = 0; i < pin.payloads->size(); ++i) {
      const Delivery& d = pSink->m_deliveries[i];
      EXPECT_TRUE(d.bOwned);
      EXPECT_EQ((*pin.payloads)[i], d.bytes) << i;
      // For i = 3 the stamp lies 3 * 3600 = 10800 ticks of 90 kHz after the first, which is 120 ms
      // or 1200000 units of 100 ns, so 4200000 is expected.
      ASSERT_TRUE(d.bTimeValid);
      // The first stamp is the base, 0.3 s ahead; 3600 ticks are 40 ms.
      EXPECT_EQ(3000000 + REFERENCE_TIME(i) * 400000, d.rtTime) << i;
    }
  }
  // Packets split by the window edges must be put together again without being counted as lost or
  // skipped.
  EXPECT_EQ(0u, run.parser.GetTransportCounters().continuityErrors.Read());
  EXPECT_EQ(0u, run.parser.SkippedBytes().Read());
}

// At the end of the stream the last video PES, of open length, is whole as far as the data
// goes and comes out; an audio PES cut short of its length does not. Nothing comes before.
TEST(TransportDemuxTest, TheEndOfTheStreamHandsOnTheLastPesOfOpenLength) {
  Fixture f;
  f.Tables();
  const Bytes first = Video(2000, 1), last = Video(1500, 2);
  f.Pes(kVideoPid, first, 90000);
  f.Pes(kAudioPid, ts::AudioFrames(1), 90000);
  f.Pes(kVideoPid, last, 90000 + 3600);
  // The copy is taken before the second audio PES is added, so it ends with the open video PES.
  // Detection still gets the longer f.bytes.
  Bytes cut = f.bytes;
  f.Pes(kAudioPid, ts::AudioFrames(3), 90000 + 3600);
  cut.insert(cut.end(), f.bytes.end() - 2 * 188, f.bytes.end() - 188);  // its first packet only

  Demuxed run(f.bytes, cut);
  ASSERT_EQ(S_OK, run.hrInit);
  RecordingSink* pVideo = run.Sink(L"Video");
  RecordingSink* pAudio = run.Sink(L"Audio");
  ASSERT_NE(nullptr, pVideo);
  ASSERT_NE(nullptr, pAudio);
  // The first video PES was ended by the start of the second, and the first audio PES by its own
  // length. The last video PES is still waiting.
  ASSERT_EQ(1u, pVideo->m_deliveries.size());
  ASSERT_EQ(1u, pAudio->m_deliveries.size());
  // Called on the transport directly, since feeding the data does not by itself signal the end.
  run.parser.GetTransport()->EndOfStream();
  ASSERT_EQ(2u, pVideo->m_deliveries.size());
  EXPECT_EQ(last, pVideo->m_deliveries[1].bytes);
  EXPECT_TRUE(pVideo->m_deliveries[1].bTimeValid);
  EXPECT_EQ(3000000 + 400000, pVideo->m_deliveries[1].rtTime);
  EXPECT_EQ(1u, pAudio->m_deliveries.size()) << "a PES short of its length is not whole";
  // The first call used up the open PES, so a repeated call finds nothing to hand on.
  run.parser.GetTransport()->EndOfStream();
  EXPECT_EQ(2u, pVideo->m_deliveries.size()) << "handed on once";
}

// The pins and types equal those the same streams get in a program stream.
TEST(TransportDemuxTest, PinsAndTypesAreThoseOfAProgramStream) {
  const Bytes video = Video(2000, 0), audio = ts::AudioFrames(3), ac3 = ts::Ac3Frames(2);
  Fixture f;
  f.Tables();
  f.Pes(kVideoPid, video, 90000);
  f.Pes(kAudioPid, audio, 90000);
  f.Pes(kAc3Pid, ac3, 90000);
  // With an empty stream only Init has work to do: the comparison is about the offered types, not
  // the deliveries.
  Demuxed transport(f.bytes, {});

  Bytes ps;
  Append(ps, streams::PackHeader());
  Append(ps, streams::PesPacket(0xE0, video, PesOptions(90000)));
  Append(ps, streams::PesPacket(0xC0, audio, PesOptions(90000)));
  // In the program stream the AC-3 frames follow four extra bytes inside the 0xBD payload; in the
  // transport stream they start the payload directly. The offered types must come out equal all
  // the same.
  Bytes ac3Payload = {0x80, 0x01, 0x00, 0x01};
  Append(ac3Payload, ac3);
  Append(ps, streams::PesPacket(0xBD, ac3Payload, PesOptions(90000)));
  ps.resize(ps.size() + 200, 0);
  Demuxed program(ps, {});
  ASSERT_EQ(STREAM_MPEG2, program.parser.GetStreamKind());

  ASSERT_EQ(3u, transport.callback.m_sinks.size());
  for (const wchar_t* name : {L"Video", L"Audio", L"AC3"}) {
    RecordingSink* pTs = transport.Sink(name);
    RecordingSink* pPs = program.Sink(name);
    ASSERT_TRUE(pTs && pPs);
    // Asserted first, because the loop indexes both lists with the same i.
    ASSERT_EQ(pPs->m_offered.size(), pTs->m_offered.size());
    for (size_t i = 0; i < pPs->m_offered.size(); ++i) EXPECT_TRUE(pPs->m_offered[i] == pTs->m_offered[i]);
  }
}

TEST(TransportDemuxTest, ChoosesTheProgram) {
  ts::Mux mux;
  Bytes bytes;
  // Program 1 carries only a stream without a pin, program 2 MPEG audio.
  Append(bytes, mux.Table(0, ts::Pat({{1, 0x1000}, {2, 0x1100}})));
  Append(bytes, mux.Table(0x1000, ts::Pmt(1, 0x200, {{0x11, 0x200}})));
  Append(bytes, mux.Table(0x1100, ts::Pmt(2, 0x300, {{0x04, 0x300}})));
  Append(bytes, mux.Pes(0x200, streams::PesPacket(0xE0, Bytes(400, 1), PesOptions(9000))));
  Append(bytes, mux.Pes(0x300, streams::PesPacket(0xC0, ts::AudioFrames(2), PesOptions(9000))));

  const struct {
    // Zero leaves the choice to the demux, which has to pass over program 1, as it would give no
    // pin, and settle on program 2. A program asked for by number is taken even without pins, as
    // case 1 shows; one that is not in the PAT is an error.
    ULONG program;
    HRESULT hr;
    std::vector<std::wstring> pins;
  } cases[] = {
      {0, S_OK, {L"Audio"}},
      {2, S_OK, {L"Audio"}},
      {1, S_OK, {}},
      {5, VFW_E_NOT_FOUND, {}},
  };
  for (const auto& c : cases) {
    RecordingCallback callback;
    CStreamParser parser(&callback);
    // The demux is built directly because the program number is an argument of its own Init.
    CTransportDemux demux(&parser, &callback);
    EXPECT_EQ(c.hr, demux.Init(bytes.data(), ULONG(bytes.size()), c.program)) << c.program;
    EXPECT_EQ(c.pins, callback.m_names) << c.program;
    if (c.hr == S_OK) {
      EXPECT_EQ(c.program ? c.program : 2u, demux.GetProgram());
    }
    // True for program 1 as well, though it yields no pin: the answer says that the data suffices
    // to decide on the pins, not that there are some.
    EXPECT_EQ(c.program == 5 ? FALSE : TRUE, demux.HasPinInformation(bytes.data(), ULONG(bytes.size()), c.program));
  }

  // Without the PMT of the program in the first data nothing is made.
  const Bytes patOnly(bytes.begin(), bytes.begin() + 188);
  RecordingCallback callback;
  CStreamParser parser(&callback);
  Bytes first = patOnly;
  // The null packets bring the data to six packets at a regular spacing without adding any table,
  // so what is absent is the PMT.
  for (int i = 0; i < 5; ++i) Append(first, mux.Packet(0x1FFF, Bytes(184, 0xFF)));
  EXPECT_EQ(VFW_E_UNSUPPORTED_STREAM, parser.Init(first.data(), ULONG(first.size())));
  EXPECT_TRUE(callback.m_names.empty());
}

TEST(TransportDemuxTest, ContinuityGapsDropTheBrokenPayloadAndRepeatsAreDroppedOnce) {
  Fixture f;
  f.Tables();
  // The tables are set aside so that offsets into f.bytes count video packets alone; the mux's
  // counters are not touched by the clear.
  Bytes tables = f.bytes;
  f.bytes.clear();
  const Bytes first = Video(2000, 1), second = Video(2000, 2), third = Video(2000, 3);
  f.Pes(kVideoPid, first, 9000);
  const size_t secondStart = f.bytes.size();
  f.Pes(kVideoPid, second, 12600);
  f.Pes(kVideoPid, third, 16200);
  // Ends the third PES and stays open itself, so it is not among the expected deliveries.
  f.Pes(kVideoPid, Video(10, 4), 19800);

  Bytes stream = tables;
  // The first PES with its third packet sent twice; the second without its fourth packet.
  for (size_t at = 0; at < f.bytes.size(); at += 188) {
    const Bytes packet(f.bytes.begin() + ptrdiff_t(at), f.bytes.begin() + ptrdiff_t(at + 188));
    // Leaves out a packet in the middle of the second PES, so the counter on its PID jumps by two
    // at the next packet.
    if (at == secondStart + 3 * 188) continue;
    Append(stream, packet);
    // The repeated packet carries the same continuity counter as the one before it, which marks it
    // as a duplicate and not as a gap. Taken twice, its bytes would spoil the first payload.
    if (at == 2 * 188) Append(stream, packet);
  }
  Demuxed run(stream, stream);
  ASSERT_EQ(S_OK, run.hrInit);
  RecordingSink* pVideo = run.Sink(L"Video");
  ASSERT_NE(nullptr, pVideo);
  // The second PES is dropped whole rather than delivered with a hole, and the mark for the break
  // goes to the next sample that does come out, the third. The gap counts as one error although
  // several packets of the broken PES follow it.
  ASSERT_EQ(2u, pVideo->m_deliveries.size());
  EXPECT_EQ(first, pVideo->m_deliveries[0].bytes);
  EXPECT_FALSE(pVideo->m_deliveries[0].bDiscontinuity);
  EXPECT_EQ(third, pVideo->m_deliveries[1].bytes);
  EXPECT_TRUE(pVideo->m_deliveries[1].bDiscontinuity);
  EXPECT_EQ(1, pVideo->m_cContinuityErrors);
  EXPECT_EQ(1, pVideo->m_cBreakDropped);
  EXPECT_EQ(1u, run.parser.GetTransportCounters().continuityErrors.Read());
  EXPECT_EQ(1u, run.parser.GetTransportCounters().pesDropped.Read());
}

TEST(TransportDemuxTest, DamagedScrambledAndNullPacketsAndLostSync) {
  Fixture f;
  f.Tables();
  const Bytes tables = f.bytes;
  f.bytes.clear();
  const Bytes a = ts::AudioFrames(2), b = ts::AudioFrames(2), c = ts::AudioFrames(1);
  f.Pes(kAudioPid, a, 9000);
  // The three PES are cut out one by one so that damage can be put between them. They come from
  // one mux, so the audio counter still runs on from a to c.
  const Bytes pesA = f.bytes;
  f.bytes.clear();
  f.Pes(kAudioPid, b, 12600);
  Bytes pesB = f.bytes;
  f.bytes.clear();
  f.Pes(kAudioPid, c, 16200);
  const Bytes pesC = f.bytes;

  ts::Mux other;
  Bytes stream = tables;
  Append(stream, other.Packet(0x1FFF, Bytes(184, 0x47)));  // null
  Append(stream, pesA);
  // The flag costs b the packet that holds its PES header. Its other packets arrive intact but
  // have no start to belong to, so nothing of b is delivered.
  pesB[1] |= 0x80;  // the transport error indicator on the first packet of b
  Append(stream, pesB);
  // Each of these bytes equals the sync byte, so a single match is not enough to find the packets
  // again; the spacing has to fit as well.
  Append(stream, Bytes(61, 0x47));  // sync lost for 61 bytes
  ts::PacketOptions scrambled;
  scrambled.scrambled = true;
  Append(stream, other.Packet(0x300, Bytes(184, 0), scrambled));
  Append(stream, pesC);
  Bytes first = stream;
  for (int i = 0; i < 6; ++i) Append(stream, other.Packet(0x1FFF, Bytes(184, 0xFF)));

  Demuxed run(first, stream, {0});
  ASSERT_EQ(S_OK, run.hrInit);
  RecordingSink* pAudio = run.Sink(L"Audio");
  ASSERT_NE(nullptr, pAudio);
  ASSERT_EQ(2u, pAudio->m_deliveries.size());
  EXPECT_EQ(a, pAudio->m_deliveries[0].bytes);
  EXPECT_EQ(c, pAudio->m_deliveries[1].bytes);
  TransportCounters& counters = run.parser.GetTransportCounters();
  EXPECT_EQ(1u, counters.errorPackets.Read());
  EXPECT_EQ(1u, counters.scrambled.Read());
  EXPECT_EQ(61u, run.parser.SkippedBytes().Read());
  // The division drops the 61 stray bytes. What remains counts the null, damaged and scrambled
  // packets along with the good ones.
  EXPECT_EQ(stream.size() / 188, run.parser.GetTransportCounters().packets.Read());
}

TEST(TransportDemuxTest, APmtVersionKeepsThePinsAndFollowsAMovedStream) {
  Fixture f;
  f.Tables(0);
  const Bytes a1 = ts::AudioFrames(1), a2 = ts::AudioFrames(2);
  f.Pes(kAudioPid, a1, 9000);
  f.Pes(kVideoPid, Video(1000, 0), 9000);
  f.Pes(kVideoPid, Video(10, 0), 12600);
  // Copied before the new PMT is added, so detection knows version 0 only and the change is met
  // while running.
  const Bytes first = f.bytes;
  // Version 1: the audio moves to PID 0x111, the video goes, a new audio stream comes.
  Append(f.bytes, f.mux.Table(kPmtPid, ts::Pmt(1, 0x111, {{0x03, 0x111}, {0x04, 0x112}}, 1)));
  // Goes to the mux directly because Fixture::Pes would give a PID it does not know the stream id
  // 0xBD instead of the 0xC0 needed here.
  Append(f.bytes, f.mux.Pes(0x111, streams::PesPacket(0xC0, a2, PesOptions(12600))));
  f.Pes(kVideoPid, Video(1000, 1), 16200);  // no longer the program's
  f.Pes(kVideoPid, Video(10, 1), 19800);

  Demuxed run(first, f.bytes);
  ASSERT_EQ(S_OK, run.hrInit);
  // The AC-3 stream is listed in the first PMT but sends no data, so it gets no pin. The new PMT
  // adds none either.
  EXPECT_EQ(2u, run.callback.m_sinks.size());
  RecordingSink* pAudio = run.Sink(L"Audio");
  RecordingSink* pVideo = run.Sink(L"Video");
  ASSERT_TRUE(pAudio && pVideo);
  ASSERT_EQ(2u, pAudio->m_deliveries.size());
  EXPECT_EQ(a1, pAudio->m_deliveries[0].bytes);
  // The payload from PID 0x111 arrives at the sink that was opened for the old PID. The other new
  // audio stream, on 0x112, finds no free pin and is listed as untyped below.
  EXPECT_EQ(a2, pAudio->m_deliveries[1].bytes);
  // Only the PES that ended before the change was delivered; what comes on the old video PID
  // afterwards is ignored.
  EXPECT_EQ(1u, pVideo->m_deliveries.size());
  // The LATM stream at the start, and the new audio stream.
  EXPECT_EQ(2u, run.parser.GetTransportCounters().untypedStreams.Read());
  const std::vector<STREAM_UNTYPED_STREAM>& untyped = run.parser.GetTransport()->Untyped();
  ASSERT_EQ(2u, untyped.size());
  EXPECT_EQ(std::make_pair(kUntypedPid, BYTE(0x11)), std::make_pair(untyped[0].wPid, untyped[0].bStreamType));
  EXPECT_EQ(std::make_pair(uint16_t(0x112), BYTE(0x04)), std::make_pair(untyped[1].wPid, untyped[1].bStreamType));
}

// A sender that loops: its clock jumps back; the times go on, marked as a discontinuity.
TEST(TransportDemuxTest, APcrJumpKeepsTheTimesGoingAndMarksTheNextSample) {
  const uint64_t kLate = 90000ull * 3600;
  const std::vector<ts::Stream> audioOnly = {{0x03, kAudioPid}};
  Bytes stream;
  {
    ts::Mux mux;
    Append(stream, mux.Table(0, ts::Pat({{1, kPmtPid}})));
    // Names the audio PID as the one that carries the PCR, as the loop puts the clock on the audio
    // packets.
    Append(stream, mux.Table(kPmtPid, ts::Pmt(1, kAudioPid, audioOnly)));
    for (int i = 0; i < 6; ++i) {
      ts::PacketOptions o;
      // The clock runs an hour in for three packets and then starts again at 0: the bases are
      // kLate, + 3600, + 7200, 0, 3600, 7200. Each PTS is 9000 ticks, or 100 ms, ahead of its PCR.
      const uint64_t base = i < 3 ? kLate + 3600 * i : 3600 * (i - 3);
      o.pcr = base;
      Append(stream, mux.Pes(kAudioPid, streams::PesPacket(0xC0, ts::AudioFrames(1), PesOptions(base + 9000)), o));
    }
  }
  Demuxed run(stream, stream);
  ASSERT_EQ(S_OK, run.hrInit);
  RecordingSink* pAudio = run.Sink(L"Audio");
  ASSERT_NE(nullptr, pAudio);
  ASSERT_EQ(6u, pAudio->m_deliveries.size());
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(pAudio->m_deliveries[i].bTimeValid);
    // At i = 3 the raw PTS falls from kLate + 16200 to 9000, yet the expected time is 4200000, one
    // step of 40 ms after the previous sample.
    EXPECT_EQ(3000000 + REFERENCE_TIME(i) * 400000, pAudio->m_deliveries[i].rtTime) << i;
    // The mark belongs to the first sample after the jump alone; the samples behind it count as
    // continuous again.
    EXPECT_EQ(i == 3, bool(pAudio->m_deliveries[i].bDiscontinuity)) << i;
  }
}

TEST(TransportDemuxTest, APesConnectionTakesWholePesPacketsAtEveryStride) {
  Fixture f;
  f.Tables();
  f.Pes(kAc3Pid, ts::Ac3Frames(2), 9000);
  // The expected packet equals what the fixture sends, since the AC-3 PID gets the same stream id
  // and keeps its length field.
  const Bytes pes = streams::PesPacket(0xBD, ts::Ac3Frames(2), PesOptions(9000));
  f.Pes(kAc3Pid, ts::Ac3Frames(2), 9000);
  // The extra bytes give strides of 188, 192 and 204, which detection has to find by itself.
  for (size_t cbPrefix : {0u, 4u, 16u}) {
    // 192: a prefix before each packet; 204: parity after it.
    Bytes stream;
    for (size_t at = 0; at < f.bytes.size(); at += 188) {
      if (cbPrefix == 4) stream.insert(stream.end(), 4, 0x00);
      stream.insert(stream.end(), f.bytes.begin() + ptrdiff_t(at), f.bytes.begin() + ptrdiff_t(at + 188));
      if (cbPrefix == 16) stream.insert(stream.end(), 16, 0x00);
    }
    RecordingCallback callback;
    CStreamParser parser(&callback);
    ASSERT_EQ(S_OK, parser.Init(stream.data(), ULONG(stream.size())));
    RecordingSink* pAc3 = callback.SinkNamed(L"AC3");
    ASSERT_NE(nullptr, pAc3);
    ASSERT_EQ(2u, pAc3->m_offered.size());
    // The second offered type is the one for whole PES packets. RefreshDeliveryModes has to follow
    // the connection and precede the feeding, so that the parser delivers in the form just agreed
    // on.
    pAc3->Connect(pAc3->m_offered[1]);
    parser.RefreshDeliveryModes();
    // A window of 500 is a multiple of none of the three strides, so packets and their extra bytes
    // are split across windows in every round.
    FeedInWindows(parser, callback, stream, {500});
    ASSERT_EQ(2u, pAc3->m_deliveries.size()) << cbPrefix;
    // The delivered bytes include the PES header, whereas the payload tests above expect the
    // frames alone.
    EXPECT_EQ(pes, pAc3->m_deliveries[0].bytes) << cbPrefix;
    EXPECT_EQ(pes, pAc3->m_deliveries[1].bytes) << cbPrefix;
  }
}

}  // namespace
