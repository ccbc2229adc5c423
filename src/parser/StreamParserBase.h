// The parser as the filter sees it. A fresh parser is made for every stream
// initialisation and deleted through the virtual destructor.
#pragma once
#include <baseclasses/streams.h>
#include <quillcast/quillcast.h>

#include <vector>

#include "support/StatCounter.h"

class CParserCallback;
class CStreamFilter;

// What the transport layers count, read by the statistics.
struct TransportCounters {
  CStatCounter packets, continuityErrors, errorPackets, scrambled, crcErrors, pesDropped, untypedStreams;
};

class CStreamParserBase {
 public:
  explicit CStreamParserBase(CParserCallback* pCallback) : m_pCallback(pCallback), m_pFilter(nullptr) {}
  virtual ~CStreamParserBase() = default;
  CStreamParserBase(const CStreamParserBase&) = delete;
  CStreamParserBase& operator=(const CStreamParserBase&) = delete;

  virtual HRESULT Init(const BYTE* pData, ULONG cbData) = 0;
  virtual void SetReservedValue(LONG lValue) = 0;
  virtual void SetFilter(CStreamFilter* pFilter) = 0;
  virtual void ResetTimeBase() = 0;
  virtual void AdjustTimeBase(LONG lTenths) = 0;
  virtual void RefreshDeliveryModes() = 0;
  // Cuts the window into payloads for the sinks; *pcbConsumed is what it finished with.
  virtual HRESULT Parse(const BYTE* pData, ULONG cbData, ULONG* pcbConsumed) = 0;
  // Bytes were lost before the next window, about llTicks (90 kHz) of the stream: the time
  // base moves by that much so that the times go on from where they were, and every pin's
  // next sample is marked as a discontinuity.
  virtual void MarkBreak(LONGLONG llTicks) {}
  // The stream starts again (a sender that restarted): the next stamp starts a new base that
  // continues the times so far, and every pin's next sample is marked as a discontinuity.
  virtual void MarkRestart() {}

  // Streams the first data named that got no pin for want of a header.
  virtual ULONG HeaderlessStreams() const { return 0; }
  // Transport streams the program tables list that got no pin for want of a known type.
  virtual std::vector<STREAM_UNTYPED_STREAM> UntypedStreams() const { return {}; }

  // Bytes stepped over looking for a start code; advanced in Parse, read by the statistics.
  CStatCounter& SkippedBytes() { return m_SkippedBytes; }
  TransportCounters& GetTransportCounters() { return m_TransportCounters; }
  // New time bases started by a stamp jump or a break; advanced in Parse.
  CStatCounter& Rebases() { return m_Rebases; }

 protected:
  CParserCallback* m_pCallback;  // not owned
  CStreamFilter* m_pFilter;      // not owned
  CStatCounter m_SkippedBytes;
  TransportCounters m_TransportCounters;
  CStatCounter m_Rebases;
  // Bytes of a pack or system header that began in the last window and go on past what it
  // consumed: stepped over as framing, not counted.
  ULONG m_cbFramingLeft = 0;
};
