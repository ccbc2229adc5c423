// A pin's delivery object: the parser's only handle on an output pin.
#pragma once
#include <baseclasses/streams.h>

class CSampleSink {
 public:
  // Hands one payload to the pin, which wraps it in a sample pointing at these bytes (no
  // copy); when bTimeValid the sample is stamped with rtTime.
  virtual HRESULT Deliver(const BYTE* pData, LONG cbData, REFERENCE_TIME rtTime, BOOL bTimeValid) = 0;
  // Appends a copy of the type to the pin's offered types.
  virtual HRESULT AddMediaType(CMediaType* pmt) = 0;
  // The type of the pin's current connection; the caller frees its format block.
  virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) = 0;
  // The next payload delivered starts after a break in this stream (a new time base, lost
  // data): its sample is marked as a discontinuity.
  virtual void MarkDiscontinuity() {}

 protected:
  ~CSampleSink() = default;
};
