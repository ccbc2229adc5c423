// Every diagnostic text the system writes, in one place. The Chinese parts are code page
// 936 (GBK) bytes, written as escapes so that the bytes do not depend on the source encoding.
#pragma once

// Main log.
#define MSG_RUN "Run %d"
#define MSG_STOP "Stop %d"
#define MSG_PAUSE "pause %d"
#define MSG_INTERFACE_GOOD "the interface is good"
#define MSG_LIVE_AUDIO_INIT "live audio Vod_Init"
#define MSG_PLAYBACK_RECORD "PlayBackRecord %f"
#define MSG_SOCKET_CREATE "socket create the port %d"
#define MSG_ACTIVE "Active %d"
#define MSG_INACTIVE "Inactive %d"
#define MSG_NEW_PORT "the port is %d, the return is %d"
#define MSG_MULTICAST_ERROR "SetMutliCast Error"
#define MSG_MULTICAST "SetMultiCast addr %d, port %d, %d"
#define MSG_RELEASE_SOCKET "ReleaseSocket %d"
#define MSG_FREE_BELOW_4 "lFreeBuf < 4"
#define MSG_TEMP_PAUSE "m_pFilter->Vod_TempPause();"
#define MSG_CONTINUE "m_pFilter->Vod_Continue()"
#define MSG_GETBUFFER_FAILED "GetBuffer failed"
#define MSG_LIVE_AUDIO_TYPE "live audio type"
#define MSG_FIRST_PTS "XXXXXXXXXXXXXX m_llFirstPts %x"
#define MSG_NEW_SAMPLE "FORWARD: new sample at 0x%x, 0x%x"
// "pSample == NULL)&&(m_pMediaSampleList != NULL, 异常,重新分配内存"
#define MSG_SAMPLE_REFILL \
  "pSample == NULL)&&(m_pMediaSampleList != NULL, \xd2\xec\xb3\xa3,\xd6\xd8\xd0\xc2\xb7\xd6\xc5\xe4\xc4\xda\xb4\xe6"
// "the result of new %d, 异常错误"
#define MSG_SAMPLE_NONE "the result of new %d, \xd2\xec\xb3\xa3\xb4\xed\xce\xf3"
// "delete pMediaSample m_bRelease, 异常"
#define MSG_SAMPLE_DELETED "delete pMediaSample m_bRelease, \xd2\xec\xb3\xa3"
#define MSG_SUBALLOCATOR_GONE "~CSubAllocator()"
// "new COutputQueue 异常错误1" and "... 2"
#define MSG_QUEUE_ALLOC_FAILED                        \
  "new COutputQueue \xd2\xec\xb3\xa3\xb4\xed\xce\xf3" \
  "1"
#define MSG_QUEUE_FAILED                              \
  "new COutputQueue \xd2\xec\xb3\xa3\xb4\xed\xce\xf3" \
  "2"
#define MSG_PROCESS_LIVE_AUDIO "processliveaudio"
#define MSG_TS_UNTYPED "transport stream program %u: no pin for %s"

// Time-stamp log.
#define MSG_KIND_MPEG1 "the media type is mpeg1"
#define MSG_KIND_MPEG2 "the media type is mpeg2"
#define MSG_KIND_VIDEO_SEQUENCE "the media type is mpeg video sequence"
#define MSG_KIND_TRANSPORT "the media type is mpeg2 transport stream, program %u"
#define MSG_PTS "the get time is %d, the pts high is %x, the pts low is %x"
