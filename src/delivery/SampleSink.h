// A pin's delivery object: the parser's only handle on an output pin.
#pragma once
#include <baseclasses/streams.h>

#include <vector>

class CSampleSink {
 public:
  // Hands one payload to the pin, which wraps it in a sample pointing at these bytes (no
  // copy); when bTimeValid the sample is stamped with rtTime.
  virtual HRESULT Deliver(const BYTE* pData, LONG cbData, REFERENCE_TIME rtTime, BOOL bTimeValid) = 0;
  // Hands one assembled payload, (*pBuffer)[cbOffset..], to the pin, which takes the
  // buffer into a sample of its own (no copy) and leaves *pBuffer empty for the next one.
  // bDiscontinuity marks the sample; when bTimeValid it is stamped with rtTime.
  virtual HRESULT DeliverOwned(std::vector<BYTE>* pBuffer, ULONG cbOffset, REFERENCE_TIME rtTime, BOOL bTimeValid,
                               BOOL bDiscontinuity) = 0;
  // A break in the pin's stream as it arrived: a continuity gap, and whether it cut a
  // payload that was thrown away.
  virtual void CountBreak(BOOL bContinuityError, BOOL bPayloadDropped) = 0;
  // Appends a copy of the type to the pin's offered types.
  virtual HRESULT AddMediaType(CMediaType* pmt) = 0;
  // The type of the pin's current connection; the caller frees its format block.
  virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) = 0;

 protected:
  ~CSampleSink() = default;
};
