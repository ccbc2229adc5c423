// The one header the system includes for the platform: the Windows and DirectShow
// declarations (the SDK's on Windows, ours elsewhere) and our DirectShow base classes.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mmreg.h>
#include <objbase.h>
#include <strmif.h>
#include <uuids.h>
#include <amvideo.h>
#include <ks.h>
#include <ksmedia.h>
#else
#include <win32/dshow.h>
#include <win32/winsock.h>
#include <win32/wintypes.h>
#endif

#include <baseclasses/wxutil.h>
#include <baseclasses/wxlist.h>
#include <baseclasses/combase.h>
#include <baseclasses/mtype.h>
#include <baseclasses/allocator.h>
#include <baseclasses/filter.h>
#include <baseclasses/pin.h>
#include <baseclasses/outputq.h>
#include <baseclasses/dllsetup.h>
