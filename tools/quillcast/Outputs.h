// What the host writes: every pin's payload bytes, one line per sample, the pin table, WAV
// files for PCM pins, and the summary in words.
#pragma once
#include <baseclasses/streams.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

struct SampleRecord {
  LONG nBytes = 0;
  bool bHasStart = false;
  bool bHasStop = false;
  REFERENCE_TIME rtStart = 0;
  REFERENCE_TIME rtStop = 0;
  bool bSyncPoint = false;
  bool bDiscontinuity = false;
};

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case.
std::string GuidText(const GUID& guid);
// The media type in words, e.g. "MPEG-2 video 720x576 25 fps".
std::string DescribeMediaType(const AM_MEDIA_TYPE& mt);

// Receives the samples of every sink (on the sinks' threads) and writes the output files.
// Payloads and sample rows go to disk as they come, pin by pin (N-NAME.es and N-NAME.rows),
// so that a long run holds no growing table in memory; samples.tsv is put together from
// the rows files at the end. A row reaches its file only after its payload bytes have
// reached theirs, so a run that is killed leaves files that agree as far as they go.
class SampleRecorder {
 public:
  SampleRecorder();
  ~SampleRecorder();

  // Creates samples.tsv in the directory; false (with a message) when that fails.
  bool Open(const std::string& directory, std::string* pError);
  // Instead of Open: the samples are counted pin by pin and nothing is written, for what
  // receiving costs without the outputs.
  void CountOnly();
  // A pin of the source, in GetPin order, with the type it is connected with.
  bool AddPin(const std::string& name, const AM_MEDIA_TYPE& mt, std::string* pError);

  void Record(int nPin, const SampleRecord& record, const BYTE* pData);

  // Totals over all pins, and the time of the last sample (for the wait for quiet).
  uint64_t TotalSamples();
  uint64_t TotalBytes();
  std::chrono::steady_clock::time_point LastSampleTime();

  // Closes the payload files, assembles samples.tsv from the rows files (which go then),
  // and writes pins.tsv, each pin's format block (N-NAME.format) and the WAV files.
  bool Finish(std::string* pError);
  // One line per pin: name, type in words, samples and bytes.
  std::string PinSummary();

 private:
  struct Pin {
    std::string name;
    CMediaType mt;
    FILE* pPayload = nullptr;
    std::string payloadPath;
    FILE* pRows = nullptr;
    std::string rowsPath;
    uint64_t nSamples = 0;
    uint64_t nBytes = 0;
    uint64_t nRowBytes = 0;   // the payload bytes that the rows in the rows file describe
    std::string pendingRows;  // rows not yet in the rows file, a bounded amount
    // For each pending row: where it ends in pendingRows, and where its bytes end in the
    // payload file.
    std::vector<std::pair<size_t, uint64_t>> pendingEnds;
    std::chrono::steady_clock::time_point lastWrite;
    bool bFailed = false;  // a payload write failed: the pin records nothing more
  };
  // Passes the pin's payload bytes to the file, then its pending rows; false on a failure.
  bool WritePendingRows(Pin* pPin);
  // After a failed payload write: keeps the rows whose bytes are on disk and cuts the
  // payload file to them; the pin records nothing more.
  void StopPinAtFailure(Pin* pPin);

  std::mutex m_mutex;
  bool m_bCountOnly = false;
  std::string m_directory;
  FILE* m_pSamples;
  std::vector<Pin*> m_pins;
  uint64_t m_nTotalSamples;
  uint64_t m_nTotalBytes;
  std::chrono::steady_clock::time_point m_lastSample;
  bool m_bWriteFailed;
  std::string m_failedPath;  // the first payload file a write to failed
};
