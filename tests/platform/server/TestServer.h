// The in-process server that the COM host tests load: its classes and interface.
#pragma once
#include <baseclasses/streams.h>

// A counter object; it carries a filter record with one pin.
DEFINE_GUID(CLSID_TestCounter, 0x5a1f3c20, 0x8d4e, 0x4b7a, 0x9e, 0x01, 0x6c, 0x2d, 0x44, 0x10, 0xab, 0x01);
// A class whose construction reports E_OUTOFMEMORY; it has no filter record.
DEFINE_GUID(CLSID_TestFailing, 0x5a1f3c21, 0x8d4e, 0x4b7a, 0x9e, 0x01, 0x6c, 0x2d, 0x44, 0x10, 0xab, 0x02);
DEFINE_GUID(IID_ITestCounter, 0x5a1f3c22, 0x8d4e, 0x4b7a, 0x9e, 0x01, 0x6c, 0x2d, 0x44, 0x10, 0xab, 0x03);

#define TEST_COUNTER_MERIT 0x00400123u

struct ITestCounter : public IUnknown {
  STDMETHOD_(LONG, Increment)() = 0;

 protected:
  ~ITestCounter() = default;
};

// Extra exports of the module, for the tests' own checks.
typedef LONG (*TestServerObjectsActiveFunction)();  // "TestServerObjectsActive"
typedef LONG (*TestServerDestroyedFunction)();      // "TestServerDestroyed": objects destroyed so far
