// CMediaType: an AM_MEDIA_TYPE that owns its format block (from the task allocator).
#pragma once
#ifdef _WIN32
#include <windows.h>
#include <mmreg.h>
#include <strmif.h>
#else
#include <win32/dshow.h>
#endif

class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();  // all zero but bFixedSizeSamples TRUE and lSampleSize 1
  explicit CMediaType(const GUID* majortype);
  CMediaType(const AM_MEDIA_TYPE& mt, HRESULT* phr = nullptr);  // deep copy
  CMediaType(const CMediaType& mt, HRESULT* phr = nullptr);     // deep copy
  ~CMediaType();

  CMediaType& operator=(const CMediaType& mt);
  CMediaType& operator=(const AM_MEDIA_TYPE& mt);
  // Equal when major type, subtype, format type, format size and format bytes are equal.
  bool operator==(const CMediaType& mt) const;
  bool operator!=(const CMediaType& mt) const { return !(*this == mt); }

  HRESULT Set(const CMediaType& mt);
  HRESULT Set(const AM_MEDIA_TYPE& mt);
  BOOL IsValid() const;  // a major type is set

  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* ptype) { majortype = *ptype; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* ptype) { subtype = *ptype; }
  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* ptype) { formattype = *ptype; }
  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const { return bFixedSizeSamples ? lSampleSize : 0; }
  void SetSampleSize(ULONG sz);
  void SetVariableSize() { bFixedSizeSamples = FALSE; }
  void SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }

  BYTE* Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  BOOL SetFormat(const BYTE* pFormat, ULONG length);  // copies
  void ResetFormatBuffer();
  BYTE* AllocFormatBuffer(ULONG length);    // a fresh block, old contents dropped
  BYTE* ReallocFormatBuffer(ULONG length);  // keeps what fits
  void InitMediaType();
  BOOL MatchesPartial(const CMediaType* ppartial) const;
  BOOL IsPartiallySpecified() const;
};

// Free the format block of a media type and clear its pUnk; the record itself stays.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt);
// Free a media type made by CreateMediaType (or handed out by an enumerator).
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt);
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc);
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);
// MEDIATYPE_Audio with FORMAT_WaveFormatEx from a WAVEFORMATEX; subtype from the format tag,
// or the sub-format of WAVE_FORMAT_EXTENSIBLE. For PCM the block is 18 bytes with cbSize 0.
HRESULT WINAPI CreateAudioMediaType(const WAVEFORMATEX* pwfx, AM_MEDIA_TYPE* pmt, BOOL bSetFormat);
