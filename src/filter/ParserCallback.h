// The filter's object through which the parser asks for output pins.
#pragma once
#include <baseclasses/streams.h>

class CSampleSink;

class CParserCallback {
 public:
  // Creates an output pin with this name, adds it to the filter and stores its sink.
  virtual HRESULT CreateOutputPin(LPCWSTR pszName, CSampleSink** ppSink) = 0;

 protected:
  ~CParserCallback() = default;
};
