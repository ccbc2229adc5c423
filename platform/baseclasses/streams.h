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
#include <dvdmedia.h>
#include <wmcodecdsp.h>
// Subtypes the Windows SDK documents that mingw-w64's headers do not declare: a FOURCC
// or a wave format tag in the base GUID, as every such subtype is.
inline constexpr GUID MEDIASUBTYPE_HEVC = {0x43564548, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID MEDIASUBTYPE_MPEG_ADTS_AAC = {
    0x00001600, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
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
