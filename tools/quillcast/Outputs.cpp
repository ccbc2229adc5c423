#include "Outputs.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <filesystem>

namespace {

// Pending rows are written out when this much has collected or this long has passed, so
// that what is on disk trails the stream by little.
const size_t kRowsBatchBytes = 32768;
const auto kRowsInterval = std::chrono::milliseconds(200);

// Put together from single bytes, so neither the alignment of p nor the machine's byte order
// matters: 40 1F 00 00 gives 8000. The caller has checked that the bytes exist.
uint32_t ReadLittle32(const BYTE* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t ReadLittle16(const BYTE* p) { return uint16_t(p[0] | (p[1] << 8)); }
int64_t ReadLittle64(const BYTE* p) {
  return int64_t(uint64_t(ReadLittle32(p)) | (uint64_t(ReadLittle32(p + 4)) << 32));
}

void AppendDecimal(std::string& out, int64_t v) {
  char szDigits[24];
  char* p = szDigits + sizeof szDigits;
  // Through the unsigned value, so that the most negative number has its digits too.
  uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  do {
    *--p = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  out.append(p, size_t(szDigits + sizeof szDigits - p));
}

// Lowest byte first, as RIFF fields need it: 16 is appended as 10 00 00 00.
void WriteLittle32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out += char((v >> (8 * i)) & 0xFF);
}

// Text beyond 511 characters is cut off; vsnprintf still terminates it.
std::string Format(const char* pszFormat, ...) {
  char szText[512];
  va_list args;
  va_start(args, pszFormat);
  std::vsnprintf(szText, sizeof(szText), pszFormat, args);
  va_end(args);
  return szText;
}

// Offsets in the format blocks: VIDEOINFOHEADER (AvgTimePerFrame, bmiHeader.biWidth and
// biHeight) and WAVEFORMATEX with the MPEG1WAVEFORMAT fields that follow it.
const size_t kVideoTimePerFrame = 40, kVideoWidth = 52, kVideoHeight = 56, kVideoInfoSize = 88;
// cbFormat is compared with the sizes before a field is read: 18 bytes cover the plain wave
// fields, 24 reach to the end of the 32-bit bitrate at offset 20.
const size_t kWaveTag = 0, kWaveChannels = 2, kWaveRate = 4, kWaveAverageBytes = 8, kWaveBits = 14, kWaveSize = 18,
             kMpegLayer = 18, kMpegBitrate = 20, kMpegWaveSize = 24;

// Gives the codec name alone when the format block is absent, too short or of another format type.
std::string DescribeVideo(const char* pszCodec, const AM_MEDIA_TYPE& mt) {
  std::string text = pszCodec;
  if (mt.formattype == FORMAT_MPEGVideo && mt.pbFormat != nullptr && mt.cbFormat >= kVideoInfoSize) {
    const BYTE* p = mt.pbFormat;
    text += Format(" %dx%d", int32_t(ReadLittle32(p + kVideoWidth)), int32_t(ReadLittle32(p + kVideoHeight)));
    int64_t timePerFrame = ReadLittle64(p + kVideoTimePerFrame);
    // The frame time counts 100 ns units, so 400000 gives 1e7 / 400000 = 25 fps, and 333667 is
    // rounded to 30 by the three significant digits. The test keeps zero out of the division.
    if (timePerFrame > 0) text += Format(" %.3g fps", 1e7 / double(timePerFrame));
  }
  return text;
}

// DVD LPCM says PCM in its format but its samples are big-endian: no WAV file for it.
bool IsPcm(const AM_MEDIA_TYPE& mt) {
  return mt.majortype == MEDIATYPE_Audio && mt.subtype != MEDIASUBTYPE_DVD_LPCM_AUDIO &&
         mt.formattype == FORMAT_WaveFormatEx && mt.pbFormat != nullptr && mt.cbFormat >= kWaveSize &&
         ReadLittle16(mt.pbFormat + kWaveTag) == WAVE_FORMAT_PCM;
}

// Reads the payload back through its path, so everything must have left the stdio buffer of the
// writing side; Finish closes that file beforehand.
bool WriteWav(const std::string& payloadPath, const std::string& wavPath, const BYTE* pFormat) {
  FILE* pIn = std::fopen(payloadPath.c_str(), "rb");
  if (pIn == nullptr) return false;
  std::string data;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pIn)) > 0) data.append(buffer, n);
  std::fclose(pIn);
  std::string header = "RIFF";
  // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the fmt chunk and 8 for the
  // head of the data chunk, 36 in all, plus the payload. 1000 bytes of PCM give 1036 here and 1000
  // in the data chunk.
  WriteLittle32(header, uint32_t(36 + data.size()));
  header += "WAVEfmt ";
  WriteLittle32(header, 16);
  // The first 16 bytes of a WAVEFORMATEX are laid out like the fmt chunk of a PCM file and can be
  // copied as they are; the cbSize field after them is left out.
  header.append(reinterpret_cast<const char*>(pFormat), 16);
  header += "data";
  WriteLittle32(header, uint32_t(data.size()));
  FILE* pOut = std::fopen(wavPath.c_str(), "wb");
  if (pOut == nullptr) return false;
  bool bOk = std::fwrite(header.data(), 1, header.size(), pOut) == header.size() &&
             std::fwrite(data.data(), 1, data.size(), pOut) == data.size();
  // fclose stands first so that the file is closed even after a failed write, and its result
  // counts because buffered bytes may fail only then.
  return std::fclose(pOut) == 0 && bOk;
}

}  // namespace

std::string GuidText(const GUID& g) {
  return Format("{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", uint32_t(g.Data1), g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

std::string DescribeMediaType(const AM_MEDIA_TYPE& mt) {
  std::string text;
  if (mt.majortype == MEDIATYPE_MPEG2_PES) text = "PES packets of ";
  const BYTE* p = mt.pbFormat;
  const bool bWave = mt.formattype == FORMAT_WaveFormatEx && p != nullptr && mt.cbFormat >= kWaveSize;
  if (mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO) return text + DescribeVideo("MPEG-2 video", mt);
  if (mt.subtype == MEDIASUBTYPE_MPEG1Payload) return text + DescribeVideo("MPEG-1 video", mt);
  if (mt.subtype == MEDIASUBTYPE_DVD_SUBPICTURE) return text + "DVD subpictures";
  if (mt.subtype == MEDIASUBTYPE_MPEG1AudioPayload && bWave) {
    text += "MPEG audio";
    if (mt.cbFormat >= kMpegWaveSize) {
      const char* const layers[] = {"?", "I", "II", "?", "III"};
      uint16_t layer = ReadLittle16(p + kMpegLayer);
      text += Format(" Layer %s", layer <= 4 ? layers[layer] : "?");
    }
    text += Format(" %" PRIu32 " Hz", ReadLittle32(p + kWaveRate));
    uint16_t channels = ReadLittle16(p + kWaveChannels);
    text += channels == 1 ? " mono" : channels == 2 ? " stereo" : Format(" %u channels", channels);
    if (mt.cbFormat >= kMpegWaveSize) text += Format(" %" PRIu32 " kbit/s", ReadLittle32(p + kMpegBitrate) / 1000);
    return text;
  }
  if (mt.subtype == MEDIASUBTYPE_DOLBY_AC3 && bWave) {
    return text + Format("AC-3 %" PRIu32 " Hz %" PRIu32 " kbit/s", ReadLittle32(p + kWaveRate),
                         ReadLittle32(p + kWaveAverageBytes) * 8 / 1000);
  }
  if (mt.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO && bWave) {
    return text + Format("LPCM %" PRIu32 " Hz %u channel(s) %u bits", ReadLittle32(p + kWaveRate),
                         ReadLittle16(p + kWaveChannels), ReadLittle16(p + kWaveBits));
  }
  if (mt.subtype == MEDIASUBTYPE_DTS && bWave) {
    return text + Format("DTS %" PRIu32 " Hz %u channel(s) %" PRIu32 " kbit/s", ReadLittle32(p + kWaveRate),
                         ReadLittle16(p + kWaveChannels), ReadLittle32(p + kWaveAverageBytes) * 8 / 1000);
  }
  if (IsPcm(mt)) {
    return text + Format("PCM %" PRIu32 " Hz %u channel(s) %u bits", ReadLittle32(p + kWaveRate),
                         ReadLittle16(p + kWaveChannels), ReadLittle16(p + kWaveBits));
  }
  const char* pszMajor = mt.majortype == MEDIATYPE_Video ? "video" : mt.majortype == MEDIATYPE_Audio ? "audio" : "data";
  return text + Format("%s %s", pszMajor, GuidText(mt.subtype).c_str());
}

SampleRecorder::SampleRecorder() : m_pSamples(nullptr), m_nTotalSamples(0), m_nTotalBytes(0), m_bWriteFailed(false) {
  m_lastSample = std::chrono::steady_clock::now();
}

// Finish sets each pointer to null once it has closed the file, so nothing is closed twice here.
// Rows still pending are not written, which is why Finish has to run before.
SampleRecorder::~SampleRecorder() {
  for (Pin* pPin : m_pins) {
    if (pPin->pPayload != nullptr) std::fclose(pPin->pPayload);
    if (pPin->pRows != nullptr) std::fclose(pPin->pRows);
    delete pPin;
  }
  if (m_pSamples != nullptr) std::fclose(m_pSamples);
}

bool SampleRecorder::Open(const std::string& directory, std::string* pError) {
  m_directory = directory;
  std::string path = directory + "/samples.tsv";
  m_pSamples = std::fopen(path.c_str(), "wb");
  if (m_pSamples == nullptr) {
    *pError = "cannot write " + path;
    return false;
  }
  std::fprintf(m_pSamples, "pin\tsample\tbytes\tstart\tstop\tsync\tdiscontinuity\n");
  return true;
}

void SampleRecorder::CountOnly() { m_bCountOnly = true; }

bool SampleRecorder::AddPin(const std::string& name, const AM_MEDIA_TYPE& mt, std::string* pError) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Pin* pPin = new Pin;
  pPin->name = name;
  pPin->mt = mt;
  if (m_bCountOnly) {
    m_pins.push_back(pPin);
    return true;
  }
  const std::string stem = m_directory + "/" + std::to_string(m_pins.size()) + "-" + name;
  pPin->payloadPath = stem + ".es";
  pPin->rowsPath = stem + ".rows";
  pPin->lastWrite = std::chrono::steady_clock::now();
  m_pins.push_back(pPin);
  pPin->pPayload = std::fopen(pPin->payloadPath.c_str(), "wb");
  if (pPin->pPayload == nullptr) {
    *pError = "cannot write " + pPin->payloadPath;
    return false;
  }
  pPin->pRows = std::fopen(pPin->rowsPath.c_str(), "wb");
  if (pPin->pRows == nullptr) {
    *pError = "cannot write " + pPin->rowsPath;
    return false;
  }
  return true;
}

bool SampleRecorder::WritePendingRows(Pin* pPin) {
  // The payload first: a row on disk always has its bytes on disk before it.
  if (pPin->pPayload != nullptr && std::fflush(pPin->pPayload) != 0) {
    StopPinAtFailure(pPin);
    return false;
  }
  bool bOk = true;
  if (pPin->pRows != nullptr && !pPin->pendingRows.empty()) {
    bOk = std::fwrite(pPin->pendingRows.data(), 1, pPin->pendingRows.size(), pPin->pRows) == pPin->pendingRows.size();
    bOk = std::fflush(pPin->pRows) == 0 && bOk;
  }
  pPin->nRowBytes = pPin->nBytes;
  pPin->pendingRows.clear();
  pPin->pendingEnds.clear();
  pPin->lastWrite = std::chrono::steady_clock::now();
  return bOk;
}

void SampleRecorder::StopPinAtFailure(Pin* pPin) {
  if (m_failedPath.empty()) m_failedPath = pPin->payloadPath;
  std::fclose(pPin->pPayload);
  pPin->pPayload = nullptr;
  pPin->bFailed = true;
  std::error_code error;
  const uint64_t nOnDisk = std::filesystem::file_size(pPin->payloadPath, error);
  // The rows already in the rows file have their bytes on disk; of the pending ones, those
  // whose bytes all reached the file are kept.
  uint64_t nKeptBytes = pPin->nRowBytes;
  size_t nRows = 0;
  size_t cbRows = 0;
  for (const auto& end : pPin->pendingEnds) {
    if (error || end.second > nOnDisk) break;
    ++nRows;
    cbRows = end.first;
    nKeptBytes = end.second;
  }
  if (pPin->pRows != nullptr && cbRows > 0) {
    std::fwrite(pPin->pendingRows.data(), 1, cbRows, pPin->pRows);
    std::fflush(pPin->pRows);
  }
  pPin->nSamples -= pPin->pendingEnds.size() - nRows;
  pPin->nBytes = nKeptBytes;
  pPin->nRowBytes = nKeptBytes;
  // The file then holds what its rows describe: a part of a sample behind them goes.
  std::filesystem::resize_file(pPin->payloadPath, nKeptBytes, error);
  pPin->pendingRows.clear();
  pPin->pendingEnds.clear();
}

void SampleRecorder::Record(int nPin, const SampleRecord& record, const BYTE* pData) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (nPin < 0 || size_t(nPin) >= m_pins.size()) return;
  Pin* pPin = m_pins[nPin];
  if (m_bCountOnly) {
    pPin->nSamples++;
    pPin->nBytes += uint64_t(record.nBytes);
    m_nTotalSamples++;
    m_nTotalBytes += uint64_t(record.nBytes);
    m_lastSample = std::chrono::steady_clock::now();
    return;
  }
  if (pPin->bFailed) {
    // Still counted, for the wait for quiet; nothing more of the pin goes to disk.
    m_nTotalSamples++;
    m_nTotalBytes += uint64_t(record.nBytes);
    m_lastSample = std::chrono::steady_clock::now();
    return;
  }
  if (record.nBytes > 0 && pPin->pPayload != nullptr &&
      std::fwrite(pData, 1, size_t(record.nBytes), pPin->pPayload) != size_t(record.nBytes))
    m_bWriteFailed = true;
  // Built digit by digit: a formatted print per row cost more than the payload's write.
  std::string& rows = pPin->pendingRows;
  AppendDecimal(rows, nPin);
  rows += '\t';
  AppendDecimal(rows, int64_t(pPin->nSamples));
  rows += '\t';
  AppendDecimal(rows, record.nBytes);
  rows += '\t';
  if (record.bHasStart)
    AppendDecimal(rows, record.rtStart);
  else
    rows += '-';
  rows += '\t';
  if (record.bHasStart && record.bHasStop)
    AppendDecimal(rows, record.rtStop);
  else
    rows += '-';
  rows += record.bSyncPoint ? "\t1" : "\t0";
  rows += record.bDiscontinuity ? "\t1\n" : "\t0\n";
  pPin->nSamples++;
  pPin->nBytes += uint64_t(record.nBytes);
  pPin->pendingEnds.emplace_back(pPin->pendingRows.size(), pPin->nBytes);
  m_nTotalSamples++;
  m_nTotalBytes += uint64_t(record.nBytes);
  m_lastSample = std::chrono::steady_clock::now();
  if (pPin->pendingRows.size() >= kRowsBatchBytes || m_lastSample - pPin->lastWrite >= kRowsInterval) {
    if (!WritePendingRows(pPin)) m_bWriteFailed = true;
  }
  // A payload write that fell short: the rows stop at the bytes on disk.
  if (pPin->pPayload != nullptr && std::ferror(pPin->pPayload)) StopPinAtFailure(pPin);
}

uint64_t SampleRecorder::TotalSamples() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nTotalSamples;
}

uint64_t SampleRecorder::TotalBytes() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nTotalBytes;
}

std::chrono::steady_clock::time_point SampleRecorder::LastSampleTime() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastSample;
}

bool SampleRecorder::Finish(std::string* pError) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bCountOnly) return true;
  bool bOk = !m_bWriteFailed;
  for (Pin* pPin : m_pins) {
    bOk = WritePendingRows(pPin) && bOk;
    if (!m_failedPath.empty() && pError->empty()) *pError = "cannot write " + m_failedPath;
    if (pPin->pRows != nullptr) {
      bOk = std::fclose(pPin->pRows) == 0 && bOk;
      pPin->pRows = nullptr;
    }
    if (pPin->pPayload != nullptr) {
      bOk = std::fclose(pPin->pPayload) == 0 && bOk;
      pPin->pPayload = nullptr;
    }
  }
  if (m_pSamples != nullptr) {
    // Pin by pin, in delivery order within each pin: the pins' sink threads interleave
    // differently from run to run, and the file should not. Copied a block at a time.
    bool bCopied = true;
    std::vector<char> block(65536);
    for (const Pin* pPin : m_pins) {
      FILE* pRows = std::fopen(pPin->rowsPath.c_str(), "rb");
      if (pRows == nullptr) {
        bCopied = false;
        continue;
      }
      size_t n;
      while ((n = std::fread(block.data(), 1, block.size(), pRows)) > 0) {
        if (std::fwrite(block.data(), 1, n, m_pSamples) != n) bCopied = false;
      }
      if (std::ferror(pRows)) bCopied = false;
      std::fclose(pRows);
    }
    bCopied = std::fclose(m_pSamples) == 0 && bCopied;
    m_pSamples = nullptr;
    // The rows files are only removed once samples.tsv holds all they held.
    if (bCopied) {
      for (const Pin* pPin : m_pins) std::remove(pPin->rowsPath.c_str());
    }
    bOk = bOk && bCopied;
  }
  std::string path = m_directory + "/pins.tsv";
  FILE* pTable = std::fopen(path.c_str(), "wb");
  if (pTable == nullptr) {
    *pError = "cannot write " + path;
    return false;
  }
  std::fprintf(pTable, "index\tname\tmajortype\tsubtype\tformattype\tformatbytes\tsamples\tbytes\n");
  for (size_t i = 0; i < m_pins.size(); i++) {
    const Pin* pPin = m_pins[i];
    std::fprintf(pTable, "%zu\t%s\t%s\t%s\t%s\t%lu\t%" PRIu64 "\t%" PRIu64 "\n", i, pPin->name.c_str(),
                 GuidText(pPin->mt.majortype).c_str(), GuidText(pPin->mt.subtype).c_str(),
                 GuidText(pPin->mt.formattype).c_str(), static_cast<unsigned long>(pPin->mt.cbFormat), pPin->nSamples,
                 pPin->nBytes);
    // The format block as the pin was connected with it, for readers that check it field
    // by field.
    const std::string formatPath = m_directory + "/" + std::to_string(i) + "-" + pPin->name + ".format";
    FILE* pFormat = std::fopen(formatPath.c_str(), "wb");
    if (pFormat == nullptr || (pPin->mt.cbFormat > 0 && pPin->mt.pbFormat != nullptr &&
                               std::fwrite(pPin->mt.pbFormat, 1, pPin->mt.cbFormat, pFormat) != pPin->mt.cbFormat)) {
      *pError = "cannot write " + formatPath;
      bOk = false;
    }
    if (pFormat != nullptr && std::fclose(pFormat) != 0) bOk = false;
    if (IsPcm(pPin->mt)) {
      std::string wavPath = m_directory + "/" + std::to_string(i) + "-" + pPin->name + ".wav";
      if (!WriteWav(pPin->payloadPath, wavPath, pPin->mt.pbFormat)) {
        *pError = "cannot write " + wavPath;
        bOk = false;
      }
    }
  }
  bOk = std::fclose(pTable) == 0 && bOk;
  if (!bOk && pError->empty()) *pError = "writing the outputs in " + m_directory + " failed";
  return bOk;
}

std::string SampleRecorder::PinSummary() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string text;
  for (size_t i = 0; i < m_pins.size(); i++) {
    const Pin* pPin = m_pins[i];
    text += Format("  pin %zu %-10s %s: %" PRIu64 " samples, %" PRIu64 " bytes\n", i, pPin->name.c_str(),
                   DescribeMediaType(pPin->mt).c_str(), pPin->nSamples, pPin->nBytes);
  }
  return text;
}
