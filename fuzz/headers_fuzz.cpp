// The byte-level readers of system stream headers and elementary stream headers, and the
// media types built from what they read. Each reader gets the input in a buffer of exactly
// its length (so that AddressSanitizer sees any read past it) and at every short length up
// to 16 bytes below it; what a reader reports must stay inside the bytes it was given.
#include <baseclasses/streams.h>

#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "parser/AccessUnitGate.h"
#include "parser/CodecDelivery.h"
#include "parser/CodecMediaTypes.h"
#include "parser/DvdAudio.h"
#include "parser/FrameSync.h"
#include "parser/MediaTypes.h"
#include "parser/ProgramStreamMap.h"
#include "parser/SystemStream.h"

namespace {

volatile unsigned g_Sink = 0;

void TouchFormat(const CMediaType& mt) {
  FUZZ_CHECK(mt.FormatLength() == 0 || mt.Format() != nullptr);
  unsigned sum = 0;
  for (ULONG i = 0; i < mt.FormatLength(); ++i) sum += mt.Format()[i];
  g_Sink += sum;
}

void CheckPesHeader(ULONG result, const CPesInfo& info, ULONG cb, ULONG cbTrailer) {
  if (result == HEADER_INCOMPLETE || result == HEADER_MALFORMED) return;
  FUZZ_CHECK(result == info.cbPacket);
  FUZZ_CHECK(info.cbHeader >= 6 && info.cbHeader <= info.cbPacket);
  FUZZ_CHECK(info.cbPacket + cbTrailer <= cb);
  if (info.bHasPts) FUZZ_CHECK(info.llPts == -1 || (info.llPts >= 0 && info.llPts < (LONGLONG(1) << 33)));
}

void CheckVideoParameters(const CVideoParameters& params) {
  FUZZ_CHECK(params.lWidth > 0 && params.lWidth <= 16384 && params.lHeight > 0 && params.lHeight <= 16384);
  FUZZ_CHECK(params.dwSarX > 0 && params.dwSarY > 0 && params.llFrameTime >= 0);
}

// The H.264, HEVC and AAC readers, and the gate over the bytes as a payload of NAL units.
void ReadCodecHeaders(const BYTE* p, ULONG cb) {
  CVideoParameters params;
  if (ParseH264Sps(p, cb, &params)) CheckVideoParameters(params);
  if (ParseHevcSps(p, cb, &params)) CheckVideoParameters(params);
  LONGLONG llFrameTime = -1;
  if (ParseHevcVps(p, cb, &llFrameTime)) FUZZ_CHECK(llFrameTime >= 0);

  CAdtsHeader adts;
  if (ParseAdtsHeader(p, cb, &adts)) {
    FUZZ_CHECK(adts.cbHeader <= adts.cbFrame && adts.nChannels >= 1 && adts.nChannels <= 8);
    CMediaType mt;
    if (BuildAdtsAacMediaType(&mt, adts) == S_OK) TouchFormat(mt);
    if (BuildRawAacMediaType(&mt, adts) == S_OK) TouchFormat(mt);
  }
  ULONG k = 0;
  if (FindAdtsFrame(p, cb, &k, &adts)) FUZZ_CHECK(k + ADTS_HEADER_BYTES <= cb);

  CStreamTypeMap map = {};
  g_Sink += ParseProgramStreamMap(p, cb, &map);

  for (ParameterSetCodec codec : {CODEC_H264, CODEC_HEVC}) {
    CAccessUnitGate gate(codec);
    // Twice: the second pass compares with the sets the first kept.
    for (int pass = 0; pass < 2; ++pass) {
      const CAccessUnitGate::CVerdict verdict = gate.Examine(p, cb, FALSE);
      FUZZ_CHECK(verdict.bDeliver || (!verdict.bSyncPoint && !verdict.bNewType));
    }
    CMediaType mt;
    if (gate.BuildMediaType(&mt) == S_OK) TouchFormat(mt);
  }
  for (BYTE bType : {STREAM_TYPE_H264, STREAM_TYPE_HEVC, STREAM_TYPE_ADTS_AAC}) {
    LPCWSTR pszName = nullptr;
    CMediaType first;
    CMediaType second;
    if (BuildCodecMediaTypes(bType, p, cb, &pszName, &first, &second) == S_OK) {
      TouchFormat(first);
      TouchFormat(second);
    }
  }
}

void ReadAll(const BYTE* p, ULONG cb) {
  ReadCodecHeaders(p, cb);

  LONGLONG llPts = 0;
  if (ParsePts(p, cb, &llPts)) FUZZ_CHECK(llPts >= 0 && llPts < (LONGLONG(1) << 33));

  CPesInfo info;
  CheckPesHeader(ParseMpeg1PesHeader(p, cb, &info), info, cb, 0);
  // An MPEG-2 packet counts as complete only with the four bytes that follow it.
  CheckPesHeader(ParseMpeg2PesHeader(p, cb, &info), info, cb, 4);

  const ULONG cbPack = GetPackHeaderLength(p, cb);
  FUZZ_CHECK(cbPack == 0 || (cbPack >= 14 && cbPack <= 21 && cbPack <= cb));
  const ULONG cbSystem = CheckSystemHeader(p, cb);
  FUZZ_CHECK(cbSystem == HEADER_INCOMPLETE || cbSystem == HEADER_MALFORMED || (cbSystem >= 12 && cbSystem <= cb));

  const ULONG cbSequence = GetSequenceHeaderLength(p, cb);
  FUZZ_CHECK(cbSequence == 0 || cbSequence == 12 || cbSequence == 76 || cbSequence == 140);
  CSequenceInfo sequence;
  if (ParseSequenceHeader(p, cb, &sequence)) {
    FUZZ_CHECK(sequence.cbHeader <= cb && sequence.cbHeader <= sizeof sequence.abHeader);
    FUZZ_CHECK(std::memcmp(sequence.abHeader, p, sequence.cbHeader) == 0);
    CMediaType mt;
    if (BuildVideoMediaType(&mt, &sequence) == S_OK) TouchFormat(mt);
  }
  {
    CMediaType mt;
    if (BuildMpeg2VideoMediaType(&mt, p, cb) == S_OK) TouchFormat(mt);
  }

  g_Sink += CheckAudioHeader(p, cb);
  const DWORD dwRate = GetAudioSampleRate(p, cb);
  FUZZ_CHECK(dwRate == 0 || dwRate == 44100 || dwRate == 48000 || dwRate == 32000);
  MPEG1WAVEFORMAT audio;
  std::memset(&audio, 0, sizeof audio);
  if (ParseAudioHeader(p, cb, &audio)) {
    CMediaType mt;
    if (BuildMpegAudioMediaType(&mt, &audio) == S_OK) TouchFormat(mt);
  }

  CAc3WaveFormat ac3;
  std::memset(&ac3, 0, sizeof ac3);
  if (ParseAc3Header(p, cb, &ac3)) {
    CMediaType mt;
    if (BuildAc3MediaType(&mt, &ac3) == S_OK) TouchFormat(mt);
  }

  WAVEFORMATEX wave;
  if (ParseLpcmHeader(p, cb, &wave)) {
    FUZZ_CHECK(wave.nChannels >= 1 && wave.nChannels <= 8 && wave.nBlockAlign > 0);
    CMediaType mt;
    if (BuildLpcmMediaType(&mt, &wave) == S_OK) TouchFormat(mt);
  }
  if (ParseDtsHeader(p, cb, &wave)) {
    FUZZ_CHECK(wave.nSamplesPerSec > 0 && wave.nChannels > 0 && wave.nBlockAlign == GetDtsFrameLength(p, cb));
    CMediaType mt;
    if (BuildDtsMediaType(&mt, &wave) == S_OK) TouchFormat(mt);
  }
  // A frame check reads the next header only where the bytes hold it.
  g_Sink += CheckMpegAudioFrame(p, cb) + CheckAc3Frame(p, cb) + CheckDtsFrame(p, cb);
  g_Sink += GetMpegAudioFrameLength(p, cb) + GetAc3FrameLength(p, cb);

  // The start code search walks the whole buffer; what it lands on must lie inside it.
  const BYTE* q = p;
  ULONG n = cb;
  while (FindStartCode(&q, &n)) {
    FUZZ_CHECK(q >= p && q + n == p + cb && n >= 4);
    // With only four bytes left the search stops there, start code or not.
    if (n > 4) FUZZ_CHECK(q[0] == 0 && q[1] == 0 && q[2] == 1);
    ++q;
    --n;
  }
  FUZZ_CHECK(q >= p && q <= p + cb);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SendLogsNowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Header readers look at a few hundred bytes at most; longer inputs only slow the search.
  if (size > 4096) return 0;
  for (size_t cut = 0; cut <= 16 && cut <= size; ++cut) {
    const size_t cb = size - cut;
    std::vector<BYTE> exact(data, data + cb);
    // An empty vector has no storage: hand the readers a pointer all the same.
    BYTE empty = 0;
    ReadAll(cb ? exact.data() : &empty, static_cast<ULONG>(cb));
  }
  return 0;
}
