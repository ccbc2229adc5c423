// Recording the raw stream to a file in whole chunks, and playing the recording back from
// a fraction of what has been recorded so far while recording goes on.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "filter/StreamFilter.h"
#include "receiver/StreamReceiver.h"
#include "support/Log.h"
#include "support/Messages.h"

namespace {

// File positions in 64 bits on both targets: a recording passes 2 GiB in 36 minutes at
// 8 Mbit/s, where a 32-bit long (all of Windows) runs out.
int SeekFile(FILE* pFile, long long llOffset, int nOrigin) {
#ifdef _WIN32
  return _fseeki64(pFile, llOffset, nOrigin);
#else
  return fseeko(pFile, static_cast<off_t>(llOffset), nOrigin);
#endif
}

}  // namespace

void CStreamReceiver::StartRecord(const char* pszPath) {
  {
    CAutoLock lock(&m_csFile);
    if (!m_bRecording && pszPath) {
      FILE* pFile = std::fopen(pszPath, "wb");
      if (pFile) {
        m_pRecordFile = pFile;
        m_bRecording = TRUE;
        m_strRecordFile = pszPath;
        m_ullRecordedBytes = 0;
        m_bRecordWriteFailed = FALSE;
      }
    }
  }
  if (m_pFilter) m_pFilter->SetRecordPath(pszPath);
}

void CStreamReceiver::StopRecord() {
  {
    CAutoLock lock(&m_csFile);
    if (m_bRecording) {
      m_bRecording = FALSE;
      if (m_pRecordFile) std::fclose(m_pRecordFile);
      m_pRecordFile = nullptr;
    }
  }
  if (m_pFilter) m_pFilter->SetRecordPath(nullptr);
}

LONG CStreamReceiver::PlayBackRecord(float fPosition) {
  LogMessage(MSG_PLAYBACK_RECORD, static_cast<double>(fPosition));
  // Written so that not-a-number fails too.
  if (fPosition > 1.0f || !(fPosition >= 0.0f)) return 2;

  CAutoLock lock(&m_csFile);
  if (!m_pRecordFile) return 3;
  // What has been recorded so far: the writer flushes every write, so the file's size,
  // read as a 64-bit size.
  std::error_code error;
  ULONGLONG ullSize = std::filesystem::file_size(m_strRecordFile, error);
  if (error) ullSize = m_ullRecordedBytes;
  const ULONGLONG ullPosition = static_cast<ULONGLONG>(static_cast<double>(ullSize) * static_cast<double>(fPosition));

  if (m_pPlayBackFile) std::fclose(m_pPlayBackFile);
  m_pPlayBackFile = nullptr;
  m_bPlayBack = FALSE;

  const char* pszPath = m_pFilter ? m_pFilter->GetRecordPath() : nullptr;
  FILE* pFile = pszPath ? std::fopen(pszPath, "rb") : nullptr;
  if (pFile) {
    m_pPlayBackFile = pFile;
    SeekFile(m_pPlayBackFile, static_cast<long long>(ullPosition), SEEK_SET);
    m_bPlayBack = TRUE;
    // Playback reads on the stream loop's next pass, idle or not.
    WakeStreamLoop();
  }
  return 0;
}

void CStreamReceiver::ClosePlayBack() {
  CAutoLock lock(&m_csFile);
  m_bPlayBack = FALSE;
  if (m_pPlayBackFile) std::fclose(m_pPlayBackFile);
  m_pPlayBackFile = nullptr;
}

BOOL CStreamReceiver::RecordWriteFailed() {
  CAutoLock lock(&m_csFile);
  return m_bRecordWriteFailed;
}

BOOL CStreamReceiver::IsRecordingNow() {
  CAutoLock lock(&m_csFile);
  return m_bRecording;
}

BOOL CStreamReceiver::IsPlayingBack() {
  CAutoLock lock(&m_csFile);
  return m_bPlayBack;
}

void CStreamReceiver::WriteRecord(const BYTE* pBytes, LONG cbBytes) {
  CAutoLock lock(&m_csFile);
  if (!m_bRecording || !m_pRecordFile || cbBytes <= 0) return;
  size_t cbWritten = std::fwrite(pBytes, 1, static_cast<size_t>(cbBytes), m_pRecordFile);
  // Passed on at once, so that playback can read it behind the live stream.
  if (std::fflush(m_pRecordFile) == 0 && cbWritten == static_cast<size_t>(cbBytes)) {
    m_ullRecordedBytes += static_cast<ULONGLONG>(cbBytes);
    return;
  }
  // A short write (a full disk): the file is cut back to the last whole write (whole
  // chunks, or the part chunk handed on after a quiet time), and recording stops rather
  // than leave a gap in the middle.
  std::fclose(m_pRecordFile);
  m_pRecordFile = nullptr;
  m_bRecording = FALSE;
  m_bRecordWriteFailed = TRUE;
  std::error_code error;
  std::filesystem::resize_file(m_strRecordFile, m_ullRecordedBytes, error);
}

LONG CStreamReceiver::ReadPlayBack(BYTE* pChunk) {
  CAutoLock lock(&m_csFile);
  if (!m_bPlayBack || !m_pPlayBackFile) return -1;
  LONG lCount = static_cast<LONG>(std::fread(pChunk, 1, CHUNK_SIZE, m_pPlayBackFile));
  if (lCount > 0 && lCount < CHUNK_SIZE) {
    // Not recorded yet: read these bytes again, with more behind them, later on.
    SeekFile(m_pPlayBackFile, -static_cast<long long>(lCount), SEEK_CUR);
  } else if (lCount == 0) {
    // The end-of-file mark would keep later reads from seeing the recording grow.
    std::clearerr(m_pPlayBackFile);
  }
  return lCount;
}
