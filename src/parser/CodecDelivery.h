// The streams typed by their stream type (a program stream map's or a program map
// table's) rather than by their stream id: H.264, HEVC and AAC in ADTS. Both the program
// stream and the transport stream paths build their pins' types here and deliver their
// payloads through CCodecDelivery.
#pragma once
#include <baseclasses/streams.h>

#include <vector>

#include "parser/AacHeaders.h"
#include "parser/AccessUnitGate.h"

class CSampleSink;

enum : BYTE {
  STREAM_TYPE_ADTS_AAC = 0x0F,
  STREAM_TYPE_LATM_AAC = 0x11,  // no pin: see the README
  STREAM_TYPE_H264 = 0x1B,
  STREAM_TYPE_HEVC = 0x24,
};

BOOL IsCodecStreamType(BYTE bStreamType);

// The pin's name and types from a stream's first payloads, joined in stream order: the
// type to offer first, and a second one (GUID_NULL major type when there is none).
// VFW_E_UNKNOWN_FILE_TYPE when they hold no parameter sets or no ADTS header.
HRESULT BuildCodecMediaTypes(BYTE bStreamType, const BYTE* p, ULONG cb, LPCWSTR* ppszPinName, CMediaType* pmtFirst,
                             CMediaType* pmtSecond);

// The first ADTS header in (p, cb) whose next frame's header follows where its length
// says, or that ends the bytes exactly; its offset in *pk.
BOOL FindAdtsFrame(const BYTE* p, ULONG cb, ULONG* pk, CAdtsHeader* pHeader);

class CCodecDelivery {
 public:
  // A stream of one of the codec stream types, delivered to pSink (not owned).
  CCodecDelivery(BYTE bStreamType, CSampleSink* pSink);

  // One PES payload with its time. bRandomAccess: the transport marks it as a random
  // access point.
  void Deliver(const BYTE* p, ULONG cb, REFERENCE_TIME rtTime, BOOL bTimeValid, BOOL bRandomAccess);
  // The same for a payload assembled in a buffer of its own, (*pBuffer)[cbOffset..], which
  // goes to the pin (see CSampleSink::DeliverOwned); *pBuffer is left empty.
  void DeliverOwned(std::vector<BYTE>* pBuffer, ULONG cbOffset, REFERENCE_TIME rtTime, BOOL bTimeValid,
                    BOOL bDiscontinuity, BOOL bRandomAccess);
  // Reads the pin's connection: AAC connected as raw frames is delivered frame by frame
  // without the ADTS headers.
  void RefreshDeliveryMode();

 private:
  // What a video payload the gate lets through carries: its sync point and, after a change
  // of parameter sets, the new type (pmtChange points at mt, else null).
  struct CVideoMarks {
    BOOL bSyncPoint = FALSE;
    CMediaType mt;
    const CMediaType* pmtChange = nullptr;
  };
  // FALSE for a payload held back (and counted) before the first random access point.
  BOOL Gate(const BYTE* p, ULONG cb, BOOL bRandomAccess, CVideoMarks* pMarks);
  // Calls deliver(frame, cbFrame, rtFrame, bFirst) with each whole ADTS frame's raw bytes.
  template <class F>
  void ForEachRawFrame(const BYTE* p, ULONG cb, REFERENCE_TIME rtTime, F deliver);

  BYTE m_bStreamType;
  CSampleSink* m_pSink;
  CAccessUnitGate m_Gate;
  BOOL m_bRawAac;
};
