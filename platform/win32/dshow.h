// DirectShow interfaces, structures, identifiers and result codes used by Quillcast, for
// targets without Windows. Written from the public DirectShow documentation.
#pragma once
#include <win32/wintypes.h>

// ---- Result codes ----------------------------------------------------------------------
#define VFW_S_NO_MORE_ITEMS ((HRESULT)0x00040103)
// The codes of the form 0x0004xxxx have the top bit clear, so SUCCEEDED accepts them; a caller
// that must tell one from S_OK has to compare by value.
#define VFW_S_STATE_INTERMEDIATE ((HRESULT)0x00040237)
#define VFW_S_NO_STOP_TIME ((HRESULT)0x00040270)
#define VFW_S_CANT_CUE ((HRESULT)0x00040268)
// The top bit makes the cast value negative, which is what FAILED tests: 0x80040200 becomes
// -2147220992 in a 32-bit HRESULT.
#define VFW_E_INVALIDMEDIATYPE ((HRESULT)0x80040200u)
#define VFW_E_INVALIDSUBTYPE ((HRESULT)0x80040201u)
#define VFW_E_NEED_OWNER ((HRESULT)0x80040202u)
#define VFW_E_ENUM_OUT_OF_SYNC ((HRESULT)0x80040203u)
#define VFW_E_ALREADY_CONNECTED ((HRESULT)0x80040204u)
#define VFW_E_FILTER_ACTIVE ((HRESULT)0x80040205u)
#define VFW_E_NO_TYPES ((HRESULT)0x80040206u)
#define VFW_E_NO_ACCEPTABLE_TYPES ((HRESULT)0x80040207u)
#define VFW_E_INVALID_DIRECTION ((HRESULT)0x80040208u)
#define VFW_E_NOT_CONNECTED ((HRESULT)0x80040209u)
#define VFW_E_NO_ALLOCATOR ((HRESULT)0x8004020Au)
#define VFW_E_RUNTIME_ERROR ((HRESULT)0x8004020Bu)
#define VFW_E_BUFFER_NOTSET ((HRESULT)0x8004020Cu)
#define VFW_E_BUFFER_OVERFLOW ((HRESULT)0x8004020Du)
#define VFW_E_BADALIGN ((HRESULT)0x8004020Eu)
#define VFW_E_ALREADY_COMMITTED ((HRESULT)0x8004020Fu)
#define VFW_E_BUFFERS_OUTSTANDING ((HRESULT)0x80040210u)
#define VFW_E_NOT_COMMITTED ((HRESULT)0x80040211u)
#define VFW_E_SIZENOTSET ((HRESULT)0x80040212u)
#define VFW_E_NO_CLOCK ((HRESULT)0x80040213u)
#define VFW_E_NO_SINK ((HRESULT)0x80040214u)
#define VFW_E_NO_INTERFACE ((HRESULT)0x80040215u)
#define VFW_E_NOT_FOUND ((HRESULT)0x80040216u)
#define VFW_E_CANNOT_CONNECT ((HRESULT)0x80040217u)
#define VFW_E_CANNOT_RENDER ((HRESULT)0x80040218u)
#define VFW_E_CHANGING_FORMAT ((HRESULT)0x80040219u)
#define VFW_E_STATE_CHANGED ((HRESULT)0x80040223u)
#define VFW_E_NOT_STOPPED ((HRESULT)0x80040224u)
#define VFW_E_NOT_PAUSED ((HRESULT)0x80040225u)
#define VFW_E_NOT_RUNNING ((HRESULT)0x80040226u)
#define VFW_E_WRONG_STATE ((HRESULT)0x80040227u)
#define VFW_E_START_TIME_AFTER_END ((HRESULT)0x80040228u)
#define VFW_E_TYPE_NOT_ACCEPTED ((HRESULT)0x8004022Au)
#define VFW_E_SAMPLE_REJECTED ((HRESULT)0x8004022Bu)
#define VFW_E_SAMPLE_REJECTED_EOS ((HRESULT)0x8004022Cu)
#define VFW_E_DUPLICATE_NAME ((HRESULT)0x8004022Du)
#define VFW_E_TIMEOUT ((HRESULT)0x8004022Eu)
#define VFW_E_ENUM_OUT_OF_RANGE ((HRESULT)0x80040230u)
#define VFW_E_UNKNOWN_FILE_TYPE ((HRESULT)0x80040240u)
#define VFW_E_UNSUPPORTED_STREAM ((HRESULT)0x80040265u)
#define VFW_E_SAMPLE_TIME_NOT_SET ((HRESULT)0x80040249u)
#define VFW_E_MEDIA_TIME_NOT_SET ((HRESULT)0x80040251u)
#define VFW_E_NOT_IN_GRAPH ((HRESULT)0x8004025Fu)

#define MERIT_PREFERRED 0x800000
// The same number as the merit=0x00600000 in the sample block of the class registry file, where
// merits are written in hexadecimal.
#define MERIT_NORMAL 0x600000
#define MERIT_UNLIKELY 0x400000
#define MERIT_DO_NOT_USE 0x200000

// Single bits for the dwFlags of IMemAllocator::GetBuffer, so they combine with OR: 2 | 4 = 6 asks
// for a buffer for a non-sync point without waiting for one to come free.
#define AM_GBF_PREVFRAMESKIPPED 1
#define AM_GBF_NOTASYNCPOINT 2
#define AM_GBF_NOWAIT 4

// ---- Structures ------------------------------------------------------------------------
struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  // Has a meaning only when bFixedSizeSamples is set.
  ULONG lSampleSize;
  // Says which structure pbFormat points to; check it together with cbFormat before casting, since
  // the pointer itself is untyped.
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  // A block of cbFormat bytes from the task allocator. Plain assignment of the structure copies
  // only this pointer and pUnk, so two copies then share one block and one reference; an
  // independent copy needs its own block and its own AddRef.
  BYTE* pbFormat;
};

// cbBuffer does not include cbPrefix: the prefix lies in front of the address that a sample's
// GetPointer returns.
struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
// The values rise with activity, and a filter going from stopped to running passes through paused,
// where it gets its resources and first data.
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum QualityMessageType { Famine = 0, Flood = 1 };

// Proportion is in thousandths of the current rate, so 500 asks for half the data and 1000 for no
// change. Late is in 100-ns units and negative when samples arrive early.
struct Quality {
  QualityMessageType Type;
  LONG Proportion;
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};

// Both limits count WCHARs with the terminator, so the longest name has 127 characters and a
// longer one must be cut before it is stored.
#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

struct IBaseFilter;
struct IFilterGraph;
struct IPin;

struct PIN_INFO {
  // Comes from QueryPinInfo with a reference, so the caller releases it when it is not null, even
  // if only the name was wanted.
  IBaseFilter* pFilter;
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  // Counted like PIN_INFO::pFilter, and null while the filter is in no graph.
  IFilterGraph* pGraph;
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// The fields add up to 40 bytes with no padding, the value expected in biSize. For uncompressed
// RGB a negative biHeight means that the rows run from top to bottom.
struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  // In 100-ns units: 25 frames a second give 10,000,000 / 25 = 400,000.
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};

// A block of variable length: bSequenceHeader marks where cbSequenceHeader bytes begin, so copying
// the structure by value would lose all but the first few. Allocate and copy by
// SIZE_MPEG1VIDEOINFO instead of sizeof.
struct MPEG1VIDEOINFO {
  VIDEOINFOHEADER hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  BYTE bSequenceHeader[1];
};
// The MPEG-2 (and H.264/HEVC) video format block: the sequence header, or the parameter
// sets, follow dwSequenceHeader.
struct VIDEOINFOHEADER2 {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  DWORD dwInterlaceFlags;
  DWORD dwCopyProtectFlags;
  // The shape of the displayed picture, not of one pixel: a 720x576 widescreen picture has 16 and
  // 9 here.
  DWORD dwPictAspectRatioX;
  DWORD dwPictAspectRatioY;
  DWORD dwControlFlags;
  DWORD dwReserved2;
  BITMAPINFOHEADER bmiHeader;
};

struct MPEG2VIDEOINFO {
  VIDEOINFOHEADER2 hdr;
  DWORD dwStartTimeCode;
  // Counts bytes although dwSequenceHeader is an array of DWORD: 40 bytes of parameter sets fill
  // ten elements. The array starts at offset 132, so that block takes 172 bytes, while sizeof
  // would also count tail padding.
  DWORD cbSequenceHeader;
  DWORD dwProfile;
  DWORD dwLevel;
  DWORD dwFlags;
  DWORD dwSequenceHeader[1];
};

// Measures from the offset of the array, since sizeof includes the one-byte array and padding: a
// 12-byte header gives 96 + 12 = 108. It reads cbSequenceHeader, so pv must point to a filled-in
// structure.
#define SIZE_MPEG1VIDEOINFO(pv) (FIELD_OFFSET(MPEG1VIDEOINFO, bSequenceHeader[0]) + (pv)->cbSequenceHeader)
#define MPEG1_SEQUENCE_INFO(pv) ((const BYTE*)(pv)->bSequenceHeader)

#pragma pack(push, 1)
// Packing keeps this at 18 bytes where natural alignment would pad it to 20, so data that follows
// the header starts right after cbSize. For PCM, nBlockAlign is channels * bits / 8 and
// nAvgBytesPerSec is that times the rate: 16-bit stereo at 48,000 Hz gives 4 and 192,000.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  // Bytes of format data after this structure, not counting the structure itself.
  WORD cbSize;
};
typedef WAVEFORMATEX* LPWAVEFORMATEX;
typedef WAVEFORMATEX* PWAVEFORMATEX;

// Takes 40 bytes packed, so Format.cbSize must be at least 40 - 18 = 22 before a WAVEFORMATEX
// pointer may be cast to this type.
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    // The bits that carry signal, while Format.wBitsPerSample is the container: 24-bit audio in
    // 32-bit slots has 24 here and 32 there.
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  GUID SubFormat;
};

// Also 40 bytes packed, which makes wfx.cbSize 22.
struct MPEG1WAVEFORMAT {
  WAVEFORMATEX wfx;
  WORD fwHeadLayer;
  DWORD dwHeadBitrate;
  WORD fwHeadMode;
  WORD fwHeadModeExt;
  WORD wHeadEmphasis;
  WORD fwHeadFlags;
  // An MPEG time stamp has 33 bits and does not fit in one DWORD; its top bit goes to dwPTSHigh.
  DWORD dwPTSLow;
  DWORD dwPTSHigh;
};
#pragma pack(pop)

#define WAVE_FORMAT_PCM 1
// A subtype cannot be built from every tag: MEDIASUBTYPE_PCM and MEDIASUBTYPE_MPEG_ADTS_AAC carry
// their tag in the first GUID field, but MEDIASUBTYPE_DTS and MEDIASUBTYPE_DOLBY_AC3 below are
// GUIDs of another family and have to be mapped by hand.
#define WAVE_FORMAT_DTS 0x0008
#define WAVE_FORMAT_MPEG 0x0050
#define WAVE_FORMAT_RAW_AAC1 0x00FF
#define WAVE_FORMAT_MPEG_ADTS_AAC 0x1600
#define WAVE_FORMAT_DOLBY_AC3 0x2000
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

// Three separate sets of bits follow, for fwHeadLayer, fwHeadMode and fwHeadFlags, and their
// values overlap: 0x0001 is layer 1, stereo or the private bit depending on the field. Layer n is
// 1 << (n - 1), so layer 3 is 4.
#define ACM_MPEG_LAYER1 0x0001
#define ACM_MPEG_LAYER2 0x0002
#define ACM_MPEG_LAYER3 0x0004
#define ACM_MPEG_STEREO 0x0001
#define ACM_MPEG_JOINTSTEREO 0x0002
#define ACM_MPEG_DUALCHANNEL 0x0004
#define ACM_MPEG_SINGLECHANNEL 0x0008
#define ACM_MPEG_PRIVATEBIT 0x0001
#define ACM_MPEG_COPYRIGHT 0x0002
#define ACM_MPEG_ORIGINALHOME 0x0004
#define ACM_MPEG_PROTECTIONBIT 0x0008
#define ACM_MPEG_ID_MPEG1 0x0010

// ---- Identifiers -----------------------------------------------------------------------
DEFINE_GUID(IID_IMediaFilter, 0x56a86899, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
// Many of these identifiers differ only in the first field, so a comparison must take in the whole
// GUID.
DEFINE_GUID(IID_IBaseFilter, 0x56a86895, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
DEFINE_GUID(IID_IPin, 0x56a86891, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
DEFINE_GUID(IID_IEnumPins, 0x56a86892, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
DEFINE_GUID(IID_IEnumFilters, 0x56a86893, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
DEFINE_GUID(IID_IEnumMediaTypes, 0x89c31040, 0x846b, 0x11ce, 0x97, 0xd3, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a);
DEFINE_GUID(IID_IMemInputPin, 0x56a8689d, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
DEFINE_GUID(IID_IMemAllocator, 0x56a8689c, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
DEFINE_GUID(IID_IMemAllocatorCallbackTemp, 0x379a0cf0, 0xc1de, 0x11d2, 0xab, 0xf5, 0x00, 0xa0, 0xc9, 0x05, 0xf3,
            0x75);
DEFINE_GUID(IID_IMemAllocatorNotifyCallbackTemp, 0x92980b30, 0xc1de, 0x11d2, 0xab, 0xf5, 0x00, 0xa0, 0xc9, 0x05,
            0xf3, 0x75);
DEFINE_GUID(IID_IMediaSample, 0x56a8689a, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
DEFINE_GUID(IID_IReferenceClock, 0x56a86897, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
DEFINE_GUID(IID_IFilterGraph, 0x56a8689f, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
DEFINE_GUID(IID_IQualityControl, 0x56a868a5, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
DEFINE_GUID(IID_IAMovieSetup, 0xa3d8cec0, 0x7e5a, 0x11cf, 0xbb, 0xc5, 0x00, 0x80, 0x5f, 0x6c, 0xef, 0x20);
DEFINE_GUID(IID_IMediaSeeking, 0x36b73880, 0xc2c8, 0x11cf, 0x8b, 0x46, 0x00, 0x80, 0x5f, 0x6c, 0xef, 0x60);
DEFINE_GUID(IID_IFileSourceFilter, 0x56a868a6, 0x0ad4, 0x11ce, 0xb0, 0x3a, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);

DEFINE_GUID(MEDIATYPE_Video, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);
DEFINE_GUID(MEDIATYPE_Audio, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);
DEFINE_GUID(MEDIATYPE_Stream, 0xe436eb83, 0x524f, 0x11ce, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
DEFINE_GUID(MEDIATYPE_MPEG2_PES, 0xe06d8020, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea);
DEFINE_GUID(MEDIASUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);
DEFINE_GUID(MEDIASUBTYPE_MPEG1Payload, 0xe436eb81, 0x524f, 0x11ce, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
DEFINE_GUID(MEDIASUBTYPE_MPEG1AudioPayload, 0x00000050, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b,
            0x71);
DEFINE_GUID(MEDIASUBTYPE_MPEG2_VIDEO, 0xe06d8026, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea);
DEFINE_GUID(MEDIASUBTYPE_DOLBY_AC3, 0xe06d802c, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea);
DEFINE_GUID(MEDIASUBTYPE_DVD_SUBPICTURE, 0xe06d802d, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb,
            0xea);
DEFINE_GUID(MEDIASUBTYPE_DVD_LPCM_AUDIO, 0xe06d8032, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb,
            0xea);
DEFINE_GUID(MEDIASUBTYPE_DTS, 0xe06d8033, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea);
// Subtypes that are a FOURCC or a wave format tag in the base GUID.
DEFINE_GUID(MEDIASUBTYPE_H264, 0x34363248, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);
// The FOURCC is stored little-endian: 0x43564548 is the bytes 48 45 56 43, "HEVC". The Windows
// branch of streams.h defines the same value, and the two must stay equal for both builds to agree
// on the type.
DEFINE_GUID(MEDIASUBTYPE_HEVC, 0x43564548, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);
DEFINE_GUID(MEDIASUBTYPE_RAW_AAC1, 0x000000ff, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);
DEFINE_GUID(MEDIASUBTYPE_MPEG_ADTS_AAC, 0x00001600, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b,
            0x71);
// Each FORMAT_ value except FORMAT_None names the structure behind pbFormat: here MPEG2VIDEOINFO,
// and below MPEG1VIDEOINFO, WAVEFORMATEX and VIDEOINFOHEADER in that order.
DEFINE_GUID(FORMAT_MPEG2Video, 0xe06d80e3, 0xdb46, 0x11cf, 0xb4, 0xd1, 0x00, 0x80, 0x5f, 0x6c, 0xbb, 0xea);
DEFINE_GUID(FORMAT_None, 0x0f6417d6, 0xc318, 0x11d0, 0xa4, 0x3f, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96);
DEFINE_GUID(FORMAT_MPEGVideo, 0x05589f82, 0xc356, 0x11ce, 0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a);
DEFINE_GUID(FORMAT_WaveFormatEx, 0x05589f81, 0xc356, 0x11ce, 0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a);
DEFINE_GUID(FORMAT_VideoInfo, 0x05589f80, 0xc356, 0x11ce, 0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a);

// ---- Interfaces ------------------------------------------------------------------------
struct IEnumPins;
struct IEnumMediaTypes;
struct IEnumFilters;
struct IReferenceClock;
struct IMediaSample;
struct IMemAllocator;

// In this and the other interfaces the order of declaration fixes the vtable slots. A host and a
// module built apart agree only on that order, so inserting or moving a method breaks calls
// between them.
struct IReferenceClock : public IUnknown {
  STDMETHOD(GetTime)(REFERENCE_TIME* pTime) = 0;
  STDMETHOD(AdviseTime)(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                        DWORD_PTR* pdwAdviseCookie) = 0;
  STDMETHOD(AdvisePeriodic)(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                            DWORD_PTR* pdwAdviseCookie) = 0;
  STDMETHOD(Unadvise)(DWORD_PTR dwAdviseCookie) = 0;

 protected:
  // Protected, so that delete through an interface pointer does not compile and objects end
  // through Release; not virtual, so that it adds no slot to the vtable. The other interfaces do
  // the same.
  ~IReferenceClock() = default;
};

// Derives from IPersist, so GetClassID takes the slot before Stop.
struct IMediaFilter : public IPersist {
  STDMETHOD(Stop)() = 0;
  STDMETHOD(Pause)() = 0;
  // tStart is the clock time at which stream time is zero: with tStart 50,000,000, a sample
  // stamped 10,000,000 is due when the clock reads 60,000,000.
  STDMETHOD(Run)(REFERENCE_TIME tStart) = 0;
  // May succeed with VFW_S_STATE_INTERMEDIATE while a change is still under way, or with
  // VFW_S_CANT_CUE from a paused filter that has no data to deliver, so test for more than
  // failure.
  STDMETHOD(GetState)(DWORD dwMilliSecsTimeout, FILTER_STATE* State) = 0;
  STDMETHOD(SetSyncSource)(IReferenceClock* pClock) = 0;
  STDMETHOD(GetSyncSource)(IReferenceClock** pClock) = 0;

 protected:
  ~IMediaFilter() = default;
};

struct IBaseFilter : public IMediaFilter {
  STDMETHOD(EnumPins)(IEnumPins** ppEnum) = 0;
  STDMETHOD(FindPin)(LPCWSTR Id, IPin** ppPin) = 0;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO* pInfo) = 0;
  // A null graph tells the filter that it is leaving. The filter keeps pGraph without a reference,
  // because the graph already holds one on the filter and a second one back would keep both alive
  // for good.
  STDMETHOD(JoinFilterGraph)(IFilterGraph* pGraph, LPCWSTR pName) = 0;
  STDMETHOD(QueryVendorInfo)(LPWSTR* pVendorInfo) = 0;

 protected:
  ~IBaseFilter() = default;
};

struct IEnumFilters : public IUnknown {
  // Returns S_FALSE when fewer than cFilters were left, and each filter handed out carries a
  // reference for the caller.
  STDMETHOD(Next)(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cFilters) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumFilters** ppEnum) = 0;

 protected:
  ~IEnumFilters() = default;
};

struct IFilterGraph : public IUnknown {
  STDMETHOD(AddFilter)(IBaseFilter* pFilter, LPCWSTR pName) = 0;
  STDMETHOD(RemoveFilter)(IBaseFilter* pFilter) = 0;
  STDMETHOD(EnumFilters)(IEnumFilters** ppEnum) = 0;
  STDMETHOD(FindFilterByName)(LPCWSTR pName, IBaseFilter** ppFilter) = 0;
  STDMETHOD(ConnectDirect)(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(Reconnect)(IPin* ppin) = 0;
  STDMETHOD(Disconnect)(IPin* ppin) = 0;
  STDMETHOD(SetDefaultSyncSource)() = 0;

 protected:
  ~IFilterGraph() = default;
};

struct IPin : public IUnknown {
  // Called on the pin that starts the connection, which then calls ReceiveConnection on
  // pReceivePin; a null pmt leaves the choice of type to the pins.
  STDMETHOD(Connect)(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(ReceiveConnection)(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(Disconnect)() = 0;
  STDMETHOD(ConnectedTo)(IPin** pPin) = 0;
  // Fills the caller's structure with a copy whose format block the caller must free.
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(QueryPinInfo)(PIN_INFO* pInfo) = 0;
  STDMETHOD(QueryDirection)(PIN_DIRECTION* pPinDir) = 0;
  STDMETHOD(QueryId)(LPWSTR* Id) = 0;
  // Refuses with S_FALSE, which SUCCEEDED accepts; compare with S_OK.
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* pmt) = 0;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** ppEnum) = 0;
  STDMETHOD(QueryInternalConnections)(IPin** apPin, ULONG* nPin) = 0;
  STDMETHOD(EndOfStream)() = 0;
  // Arrives outside the streaming thread, so that it can release a Receive that is blocked.
  // Samples are refused from here until EndFlush.
  STDMETHOD(BeginFlush)() = 0;
  STDMETHOD(EndFlush)() = 0;
  STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;

 protected:
  ~IPin() = default;
};

struct IEnumPins : public IUnknown {
  STDMETHOD(Next)(ULONG cPins, IPin** ppPins, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cPins) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumPins** ppEnum) = 0;

 protected:
  ~IEnumPins() = default;
};

struct IEnumMediaTypes : public IUnknown {
  // Each returned type is a task-allocator block of its own: the caller frees its pbFormat,
  // releases its pUnk and then frees the structure.
  STDMETHOD(Next)(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cMediaTypes) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumMediaTypes** ppEnum) = 0;

 protected:
  ~IEnumMediaTypes() = default;
};

struct IMediaSample : public IUnknown {
  STDMETHOD(GetPointer)(BYTE** ppBuffer) = 0;
  // The capacity of the buffer, returned directly and not as an HRESULT; GetActualDataLength tells
  // how much of it holds data.
  STDMETHOD_(LONG, GetSize)() = 0;
  STDMETHOD(GetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
  STDMETHOD(SetTime)(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
  // Answers S_OK or S_FALSE, as do IsPreroll and IsDiscontinuity, so SUCCEEDED would take both
  // answers for yes.
  STDMETHOD(IsSyncPoint)() = 0;
  STDMETHOD(SetSyncPoint)(BOOL bIsSyncPoint) = 0;
  STDMETHOD(IsPreroll)() = 0;
  STDMETHOD(SetPreroll)(BOOL bIsPreroll) = 0;
  STDMETHOD_(LONG, GetActualDataLength)() = 0;
  STDMETHOD(SetActualDataLength)(LONG lLen) = 0;
  // Gives S_FALSE and a null type when the format is unchanged since the previous sample;
  // otherwise the caller frees the returned copy.
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** ppMediaType) = 0;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* pMediaType) = 0;
  STDMETHOD(IsDiscontinuity)() = 0;
  STDMETHOD(SetDiscontinuity)(BOOL bDiscontinuity) = 0;
  STDMETHOD(GetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
  STDMETHOD(SetMediaTime)(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;

 protected:
  ~IMediaSample() = default;
};

struct IMemAllocator : public IUnknown {
  // pActual may differ from the request, so a caller that needs a minimum size has to check it.
  // Sizes are set before Commit, and buffers can be had only after it.
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) = 0;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* pProps) = 0;
  STDMETHOD(Commit)() = 0;
  // Makes a GetBuffer that is waiting return with a failure, which is what lets a streaming thread
  // end when its filter stops.
  STDMETHOD(Decommit)() = 0;
  STDMETHOD(GetBuffer)(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                       DWORD dwFlags) = 0;
  // Reached from a sample's last Release; users of a sample release the sample instead of calling
  // this.
  STDMETHOD(ReleaseBuffer)(IMediaSample* pBuffer) = 0;

 protected:
  ~IMemAllocator() = default;
};

struct IMemAllocatorNotifyCallbackTemp : public IUnknown {
  STDMETHOD(NotifyRelease)() = 0;

 protected:
  ~IMemAllocatorNotifyCallbackTemp() = default;
};

struct IMemAllocatorCallbackTemp : public IMemAllocator {
  STDMETHOD(SetNotify)(IMemAllocatorNotifyCallbackTemp* pNotify) = 0;
  // A snapshot: another thread may take or return a buffer before the caller acts on it.
  STDMETHOD(GetFreeCount)(LONG* plBuffersFree) = 0;

 protected:
  ~IMemAllocatorCallbackTemp() = default;
};

struct IMemInputPin : public IUnknown {
  STDMETHOD(GetAllocator)(IMemAllocator** ppAllocator) = 0;
  STDMETHOD(NotifyAllocator)(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* pProps) = 0;
  // The sample is lent for the length of the call, so a pin that keeps it longer adds a reference.
  // S_FALSE tells the sender to stop delivering, though it counts as success.
  STDMETHOD(Receive)(IMediaSample* pSample) = 0;
  STDMETHOD(ReceiveMultiple)(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) = 0;
  STDMETHOD(ReceiveCanBlock)() = 0;

 protected:
  ~IMemInputPin() = default;
};

struct IQualityControl : public IUnknown {
  STDMETHOD(Notify)(IBaseFilter* pSelf, Quality q) = 0;
  STDMETHOD(SetSink)(IQualityControl* piqc) = 0;

 protected:
  ~IQualityControl() = default;
};

struct IAMovieSetup : public IUnknown {
  STDMETHOD(Register)() = 0;
  STDMETHOD(Unregister)() = 0;

 protected:
  ~IAMovieSetup() = default;
};

struct IFileSourceFilter : public IUnknown {
  STDMETHOD(Load)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) = 0;
  // The name comes back as a task-allocator string that the caller frees with CoTaskMemFree.
  STDMETHOD(GetCurFile)(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) = 0;

 protected:
  ~IFileSourceFilter() = default;
};
