// The preset form of Init, which reads the stream kind and media types from a real filter.
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "ParserDoubles.h"
#include "filter/StreamFilter.h"
#include "parser/MediaTypes.h"

namespace {

using streams::Bytes;

// Holds a real filter carrying two media types built from sample payloads. Each test sets the
// preset kind on the filter, hands the filter to a fresh parser and calls Init(nullptr, 0), so
// pins come from the preset rather than from stream bytes. The kind must be set before Init.
class PresetTest : public testing::Test {
 protected:
  void SetUp() override {
    HRESULT hr = S_OK;
    m_pFilter = new CStreamFilter(nullptr, &hr);
    ASSERT_TRUE(SUCCEEDED(hr));
    // Takes the reference that TearDown gives back; the filter is let go through Release, not
    // delete.
    m_pFilter->AddRef();

    const Bytes video = fixtures::Mpeg2VideoPayload();
    ASSERT_EQ(S_OK, BuildMpeg2VideoMediaType(&m_video, video.data(), ULONG(video.size())));
    const Bytes audio = fixtures::AudioPayload();
    MPEG1WAVEFORMAT format;
    ASSERT_TRUE(ParseAudioHeader(audio.data(), ULONG(audio.size()), &format));
    ASSERT_EQ(S_OK, BuildMpegAudioMediaType(&m_audio, &format));
    // The filter is given pointers to fixture members, which stay alive until after TearDown has
    // released it.
    m_pFilter->SetVideoMediaType(&m_video);
    m_pFilter->SetAudioMediaType(&m_audio);
  }
  void TearDown() override {
    if (m_pFilter != nullptr) m_pFilter->Release();
  }

  CStreamFilter* m_pFilter = nullptr;
  CMediaType m_video;
  CMediaType m_audio;
};

TEST_F(PresetTest, PinsAndTypesByPresetKind) {
  struct Case {
    // In the order the pins are created, which differs between the two kinds that have pins.
    LONG kind;
    std::vector<std::wstring> pins;
  };
  const Case cases[] = {
      {STREAM_MPEG1, {L"Video", L"Audio"}},
      {STREAM_MPEG2, {L"Audio", L"Video"}},
      {STREAM_VIDEO_SEQUENCE, {}},
      {STREAM_NONE, {}},
      {7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    m_pFilter->SetPresetKind(c.kind);
    RecordingCallback callback;
    CStreamParser parser(&callback);
    parser.SetFilter(m_pFilter);
    ASSERT_EQ(S_OK, parser.Init(nullptr, 0));
    EXPECT_EQ(c.kind, parser.GetStreamKind());
    // Stops the test on a mismatch, because the Sink(0) and Sink(1) lookups below count on this
    // order.
    ASSERT_EQ(c.pins, callback.m_names);
    if (c.kind == STREAM_MPEG1) {
      ASSERT_EQ(1u, callback.Sink(0)->m_offered.size());
      EXPECT_TRUE(m_video == callback.Sink(0)->m_offered[0]);
      ASSERT_EQ(1u, callback.Sink(1)->m_offered.size());
      EXPECT_TRUE(m_audio == callback.Sink(1)->m_offered[0]);
      EXPECT_EQ(0xE0, parser.GetVideoSlot().bStreamId);
      EXPECT_EQ(0xC0, parser.GetAudioSlot().bStreamId);
      // For this kind the ids 0xE0 and 0xC0 live in the video and audio slots, so the entry lookup
      // finds nothing; the MPEG-2 branch finds its sinks through entries instead.
      EXPECT_EQ(nullptr, parser.FindEntry(0xE0, 0));
      EXPECT_EQ(nullptr, parser.FindEntry(0xC0, 0));
    } else if (c.kind == STREAM_MPEG2) {
      RecordingSink* audio = callback.Sink(0);
      RecordingSink* video = callback.Sink(1);
      ASSERT_EQ(1u, audio->m_offered.size());
      EXPECT_TRUE(m_audio == audio->m_offered[0]);
      ASSERT_EQ(2u, video->m_offered.size());
      EXPECT_TRUE(m_video == video->m_offered[0]);
      // The second offer differs from the first in its major type alone, so the expected value is
      // a copy with that one field changed.
      CMediaType pes(m_video);
      pes.majortype = MEDIATYPE_MPEG2_PES;
      EXPECT_TRUE(pes == video->m_offered[1]);
      ASSERT_NE(nullptr, parser.FindEntry(0xE0, 0));
      EXPECT_EQ(video, parser.FindEntry(0xE0, 0)->pSink);
      EXPECT_EQ(audio, parser.FindEntry(0xC0, 0)->pSink);
    }
  }
}

TEST_F(PresetTest, PresetSystemStreamParsesWithoutDetection) {
  m_pFilter->SetPresetKind(STREAM_MPEG1);
  RecordingCallback callback;
  CStreamParser parser(&callback);
  parser.SetFilter(m_pFilter);
  ASSERT_EQ(S_OK, parser.Init(nullptr, 0));
  // Audio comes first with a stamp of 100, which must not set the time base. The video stamp does:
  // the base is 90000 - 27000 = 63000, so video is at 27000 ticks, or 3000000 units of 100 ns.
  const Bytes window =
      streams::Concat({streams::Mpeg1Packet(0xC0, streams::Counting(30), {uint64_t(100)}),
                       streams::Mpeg1Packet(0xE0, streams::Counting(40), {uint64_t(90000)}), streams::EndCode()});
  ULONG cbConsumed = 0;
  ASSERT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
  EXPECT_EQ(window.size() - 4, cbConsumed);
  ASSERT_EQ(1u, callback.Sink(0)->m_deliveries.size());
  EXPECT_EQ(3000000, callback.Sink(0)->m_deliveries[0].rtTime);
  ASSERT_EQ(1u, callback.Sink(1)->m_deliveries.size());
  EXPECT_FALSE(callback.Sink(1)->m_deliveries[0].bTimeValid);
  EXPECT_EQ(streams::Counting(30), callback.Sink(1)->m_deliveries[0].bytes);
}

// Transport streams are told by detection only: a preset of that kind has no pins and
// leaves every window alone.
TEST_F(PresetTest, ATransportPresetParsesNothing) {
  m_pFilter->SetPresetKind(STREAM_TRANSPORT);
  RecordingCallback callback;
  CStreamParser parser(&callback);
  parser.SetFilter(m_pFilter);
  ASSERT_EQ(S_OK, parser.Init(nullptr, 0));
  EXPECT_TRUE(callback.m_names.empty());
  // Eight 188-byte packets, each starting with the sync byte 0x47, so S_FALSE is the answer even
  // to a window laid out like a transport stream.
  Bytes window(188 * 8, 0);
  for (size_t i = 0; i < window.size(); i += 188) window[i] = 0x47;
  ULONG cbConsumed = 1;
  EXPECT_EQ(S_FALSE, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
}

}  // namespace
