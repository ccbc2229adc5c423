// The parser object: initialisation forms, the stream table, delivery modes, time base.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "Fixtures.h"
#include "ParserDoubles.h"
#include "parser/MediaTypes.h"

namespace {

using streams::Bytes;

// Drives a parser object through its calls and checks what reaches the recording callback: the
// pins it asks for, the types offered on them and the data delivered. Init comes first where
// stream data is parsed, because it settles the form or stream kind that Parse then works by; the
// stream table tests instead fill the table directly through AddStream. Sinks are numbered in the
// order their pins were made. Tests that check log text read quillcast.ini, which outlives a
// single parser, so they compare counts before and after or look at the last line.
WAVEFORMATEX PcmFormat() { return WAVEFORMATEX{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0}; }

// With a wave format as data, the second argument of Init does not act as a length but picks the
// form: 0 makes the pin WavAudio, 99 makes LiveAudio. Both offer the same media type and report
// STREAM_NONE as the kind, so the pin name and the log line are what tell them apart here.
TEST(ParserInitTest, AudioFormsCreateOneAudioPin) {
  struct Case {
    ULONG cbData;
    const wchar_t* name;
    size_t liveLines;
  };
  const Case cases[] = {{0, L"WavAudio", 0}, {99, L"LiveAudio", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cbData);
    // The log may already hold such lines from earlier runs of the parser, so only the difference
    // across this Init counts.
    const size_t linesBefore = fixtures::CountLines("quillcast.ini", "live audio type");
    RecordingCallback callback;
    CStreamParser parser(&callback);
    const WAVEFORMATEX wfx = PcmFormat();
    ASSERT_EQ(S_OK, parser.Init(reinterpret_cast<const BYTE*>(&wfx), c.cbData));
    // Fatal on purpose: the sink lookup below needs the pin to exist.
    ASSERT_EQ(std::vector<std::wstring>{c.name}, callback.m_names);
    EXPECT_EQ(STREAM_NONE, parser.GetStreamKind());
    EXPECT_EQ(c.liveLines, fixtures::CountLines("quillcast.ini", "live audio type") - linesBefore);

    RecordingSink* sink = callback.Sink(0);
    ASSERT_EQ(1u, sink->m_offered.size());
    CMediaType expected;
    ASSERT_EQ(S_OK, BuildWaveAudioMediaType(&expected, &wfx));
    EXPECT_TRUE(expected == sink->m_offered[0]);

    // Every window goes whole to the one pin, without time, and is consumed.
    const Bytes window = streams::Counting(37);
    // A value the window size of 37 cannot match, so the check below passes only if Parse really
    // writes the count.
    ULONG cbConsumed = 12345;
    EXPECT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
    EXPECT_EQ(window.size(), cbConsumed);
    ASSERT_EQ(1u, sink->m_deliveries.size());
    // Comparing pointers, not bytes, shows that the delivery refers straight into the caller's
    // window, with no copy made in between.
    EXPECT_EQ(window.data(), sink->m_deliveries[0].pData);
    EXPECT_EQ(LONG(window.size()), sink->m_deliveries[0].cbData);
    EXPECT_FALSE(sink->m_deliveries[0].bTimeValid);

    // Delivery modes do not apply to the audio forms.
    parser.RefreshDeliveryModes();
    // Asking the sink about its connection would raise this counter, so zero shows that the
    // refresh passed the audio pin by.
    EXPECT_EQ(0, sink->m_cConnectionQueries);
  }
}

// An extensible wave format names its subtype at byte 24, inside the 22 extra bytes it must
// announce. One that announces fewer gives no type a downstream filter could take: refused,
// and no pin is made.
TEST(ParserInitTest, ExtensibleWaveFormatNeedsItsSubFormat) {
  const GUID kSubFormat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  const WORD sizes[] = {0, 6, 21, 22};
  for (WORD cbSize : sizes) {
    SCOPED_TRACE(cbSize);
    // The buffer has room for the full 40 bytes, 18 for WAVEFORMATEX plus 22 extra, whatever
    // cbSize says. The GUID takes bytes 24 to 39, so it is really present in each case, and only
    // the announced size decides. With 21 announced, its last byte would fall outside the format.
    std::vector<BYTE> format(sizeof(WAVEFORMATEX) + 22, 0);
    WAVEFORMATEX wfx = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 192000, 4, 16, cbSize};
    std::memcpy(format.data(), &wfx, sizeof(wfx));
    std::memcpy(format.data() + 24, &kSubFormat, sizeof(kSubFormat));
    RecordingCallback callback;
    CStreamParser parser(&callback);
    const HRESULT hr = parser.Init(format.data(), 0);
    if (cbSize < 22) {
      EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
      EXPECT_TRUE(callback.m_names.empty());
      const Bytes window = streams::Counting(10);
      ULONG cbConsumed = 0;
      // A refused Init leaves the parser without a form, so Parse answers S_FALSE instead of
      // taking the window as audio.
      EXPECT_EQ(S_FALSE, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
    } else {
      ASSERT_EQ(S_OK, hr);
      ASSERT_EQ(std::vector<std::wstring>{L"WavAudio"}, callback.m_names);
      ASSERT_EQ(1u, callback.Sink(0)->m_offered.size());
      EXPECT_TRUE(IsEqualGUID(kSubFormat, callback.Sink(0)->m_offered[0].subtype));
    }
  }
}

// When the callback refuses the pin, the audio form still stands: Init reports success, and Parse
// goes on consuming whole windows that nobody receives. A caller therefore can't learn from either
// result that the pin is absent.
TEST(ParserInitTest, AudioFormWithoutPinStillSucceeds) {
  RecordingCallback callback;
  callback.m_bFail = TRUE;
  CStreamParser parser(&callback);
  const WAVEFORMATEX wfx = PcmFormat();
  EXPECT_EQ(S_OK, parser.Init(reinterpret_cast<const BYTE*>(&wfx), 99));
  const Bytes window = streams::Counting(10);
  ULONG cbConsumed = 0;
  EXPECT_EQ(S_OK, parser.Parse(window.data(), ULONG(window.size()), &cbConsumed));
  EXPECT_EQ(window.size(), cbConsumed);
}

// The preset form, null data with length 0, takes its settings from a filter. With none set, Init
// returns S_FALSE, which still passes SUCCEEDED, so callers must compare with S_OK to notice that
// no kind was set.
TEST(ParserInitTest, PresetWithoutFilterAndSecondInit) {
  RecordingCallback callback;
  CStreamParser parser(&callback);
  EXPECT_EQ(S_FALSE, parser.Init(nullptr, 0));
  EXPECT_TRUE(callback.m_names.empty());
  EXPECT_EQ(STREAM_NONE, parser.GetStreamKind());

  // One initialisation per parser.
  const Bytes first = fixtures::Mpeg2FirstData();
  // Even an Init that ended in S_FALSE uses up the single chance, so valid stream data is now
  // turned down and makes no pins.
  EXPECT_EQ(E_UNEXPECTED, parser.Init(first.data(), ULONG(first.size())));
  EXPECT_TRUE(callback.m_names.empty());

  // Parse without a kind leaves the count alone.
  ULONG cbConsumed = 777;
  EXPECT_EQ(S_FALSE, parser.Parse(first.data(), ULONG(first.size()), &cbConsumed));
  EXPECT_EQ(777u, cbConsumed);
}

// AddStream returns S_FALSE and makes no pin when an existing entry already covers the key. An
// entry without substream covers every substream of its id, while one with a substream covers just
// that one.
TEST(AddStreamTest, DuplicatesSubstreamsAndPesAlternative) {
  RecordingCallback callback;
  CStreamParser parser(&callback);
  CMediaType subpicture;
  BuildSubpictureMediaType(&subpicture);

  struct Step {
    BYTE id;
    BOOL hasSubstream;
    BYTE substream;
    BOOL offerPes;
    HRESULT result;
    size_t pins;  // pins after the step
  };
  // Order matters, since each step meets the table left by those before it. After C0 is added
  // without substream, C0 with 05 counts as a duplicate. BD without substream is still new beside
  // BD 20 and BD 21, but once it is in, BD 22 is refused.
  const Step steps[] = {
      {0xBD, TRUE, 0x20, TRUE, S_OK, 1},     {0xBD, TRUE, 0x20, TRUE, S_FALSE, 1},
      {0xBD, TRUE, 0x21, TRUE, S_OK, 2},     {0xC0, FALSE, 0x00, FALSE, S_OK, 3},
      {0xC0, TRUE, 0x05, FALSE, S_FALSE, 3}, {0xC0, FALSE, 0x00, FALSE, S_FALSE, 3},
      {0xBD, FALSE, 0x00, TRUE, S_OK, 4},    {0xBD, TRUE, 0x22, TRUE, S_FALSE, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << std::hex << int(s.id) << " " << int(s.substream));
    // A fresh copy for each step, because offering PES changes the major type in the caller's
    // object. Reusing one would make later steps offer PES as their first type.
    CMediaType mt(subpicture);
    EXPECT_EQ(s.result, parser.AddStream(s.id, L"Stream", &mt, s.offerPes, s.hasSubstream, s.substream));
    EXPECT_EQ(s.pins, callback.m_names.size());
    if (s.result == S_OK) {
      RecordingSink* sink = callback.m_sinks.back().get();
      // The elementary type is offered first and PES second. The delivery mode test picks a
      // connection type by this position.
      ASSERT_EQ(s.offerPes ? 2u : 1u, sink->m_offered.size());
      EXPECT_EQ(MEDIATYPE_Video, sink->m_offered[0].majortype);
      EXPECT_EQ(MEDIASUBTYPE_DVD_SUBPICTURE, sink->m_offered[0].subtype);
      if (s.offerPes) {
        EXPECT_EQ(MEDIATYPE_MPEG2_PES, sink->m_offered[1].majortype);
        EXPECT_EQ(MEDIASUBTYPE_DVD_SUBPICTURE, sink->m_offered[1].subtype);
        EXPECT_EQ(MEDIATYPE_MPEG2_PES, mt.majortype);  // the caller's copy changes
      }
      CStreamEntry* entry = parser.FindEntry(s.id, s.substream);
      ASSERT_NE(nullptr, entry);
      EXPECT_EQ(sink, entry->pSink);
      // A new entry starts in elementary mode with nothing to skip; RefreshDeliveryModes may later
      // set the whole packet flag.
      EXPECT_FALSE(entry->bWholePacket);
      EXPECT_EQ(0u, entry->cbSkip);
    }
  }
  // The newest entry answers first: the entry without substream now takes every key.
  EXPECT_EQ(callback.Sink(3), parser.FindEntry(0xBD, 0x20)->pSink);
  // Substream 99 was never added, yet the C0 entry answers because it has no substream of its own.
  EXPECT_EQ(callback.Sink(2), parser.FindEntry(0xC0, 0x99)->pSink);
  EXPECT_EQ(nullptr, parser.FindEntry(0xE0, 0x00));
  EXPECT_EQ(nullptr, parser.FindEntry(0x10, 0x00));
}

// A failed pin does not fail AddStream: the entry is kept with a null pSink. Finding an entry is
// thus no proof of a sink, and code that delivers through it must check pSink too.
TEST(AddStreamTest, PinThatCannotBeMadeLeavesEntryWithoutSink) {
  RecordingCallback callback;
  callback.m_bFail = TRUE;
  CStreamParser parser(&callback);
  CMediaType mt;
  EXPECT_EQ(S_OK, parser.AddStream(0xE0, L"Video", &mt, TRUE, FALSE, 0));
  ASSERT_NE(nullptr, parser.FindEntry(0xE0, 0));
  EXPECT_EQ(nullptr, parser.FindEntry(0xE0, 0)->pSink);
}

TEST(DeliveryModesTest, WholePacketFlagFollowsConnection) {
  RecordingCallback callback;
  CStreamParser parser(&callback);
  const Bytes first = fixtures::Mpeg2FirstData();
  ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
  ASSERT_EQ(STREAM_MPEG2, parser.GetStreamKind());
  RecordingSink* video = callback.SinkNamed(L"Video");
  RecordingSink* audio = callback.SinkNamed(L"Audio");
  ASSERT_NE(nullptr, video);
  ASSERT_NE(nullptr, audio);
  // Both pointers are fetched once and read after each refresh, so the refresh has to update the
  // entries in place rather than rebuild the table.
  CStreamEntry* videoEntry = parser.FindEntry(0xE0, 0);
  CStreamEntry* audioEntry = parser.FindEntry(0xC0, 0);

  struct Step {
    const char* name;
    int videoType;  // 0: disconnected, 1: elementary, 2: PES
    bool videoWhole;
  };
  // The flag has to go both ways. It is set by a PES connection and cleared again by an elementary
  // one or by a disconnect, so a stale value from the previous step would show up here.
  const Step steps[] = {{"unconnected", 0, false},
                        {"connected as PES", 2, true},
                        {"reconnected elementary", 1, false},
                        {"PES again", 2, true},
                        {"disconnected", 0, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.videoType == 0) video->Disconnect();
    // Types 1 and 2 map to offers 0 and 1, the elementary type and its PES alternative.
    if (s.videoType >= 1) video->Connect(video->m_offered[size_t(s.videoType - 1)]);
    // Audio stays on its elementary type throughout, which shows that a video change does not
    // spill over into other entries.
    audio->Connect(audio->m_offered[0]);
    parser.RefreshDeliveryModes();
    EXPECT_EQ(s.videoWhole, videoEntry->bWholePacket != FALSE);
    EXPECT_FALSE(audioEntry->bWholePacket);
  }
}

// AdjustTimeBase takes tenths of a second and moves the base by 9000 ticks of the 90 kHz clock for
// each, so 2 gives 18000. Adjustments add up: from 873000 the base goes to 891000, 873000, 855000
// and finally -45000.
TEST(TimeBaseAdjustTest, MovesTheBaseAndLogsItsLowWord) {
  RecordingCallback callback;
  CStreamParser parser(&callback);
  const Bytes first = fixtures::Mpeg2FirstData();
  ASSERT_EQ(S_OK, parser.Init(first.data(), ULONG(first.size())));
  ULONG cbConsumed = 0;
  parser.Parse(first.data(), ULONG(first.size()), &cbConsumed);
  // Fatal, because the base has no meaning until a first time stamp has been set.
  ASSERT_TRUE(parser.IsFirstPtsSet());
  const LONGLONG base = parser.GetFirstPts();
  EXPECT_EQ(900000 - 27000, base);

  struct Case {
    LONG tenths;
    LONGLONG change;
  };
  LONGLONG expected = base;
  for (const Case& c : {Case{2, 18000}, Case{-2, -18000}, Case{-2, -18000}, Case{-100, -900000}}) {
    SCOPED_TRACE(c.tenths);
    parser.AdjustTimeBase(c.tenths);
    expected += c.change;
    EXPECT_EQ(expected, parser.GetFirstPts());
    char line[64];
    // The cast to DWORD keeps the low 32 bits, which suits %x; a 64-bit value passed there would
    // not match the format. For -45000 that leaves ffff5038.
    std::snprintf(line, sizeof line, "XXXXXXXXXXXXXX m_llFirstPts %x", unsigned(DWORD(expected)));
    EXPECT_EQ(line, fixtures::LogLines("quillcast.ini").back());
  }
  // A base below zero shows its low 32 bits.
  EXPECT_LT(parser.GetFirstPts(), 0);
  EXPECT_EQ("XXXXXXXXXXXXXX m_llFirstPts ffff5038", fixtures::LogLines("quillcast.ini").back());

  parser.ResetTimeBase();
  EXPECT_FALSE(parser.IsFirstPtsSet());
}

// Positions count from 1, which frees 0 to mean that Find saw no such value. InsertAt puts the
// value behind the given number of elements, so it lands one position further on: 0 is the head
// and the current length appends.
TEST(IdListTest, FindAndInsert) {
  CIdList list;
  EXPECT_EQ(0, list.Find(0xE0));
  EXPECT_TRUE(list.InsertAt(0, 0xE0));
  EXPECT_TRUE(list.InsertAt(0, 0xC0));  // head: C0 E0
  EXPECT_TRUE(list.InsertAt(2, 0xBD));  // after the second: C0 E0 BD
  EXPECT_TRUE(list.InsertAt(1, 0xC1));  // C0 C1 E0 BD
  const std::pair<BYTE, int> positions[] = {{0xC0, 1}, {0xC1, 2}, {0xE0, 3}, {0xBD, 4}, {0xE1, 0}};
  for (const auto& [value, position] : positions) EXPECT_EQ(position, list.Find(value)) << int(value);
  EXPECT_THROW(list.InsertAt(-1, 0x01), OutOfBounds);
  // The list holds four values, so 5 is the first position past the allowed range. A rejected
  // insert leaves nothing behind, as the search for 01 confirms.
  EXPECT_THROW(list.InsertAt(5, 0x01), OutOfBounds);
  EXPECT_EQ(0, list.Find(0x01));
  list.RemoveAll();
  EXPECT_EQ(0, list.Find(0xC0));
}

}  // namespace
