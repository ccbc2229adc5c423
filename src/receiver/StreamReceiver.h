// CStreamReceiver: the UDP socket and the worker thread that turns datagrams into stream
// chunks for the filter, with flow control through the application, recording and
// playback.
#pragma once
#include <baseclasses/streams.h>

#include <cstdio>

class CStreamFilter;

// Worker requests.
enum { CMD_RECEIVE = 1, CMD_STOP = 3, CMD_EXIT = 4 };

class CStreamReceiver : public CAMThread {
 public:
  explicit CStreamReceiver(CStreamFilter* pFilter);  // binds the first free port from 4326
  ~CStreamReceiver() override;

  HRESULT Active();  // starts the worker if needed and (re)starts its receive mode
  LONG Inactive();   // ends the worker; returns 0
  void SetMultiCast(ULONG ulGroup, WORD wPort);
  void ReleaseSocket();

  // Recording and playback.
  void StartRecord(const char* pszPath);
  void StopRecord();
  BOOL IsRecording() const { return m_bRecording; }
  LONG PlayBackRecord(float fPosition);
  void ClosePlayBack();

  WORD GetPort() const { return m_wPort; }
  LONG GetInstance() const { return m_nInstance; }
  BOOL IsInitialised() const { return m_bInitialised; }
  void SetInitialised(BOOL bInitialised) { m_bInitialised = bInitialised; }
  void SetLoopMode(LONG nLoopMode) { m_nLoopMode = nLoopMode; }

  // The audio receive mode's datagram buffer: three stream chunks.
  static const LONG AUDIO_BUFFER_SIZE = 98304;

 protected:
  DWORD ThreadProc() override;
  void StopWorker();
  void ProcessVodStream();
  void ProcessPullStream();
  void ProcessWaveAudio();
  void ProcessLiveAudio();
  void DeliverChunk(IMediaSample* pSample, BYTE* pBuffer);
};
