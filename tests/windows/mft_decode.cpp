// Decodes a pin's samples, as the filter delivered them, with the system's Media Foundation
// decoder: the H.264 decoder for an H.264 pin, the AAC decoder for an AAC pin (ADTS or raw).
//
//   mft_decode TYPE PAYLOAD INDEX OUT [PASSES]
//
// TYPE is the pin's connected media type as udp_player writes it (majortype, subtype,
// formattype, then the format block); PAYLOAD the samples' bytes one after another; INDEX one
// line per sample: "bytes start stop flags" (flags: 1 stamped, 2 sync point, 4 discontinuity).
// The media type the decoder gets is made from the pin's type, and every sample goes in as
// one input sample with its stamps and flags.
//
// OUT receives, for video, the luma plane of every decoded picture, its visible area row by
// row; for audio, the decoded samples, 32-bit float interleaved. OUT.times has one line per
// output: its time, or "-" when it has none. On stdout: what the decoder was given and gave,
// and every failure with its HRESULT. Exits 0 when the decoder took every sample and gave
// something.
//
// With PASSES the samples go in that many times over, the first of each pass after the first
// marked as a discontinuity. Wine's H.264 decoder holds pictures back in its decoding threads
// (one per processor of the machine) besides those the stream reorders, and its drain command
// does nothing: what it holds at the end comes out only when more pictures go in. A second
// pass pushes the first one's last pictures out.
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <objbase.h>
#include <windows.h>
#include <wmcodecdsp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The GUIDs of the pin's type that this program knows, by their first four bytes (the
// media-type GUIDs share their last twelve).
const uint32_t kMajorVideo = 0x73646976;   // 'vids'
const uint32_t kMajorAudio = 0x73647561;   // 'auds'
const uint32_t kSubtypeH264 = 0x34363248;  // 'H264'
const uint32_t kSubtypeAdtsAac = 0x1600;
const uint32_t kSubtypeRawAac = 0x00FF;
const uint32_t kFormatMpeg2Video = 0xE06D80E3;
const uint32_t kFormatWaveFormatEx = 0x05589F81;

int Fail(const char* pszWhat, HRESULT hr) {
  std::printf("failed: %s (0x%08lX)\n", pszWhat, static_cast<unsigned long>(hr));
  std::fflush(stdout);
  return 1;
}

// Fail for a caller that answers false.
bool Refused(const char* pszWhat, HRESULT hr) {
  Fail(pszWhat, hr);
  return false;
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

std::vector<uint8_t> ReadFile(const char* pszPath) {
  std::vector<uint8_t> bytes;
  FILE* pFile = std::fopen(pszPath, "rb");
  if (!pFile) return bytes;
  uint8_t buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pFile)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(pFile);
  return bytes;
}

struct Sample {
  size_t cb = 0;
  long long llStart = 0, llStop = 0;
  unsigned flags = 0;
};

std::vector<Sample> ReadIndex(const char* pszPath) {
  std::vector<Sample> samples;
  FILE* pFile = std::fopen(pszPath, "r");
  if (!pFile) return samples;
  Sample s;
  unsigned long cb = 0;
  while (std::fscanf(pFile, "%lu %lld %lld %u", &cb, &s.llStart, &s.llStop, &s.flags) == 4) {
    s.cb = cb;
    samples.push_back(s);
  }
  std::fclose(pFile);
  return samples;
}

// The decoder's type for the pin's type, or null with a report.
IMFMediaType* InputType(const std::vector<uint8_t>& type, bool* pbVideo, UINT32* pnWidth, UINT32* pnHeight) {
  if (type.size() < 48) {
    std::printf("the type file is too short\n");
    return nullptr;
  }
  const uint32_t major = Le32(type, 0), subtype = Le32(type, 16), format = Le32(type, 32);
  IMFMediaType* pType = nullptr;
  if (FAILED(MFCreateMediaType(&pType))) return nullptr;
  if (major == kMajorVideo && subtype == kSubtypeH264 && format == kFormatMpeg2Video && type.size() >= 48 + 132) {
    // MPEG2VIDEOINFO: the bitmap header at 72 (width 76, height 80), the parameter sets'
    // length at 116 and the parameter sets at 132.
    *pbVideo = true;
    *pnWidth = Le32(type, 48 + 76);
    *pnHeight = Le32(type, 48 + 80);
    const uint32_t cbSequence = Le32(type, 48 + 116);
    pType->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    pType->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    MFSetAttributeSize(pType, MF_MT_FRAME_SIZE, *pnWidth, *pnHeight);
    if (cbSequence > 0 && type.size() >= 48 + 132 + cbSequence)
      pType->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, type.data() + 48 + 132, cbSequence);
    std::printf("input: H.264 %ux%u, %u bytes of parameter sets\n", unsigned(*pnWidth), unsigned(*pnHeight),
                unsigned(cbSequence));
    return pType;
  }
  const bool bAdts = subtype == kSubtypeAdtsAac;
  if (major == kMajorAudio && (bAdts || subtype == kSubtypeRawAac) && format == kFormatWaveFormatEx &&
      type.size() >= 48 + 18 && type.size() >= 48 + 18 + size_t(Le16(type, 64))) {
    *pbVideo = false;
    const UINT32 nChannels = Le16(type, 50), nRate = Le32(type, 52);
    pType->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    pType->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    pType->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, nChannels);
    pType->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, nRate);
    // The payload type (0 raw frames, 1 ADTS), here and in the decoder's user data: what
    // follows WAVEFORMATEX in HEAACWAVEINFO (payload type, profile and level unknown), then
    // the AudioSpecificConfig, which raw frames need and the pin's format block carries after
    // its WAVEFORMATEX.
    const UINT32 nPayloadType = bAdts ? 1 : 0;
    pType->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, nPayloadType);
    std::vector<BYTE> userData = {BYTE(nPayloadType), 0, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const size_t cbConfig = bAdts ? 0 : Le16(type, 64);
    userData.insert(userData.end(), type.begin() + 48 + 18, type.begin() + 48 + 18 + cbConfig);
    pType->SetBlob(MF_MT_USER_DATA, userData.data(), UINT32(userData.size()));
    std::printf("input: AAC %s, %u channel(s), %u Hz, %u bytes of AudioSpecificConfig\n", bAdts ? "in ADTS" : "raw",
                unsigned(nChannels), unsigned(nRate), unsigned(cbConfig));
    return pType;
  }
  std::printf("a type this program does not decode: major %08X subtype %08X format %08X\n", unsigned(major),
              unsigned(subtype), unsigned(format));
  pType->Release();
  return nullptr;
}

bool IsPlanarWithLumaFirst(REFGUID subtype) {
  return IsEqualGUID(subtype, MFVideoFormat_NV12) || IsEqualGUID(subtype, MFVideoFormat_I420) ||
         IsEqualGUID(subtype, MFVideoFormat_IYUV) || IsEqualGUID(subtype, MFVideoFormat_YV12);
}

// Sets the decoder's first offered output type that this program can read: a planar type
// with the luma plane first for video, 32-bit float PCM for audio (the decoder's own samples,
// with no conversion to integers that might round or dither). The subtype chosen, or
// GUID_NULL.
GUID ChooseOutputType(IMFTransform* pDecoder, bool bVideo) {
  for (DWORD i = 0;; ++i) {
    IMFMediaType* pType = nullptr;
    HRESULT hr = pDecoder->GetOutputAvailableType(0, i, &pType);
    if (FAILED(hr)) {
      Fail("no output type this program reads", hr);
      return GUID_NULL;
    }
    GUID subtype = GUID_NULL;
    pType->GetGUID(MF_MT_SUBTYPE, &subtype);
    UINT32 nBits = 0;
    pType->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &nBits);
    const bool bFits =
        bVideo ? IsPlanarWithLumaFirst(subtype) : IsEqualGUID(subtype, MFAudioFormat_Float) && nBits == 32;
    if (bFits) {
      hr = pDecoder->SetOutputType(0, pType, 0);
      pType->Release();
      if (FAILED(hr)) {
        Fail("SetOutputType", hr);
        return GUID_NULL;
      }
      return subtype;
    }
    pType->Release();
  }
}

class CDecoderRun {
 public:
  CDecoderRun(IMFTransform* pDecoder, bool bVideo, UINT32 nWidth, UINT32 nHeight, FILE* pOut, FILE* pTimes)
      : m_pDecoder(pDecoder),
        m_bVideo(bVideo),
        m_nVisibleWidth(nWidth),
        m_nVisibleHeight(nHeight),
        m_pOut(pOut),
        m_pTimes(pTimes) {}

  // Takes every output the decoder has; false on a failure.
  bool Drain() {
    for (;;) {
      MFT_OUTPUT_STREAM_INFO info = {};
      HRESULT hr = m_pDecoder->GetOutputStreamInfo(0, &info);
      if (FAILED(hr)) return Refused("GetOutputStreamInfo", hr);
      MFT_OUTPUT_DATA_BUFFER output = {};
      IMFSample* pOwn = nullptr;
      if (!(info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES))) {
        IMFMediaBuffer* pBuffer = nullptr;
        if (FAILED(MFCreateSample(&pOwn)) || FAILED(MFCreateMemoryBuffer(info.cbSize, &pBuffer)))
          return Refused("an output sample", E_OUTOFMEMORY);
        pOwn->AddBuffer(pBuffer);
        pBuffer->Release();
        output.pSample = pOwn;
      }
      DWORD dwStatus = 0;
      hr = m_pDecoder->ProcessOutput(0, 1, &output, &dwStatus);
      if (output.pEvents) output.pEvents->Release();
      if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
        if (pOwn) pOwn->Release();
        return true;
      }
      if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
        if (pOwn) pOwn->Release();
        ++m_nStreamChanges;
        if (IsEqualGUID(ChooseOutputType(m_pDecoder, m_bVideo), GUID_NULL)) return false;
        continue;
      }
      if (FAILED(hr)) {
        if (pOwn) pOwn->Release();
        return Refused("ProcessOutput", hr);
      }
      const bool bWritten = Write(output.pSample);
      if (output.pSample) output.pSample->Release();
      if (!bWritten) return false;
    }
  }

  void Report() const {
    if (m_bVideo)
      std::printf("decoded: %lu pictures of %ux%u (stride %ld), %lu stream change(s)\n",
                  static_cast<unsigned long>(m_nOutputs), unsigned(m_nWidth), unsigned(m_nHeight), long(m_lStride),
                  static_cast<unsigned long>(m_nStreamChanges));
    else
      std::printf("decoded: %lu outputs, %u channel(s), %u Hz, %llu bytes of PCM\n",
                  static_cast<unsigned long>(m_nOutputs), unsigned(m_nChannels), unsigned(m_nRate),
                  static_cast<unsigned long long>(m_cbPcm));
  }
  unsigned long Outputs() const { return m_nOutputs; }

 private:
  bool Write(IMFSample* pSample) {
    if (!pSample) return true;
    IMFMediaType* pType = nullptr;
    HRESULT hr = m_pDecoder->GetOutputCurrentType(0, &pType);
    if (FAILED(hr)) return Refused("GetOutputCurrentType", hr);
    IMFMediaBuffer* pBuffer = nullptr;
    hr = pSample->ConvertToContiguousBuffer(&pBuffer);
    if (FAILED(hr)) {
      pType->Release();
      return Refused("ConvertToContiguousBuffer", hr);
    }
    BYTE* pData = nullptr;
    DWORD cb = 0;
    pBuffer->Lock(&pData, nullptr, &cb);
    bool bOk = true;
    if (m_bVideo) {
      MFGetAttributeSize(pType, MF_MT_FRAME_SIZE, &m_nWidth, &m_nHeight);
      UINT32 nStride = m_nWidth;
      pType->GetUINT32(MF_MT_DEFAULT_STRIDE, &nStride);
      m_lStride = LONG(nStride);
      const UINT32 nWidth = m_nVisibleWidth < m_nWidth ? m_nVisibleWidth : m_nWidth;
      const UINT32 nHeight = m_nVisibleHeight < m_nHeight ? m_nVisibleHeight : m_nHeight;
      if (m_lStride < LONG(nWidth) || DWORD(m_lStride) * nHeight > cb) {
        std::printf("a picture of %lu bytes is no %ux%u plane of stride %ld\n", static_cast<unsigned long>(cb),
                    unsigned(nWidth), unsigned(nHeight), long(m_lStride));
        bOk = false;
      } else {
        for (UINT32 y = 0; y < nHeight; ++y) std::fwrite(pData + size_t(y) * DWORD(m_lStride), 1, nWidth, m_pOut);
      }
    } else {
      pType->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &m_nChannels);
      pType->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &m_nRate);
      std::fwrite(pData, 1, cb, m_pOut);
      m_cbPcm += cb;
    }
    pBuffer->Unlock();
    pBuffer->Release();
    pType->Release();
    LONGLONG llTime = 0;
    if (SUCCEEDED(pSample->GetSampleTime(&llTime)))
      std::fprintf(m_pTimes, "%lld\n", static_cast<long long>(llTime));
    else
      std::fprintf(m_pTimes, "-\n");
    ++m_nOutputs;
    return bOk;
  }

  IMFTransform* m_pDecoder;
  bool m_bVideo;
  UINT32 m_nVisibleWidth, m_nVisibleHeight;
  FILE* m_pOut;
  FILE* m_pTimes;
  unsigned long m_nOutputs = 0, m_nStreamChanges = 0;
  UINT32 m_nWidth = 0, m_nHeight = 0, m_nChannels = 0, m_nRate = 0;
  LONG m_lStride = 0;
  unsigned long long m_cbPcm = 0;
};

// Gives the decoder one sample: its bytes, stamps and flags.
HRESULT ProcessSample(IMFTransform* pDecoder, CDecoderRun* pRun, const Sample& s, const uint8_t* pBytes,
                      bool bDiscontinuity) {
  IMFSample* pSample = nullptr;
  IMFMediaBuffer* pBuffer = nullptr;
  if (FAILED(MFCreateSample(&pSample))) return E_OUTOFMEMORY;
  if (FAILED(MFCreateMemoryBuffer(DWORD(s.cb), &pBuffer))) {
    pSample->Release();
    return E_OUTOFMEMORY;
  }
  BYTE* pData = nullptr;
  pBuffer->Lock(&pData, nullptr, nullptr);
  std::memcpy(pData, pBytes, s.cb);
  pBuffer->Unlock();
  pBuffer->SetCurrentLength(DWORD(s.cb));
  pSample->AddBuffer(pBuffer);
  pBuffer->Release();
  if (s.flags & 1) {
    pSample->SetSampleTime(s.llStart);
    pSample->SetSampleDuration(s.llStop - s.llStart);
  }
  if (s.flags & 2) pSample->SetUINT32(MFSampleExtension_CleanPoint, 1);
  if (bDiscontinuity || (s.flags & 4)) pSample->SetUINT32(MFSampleExtension_Discontinuity, 1);
  HRESULT hr = S_OK;
  for (;;) {
    hr = pDecoder->ProcessInput(0, pSample, 0);
    if (hr != MF_E_NOTACCEPTING) break;
    // The decoder holds output: take it, then give the sample again.
    if (!pRun->Drain()) break;
  }
  pSample->Release();
  return hr;
}

int Decode(const char* pszType, const char* pszPayload, const char* pszIndex, const char* pszOut, int nPasses) {
  const std::vector<uint8_t> type = ReadFile(pszType);
  const std::vector<uint8_t> payload = ReadFile(pszPayload);
  const std::vector<Sample> samples = ReadIndex(pszIndex);
  size_t cbIndexed = 0;
  for (const Sample& s : samples) cbIndexed += s.cb;
  std::printf("%u samples, %u bytes\n", unsigned(samples.size()), unsigned(payload.size()));
  if (samples.empty() || cbIndexed != payload.size()) return Fail("the index does not cover the payload", E_FAIL);

  bool bVideo = false;
  UINT32 nWidth = 0, nHeight = 0;
  IMFMediaType* pInput = InputType(type, &bVideo, &nWidth, &nHeight);
  if (!pInput) return 1;

  IMFTransform* pDecoder = nullptr;
  HRESULT hr = CoCreateInstance(bVideo ? CLSID_CMSH264DecoderMFT : CLSID_CMSAACDecMFT, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IMFTransform, reinterpret_cast<void**>(&pDecoder));
  if (FAILED(hr)) return Fail(bVideo ? "creating the H.264 decoder" : "creating the AAC decoder", hr);
  hr = pDecoder->SetInputType(0, pInput, 0);
  pInput->Release();
  if (FAILED(hr)) return Fail("SetInputType", hr);
  const GUID output = ChooseOutputType(pDecoder, bVideo);
  if (IsEqualGUID(output, GUID_NULL)) return 1;
  WCHAR szOutput[40] = {};
  StringFromGUID2(output, szOutput, 40);
  std::printf("output: %ls\n", szOutput);
  pDecoder->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  pDecoder->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);

  FILE* pOut = std::fopen(pszOut, "wb");
  FILE* pTimes = std::fopen((std::string(pszOut) + ".times").c_str(), "w");
  if (!pOut || !pTimes) return Fail("opening the output", E_FAIL);
  CDecoderRun run(pDecoder, bVideo, nWidth, nHeight, pOut, pTimes);
  bool bOk = true;
  for (int nPass = 0; bOk && nPass < nPasses; ++nPass) {
    size_t offset = 0;
    for (size_t i = 0; bOk && i < samples.size(); ++i) {
      // A pass after the first goes back in time: a discontinuity.
      hr = ProcessSample(pDecoder, &run, samples[i], payload.data() + offset, nPass > 0 && i == 0);
      offset += samples[i].cb;
      if (FAILED(hr)) {
        std::printf("pass %d sample %u of %u bytes: ", nPass + 1, unsigned(i), unsigned(samples[i].cb));
        bOk = Refused("ProcessInput", hr);
      }
      if (bOk) bOk = run.Drain();
    }
    if (bOk) std::printf("pass %d: %lu outputs after its last sample\n", nPass + 1, run.Outputs());
  }
  if (bOk) {
    hr = pDecoder->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
    if (FAILED(hr)) bOk = Refused("the drain command", hr);
    if (bOk) bOk = run.Drain();
  }
  pDecoder->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
  pDecoder->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
  std::fclose(pOut);
  std::fclose(pTimes);
  run.Report();
  pDecoder->Release();
  return bOk && run.Outputs() > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::printf("usage: mft_decode TYPE PAYLOAD INDEX OUT [PASSES]\n");
    return 2;
  }
  const int nPasses = argc == 6 ? std::atoi(argv[5]) : 1;
  if (nPasses < 1) return Fail("PASSES", E_INVALIDARG);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return Fail("CoInitializeEx", E_FAIL);
  HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
  if (FAILED(hr)) return Fail("MFStartup", hr);
  const int nResult = Decode(argv[1], argv[2], argv[3], argv[4], nPasses);
  MFShutdown();
  CoUninitialize();
  std::fflush(stdout);
  return nResult;
}
