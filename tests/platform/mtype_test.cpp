// Media types: defaults, deep copies, comparison and the wave audio type.
#include <baseclasses/streams.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The five bytes all differ, so a block that is shifted or cut wrongly does not compare equal.
const BYTE kFormat[] = {0x10, 0x20, 0x30, 0x40, 0x50};

// Builds a type with each compared field filled in, which lets a test change one at a time. EXPECT
// is used because ASSERT needs a function that returns void.
CMediaType TypeWithFormat(const BYTE* format, ULONG length) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt.SetFormatType(&FORMAT_MPEGVideo);
  EXPECT_TRUE(mt.SetFormat(format, length));
  return mt;
}

// An IUnknown that counts its references, for the pUnk of a media type.
class CountedUnknown : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
  // The object lives on a test's stack and is not deleted at zero, so the count can still be read
  // after the last release.
  STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
  ULONG m_cRef = 1;
};

TEST(MediaType, ADefaultTypeIsEmptyWithFixedSamplesOfOneByte) {
  CMediaType mt;
  EXPECT_EQ(mt.majortype, GUID_NULL);
  EXPECT_EQ(mt.subtype, GUID_NULL);
  EXPECT_EQ(mt.formattype, GUID_NULL);
  EXPECT_EQ(mt.bFixedSizeSamples, TRUE);
  EXPECT_EQ(mt.bTemporalCompression, FALSE);
  // The default sample size is 1 and not 0, in keeping with the fixed-size flag above.
  EXPECT_EQ(mt.lSampleSize, 1u);
  EXPECT_EQ(mt.pUnk, nullptr);
  EXPECT_EQ(mt.cbFormat, 0u);
  EXPECT_EQ(mt.pbFormat, nullptr);
  // A null major type makes the type invalid. It is also partially specified, since a null GUID
  // reads as a field left open.
  EXPECT_FALSE(mt.IsValid());
  EXPECT_TRUE(mt.IsPartiallySpecified());
}

TEST(MediaType, CopiesOwnTheirFormatBlock) {
  CMediaType original = TypeWithFormat(kFormat, sizeof kFormat);
  CMediaType copy(original);
  CMediaType assigned;
  assigned = original;
  // The copy constructor and the assignment operator are separate paths, so both results go
  // through the same checks.
  for (const CMediaType* pCopy : {&copy, &assigned}) {
    ASSERT_EQ(pCopy->cbFormat, sizeof kFormat);
    EXPECT_NE(pCopy->pbFormat, original.pbFormat) << "the format block is shared";
    EXPECT_EQ(std::memcmp(pCopy->pbFormat, kFormat, sizeof kFormat), 0);
    EXPECT_TRUE(*pCopy == original);
  }
  // Changing the original's bytes leaves the copies alone.
  original.pbFormat[0] ^= 0xFF;
  // If a block were shared, the change to the original's first byte, 0x10 to 0xEF, would show up
  // here.
  EXPECT_EQ(copy.pbFormat[0], kFormat[0]);
  EXPECT_TRUE(copy != original);

  const CMediaType& self = assigned;
  // An assignment that freed its own block before copying would leave a null pointer or stale
  // bytes, which the next two checks would notice.
  assigned = self;  // self-assignment keeps the block
  ASSERT_NE(assigned.pbFormat, nullptr);
  EXPECT_EQ(std::memcmp(assigned.pbFormat, kFormat, sizeof kFormat), 0);
}

TEST(MediaType, EqualityLooksAtTheTypesAndEveryFormatByte) {
  const CMediaType base = TypeWithFormat(kFormat, sizeof kFormat);
  struct Case {
    const char* what;
    void (*change)(CMediaType&);
    bool equal;
  };
  // Lambdas without captures convert to the plain function pointers of the table. The format size
  // row keeps the first four bytes as they were, so only the length tells the two types apart.
  const Case cases[] = {
      {"nothing", [](CMediaType&) {}, true},
      {"major type", [](CMediaType& mt) { mt.SetType(&MEDIATYPE_Audio); }, false},
      {"subtype", [](CMediaType& mt) { mt.SetSubtype(&MEDIASUBTYPE_MPEG1Payload); }, false},
      {"format type", [](CMediaType& mt) { mt.SetFormatType(&FORMAT_WaveFormatEx); }, false},
      {"format size", [](CMediaType& mt) { mt.SetFormat(kFormat, sizeof kFormat - 1); }, false},
      {"last format byte", [](CMediaType& mt) { mt.pbFormat[sizeof kFormat - 1] ^= 1; }, false},
      {"no format", [](CMediaType& mt) { mt.ResetFormatBuffer(); }, false},
      // Not part of the comparison.
      {"sample size", [](CMediaType& mt) { mt.SetSampleSize(4096); }, true},
      {"temporal compression", [](CMediaType& mt) { mt.SetTemporalCompression(TRUE); }, true},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps the changes from adding up, and base itself stays untouched.
    CMediaType changed(base);
    c.change(changed);
    EXPECT_EQ(changed == base, c.equal) << c.what;
    // The comparison is made in both directions, because a check that trusts the length of one
    // side only could give different answers.
    EXPECT_EQ(base == changed, c.equal) << c.what;
  }
}

TEST(MediaType, FormatBuffersGrowKeepingTheirBytesAndMatchPartially) {
  CMediaType mt = TypeWithFormat(kFormat, sizeof kFormat);
  // Growing from 5 to 8 bytes keeps the first five. The contents of the three new ones are not
  // defined, so they are not checked.
  BYTE* p = mt.ReallocFormatBuffer(8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mt.cbFormat, 8u);
  EXPECT_EQ(std::memcmp(p, kFormat, sizeof kFormat), 0);
  // Shrinking drops the tail. From here on the block of mt is 0x10, 0x20, which the last match of
  // this test relies on.
  p = mt.ReallocFormatBuffer(2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, kFormat, 2), 0);

  // Null fields in the partial type match anything. A field that is set must agree, and setting
  // the subtype back to GUID_NULL opens it again.
  CMediaType partial;
  partial.SetType(&MEDIATYPE_Video);
  EXPECT_TRUE(mt.MatchesPartial(&partial));
  partial.SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
  EXPECT_FALSE(mt.MatchesPartial(&partial));
  partial.SetSubtype(&GUID_NULL);
  partial.SetFormatType(&FORMAT_MPEGVideo);
  EXPECT_FALSE(mt.MatchesPartial(&partial)) << "format type given, format bytes differ";
  // A given format type brings the format block into the comparison. The partial type had no bytes
  // against two, and now has the same two.
  partial.SetFormat(kFormat, 2);
  EXPECT_TRUE(mt.MatchesPartial(&partial));
}

TEST(MediaType, HelpersCopyFreeAndCountTheUnknown) {
  CountedUnknown unknown;
  CMediaType source = TypeWithFormat(kFormat, sizeof kFormat);
  // The pointer is stored without AddRef, so source only borrows it and the count stays at 1. Each
  // real copy below adds one reference.
  source.pUnk = &unknown;

  AM_MEDIA_TYPE* pCreated = CreateMediaType(&source);
  ASSERT_NE(pCreated, nullptr);
  EXPECT_EQ(unknown.m_cRef, 2u);
  EXPECT_NE(pCreated->pbFormat, source.pbFormat);
  // The temporary takes the count to 3 while it lives and back to 2 when it is destroyed at the
  // end of the statement.
  EXPECT_TRUE(CMediaType(*pCreated) == source);
  EXPECT_EQ(unknown.m_cRef, 2u) << "a temporary copy left a reference";
  DeleteMediaType(pCreated);
  EXPECT_EQ(unknown.m_cRef, 1u);

  // The struct is deliberately plain and uninitialised: CopyMediaType overwrites it whole and must
  // not try to free what was there.
  AM_MEDIA_TYPE target;
  ASSERT_EQ(CopyMediaType(&target, &source), S_OK);
  EXPECT_EQ(unknown.m_cRef, 2u);
  // This releases the block and the unknown and clears those fields, but leaves the struct itself,
  // which is on the stack. DeleteMediaType above also frees the struct.
  FreeMediaType(target);
  EXPECT_EQ(target.pbFormat, nullptr);
  EXPECT_EQ(target.cbFormat, 0u);
  EXPECT_EQ(target.pUnk, nullptr);
  EXPECT_EQ(unknown.m_cRef, 1u);

  // The destructor of source would otherwise release a reference that it never took.
  source.pUnk = nullptr;
  DeleteMediaType(nullptr);
  EXPECT_EQ(CreateMediaType(nullptr), nullptr);
}

// A format built byte by byte, with room after the 18-byte header.
std::vector<BYTE> WaveFormat(WORD tag, WORD cbSize, WORD blockAlign, size_t room) {
  // The room and cbSize are independent, so a header can announce more or fewer bytes than follow
  // it. The filler 0xEE marks bytes that nobody has set.
  std::vector<BYTE> bytes(sizeof(WAVEFORMATEX) + room, 0xEE);
  WAVEFORMATEX wfx;
  wfx.wFormatTag = tag;
  wfx.nChannels = 2;
  wfx.nSamplesPerSec = 44100;
  wfx.nAvgBytesPerSec = 44100 * blockAlign;
  wfx.nBlockAlign = blockAlign;
  wfx.wBitsPerSample = 16;
  wfx.cbSize = cbSize;
  // Copying the header in avoids writing through a cast pointer into the byte array.
  std::memcpy(bytes.data(), &wfx, sizeof wfx);
  return bytes;
}

TEST(MediaType, TheWaveAudioTypeFollowsTheFormatTag) {
  // An extensible format carries its subtype as a full GUID, so this value and not one derived
  // from the tag must come out.
  GUID extensibleSubFormat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  struct Case {
    const char* what;
    WORD tag;
    WORD cbSize;
    ULONG expectedFormatSize;
  };
  // The expected size is 18 plus cbSize, as in 18 + 2 = 20 and 18 + 22 = 40. PCM is the exception:
  // its announced extra bytes are ignored and the size stays 18.
  const Case cases[] = {
      {"PCM with extra bytes announced", WAVE_FORMAT_PCM, 22, 18},
      {"PCM", WAVE_FORMAT_PCM, 0, 18},
      {"IMA ADPCM", 0x0011, 2, 20},
      {"MPEG", WAVE_FORMAT_MPEG, 22, 40},
      {"extensible", WAVE_FORMAT_EXTENSIBLE, 22, 40},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> bytes = WaveFormat(c.tag, c.cbSize, 4, 22);
    // Each extra byte gets its own index as value, 18 to 39, so that a copy from the wrong offset
    // is noticed.
    for (size_t i = sizeof(WAVEFORMATEX); i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i);
    // The sub-format starts at offset 24: the 18-byte header, 2 bytes of sample information and 4
    // of channel mask come before it. Its 16 bytes end at 40, the full size of the buffer.
    if (c.tag == WAVE_FORMAT_EXTENSIBLE) std::memcpy(bytes.data() + 24, &extensibleSubFormat, sizeof(GUID));

    CMediaType mt;
    ASSERT_EQ(CreateAudioMediaType(reinterpret_cast<const WAVEFORMATEX*>(bytes.data()), &mt, TRUE), S_OK) << c.what;
    EXPECT_EQ(mt.majortype, MEDIATYPE_Audio) << c.what;
    GUID expectedSubtype = MEDIASUBTYPE_PCM;
    // A plain tag becomes the first field of the subtype while the rest equals that of PCM, so tag
    // 0x0011 gives a GUID that starts with 0x00000011.
    expectedSubtype.Data1 = c.tag;
    if (c.tag == WAVE_FORMAT_EXTENSIBLE) expectedSubtype = extensibleSubFormat;
    EXPECT_EQ(mt.subtype, expectedSubtype) << c.what;
    EXPECT_EQ(mt.formattype, FORMAT_WaveFormatEx) << c.what;
    EXPECT_EQ(mt.bFixedSizeSamples, TRUE);
    EXPECT_EQ(mt.bTemporalCompression, FALSE);
    EXPECT_EQ(mt.lSampleSize, 4u) << "the block alignment";
    EXPECT_EQ(mt.pUnk, nullptr);
    ASSERT_EQ(mt.cbFormat, c.expectedFormatSize) << c.what;

    // The first 16 bytes are the caller's; cbSize is 0 for PCM; the rest is copied.
    EXPECT_EQ(std::memcmp(mt.pbFormat, bytes.data(), 16), 0) << c.what;
    WORD cbSize = 0;
    std::memcpy(&cbSize, mt.pbFormat + 16, sizeof cbSize);
    EXPECT_EQ(cbSize, c.tag == WAVE_FORMAT_PCM ? 0 : c.cbSize) << c.what;
    // An 18-byte format has nothing after its header to compare.
    if (c.expectedFormatSize > 18) {
      EXPECT_EQ(std::memcmp(mt.pbFormat + 18, bytes.data() + 18, c.expectedFormatSize - 18), 0) << c.what;
    }
  }
}

TEST(MediaType, WaveAudioTypeWithoutFormatAndARefusedShortExtensibleFormat) {
  std::vector<BYTE> bytes = WaveFormat(WAVE_FORMAT_PCM, 0, 2, 0);
  CMediaType mt;
  // With FALSE as the last argument the type is filled in as usual, but no format block is
  // attached.
  ASSERT_EQ(CreateAudioMediaType(reinterpret_cast<const WAVEFORMATEX*>(bytes.data()), &mt, FALSE), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_PCM);
  EXPECT_EQ(mt.cbFormat, 0u);
  EXPECT_EQ(mt.pbFormat, nullptr);

  // An extensible format that does not announce its sub-format has none to read.
  std::vector<BYTE> shortExtensible = WaveFormat(WAVE_FORMAT_EXTENSIBLE, 6, 4, 6);
  CMediaType refused;
  // The buffer holds 18 + 6 = 24 bytes and the sub-format would start at offset 24, so reading it
  // would run past the end. The refusal must come before that and leave no block behind.
  EXPECT_EQ(CreateAudioMediaType(reinterpret_cast<const WAVEFORMATEX*>(shortExtensible.data()), &refused, TRUE),
            E_INVALIDARG);
  EXPECT_EQ(refused.pbFormat, nullptr);
}

}  // namespace
