// The pin's constructor for the system's own filter. It lives apart from the rest of the pin
// so that the pin links without the whole filter (tests build pins on a filter of their own).
#include "delivery/StreamOutputPin.h"
#include "filter/StreamFilter.h"

CStreamOutputPin::CStreamOutputPin(CStreamFilter* pFilter, HRESULT* phr, LPCWSTR pName)
    : CStreamOutputPin(pFilter, pFilter->GetStateLock(), pFilter->GetChunkAllocator(), phr, pName) {}
