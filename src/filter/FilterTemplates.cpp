// The factory template table of the library's one class and the filter's setup record,
// from which the platform's DLL routines create and register the filter.
#include <baseclasses/streams.h>
#include <quillcast/quillcast.h>

#include "filter/StreamFilter.h"

namespace {

const WCHAR kFilterName[] = L"Quillcast";

// No pins are registered: the output pins exist only once the stream is known.
const AMOVIESETUP_FILTER g_sudQuillcast = {
    &CLSID_Quillcast,  // class identifier
    kFilterName,       // name
    MERIT_NORMAL,      // merit
    0,                 // pin count
    nullptr,           // pin records
};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kFilterName, &CLSID_Quillcast, CStreamFilter::CreateInstance, nullptr, &g_sudQuillcast},
};

int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
