// CMediaType and the media-type helpers. Format blocks always come from the task
// allocator, so that a block may be freed by whoever ends up holding the type.
#include <baseclasses/mtype.h>

#ifdef _WIN32
#include <objbase.h>
#include <uuids.h>
#endif

#include <cstring>

// ---- Helpers -------------------------------------------------------------------------

void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt) {
  // The fields are cleared after the release, so a second call on the same record finds nothing
  // left to free.
  if (mt.pbFormat != nullptr) CoTaskMemFree(mt.pbFormat);
  mt.cbFormat = 0;
  mt.pbFormat = nullptr;
  if (mt.pUnk != nullptr) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

// The record itself is freed too, so it must come from the task allocator; a record on the stack
// or inside another object takes FreeMediaType instead.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt) {
  if (pmt == nullptr) return;
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) {
  if (pmtTarget == nullptr || pmtSource == nullptr) return E_POINTER;
  // Copying onto itself must stop here, because the lines below clear the target's format fields,
  // which would be the source's as well.
  if (pmtTarget == pmtSource) return S_OK;
  *pmtTarget = *pmtSource;
  // The target's former block and pUnk are overwritten, not freed, so the target may be raw
  // memory. A caller whose target owns something frees it first, as Set does.
  pmtTarget->cbFormat = 0;
  pmtTarget->pbFormat = nullptr;
  if (pmtSource->cbFormat != 0 && pmtSource->pbFormat != nullptr) {
    BYTE* pFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
    if (pFormat == nullptr) {
      // The pointer was copied but not yet counted; clearing it keeps a later FreeMediaType from
      // releasing a reference never taken.
      pmtTarget->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(pFormat, pmtSource->pbFormat, pmtSource->cbFormat);
    pmtTarget->pbFormat = pFormat;
    pmtTarget->cbFormat = pmtSource->cbFormat;
  }
  if (pmtTarget->pUnk != nullptr) pmtTarget->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
  if (pSrc == nullptr) return nullptr;
  AM_MEDIA_TYPE* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (pmt == nullptr) return nullptr;
  if (FAILED(CopyMediaType(pmt, pSrc))) {
    // A failed copy leaves neither a block nor a pUnk behind, so only the record has to go.
    CoTaskMemFree(pmt);
    return nullptr;
  }
  return pmt;
}

HRESULT WINAPI CreateAudioMediaType(const WAVEFORMATEX* pwfx, AM_MEDIA_TYPE* pmt, BOOL bSetFormat) {
  if (pwfx == nullptr || pmt == nullptr) return E_POINTER;

  GUID subtype;
  if (pwfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // The sub-format lies at byte 24, inside the 22 extra bytes that cbSize must announce;
    // a shorter format does not hold it, and its bytes are not read.
    if (pwfx->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return E_INVALIDARG;
    std::memcpy(&subtype, reinterpret_cast<const BYTE*>(pwfx) + FIELD_OFFSET(WAVEFORMATEXTENSIBLE, SubFormat),
                sizeof subtype);
  } else {
    subtype = MEDIASUBTYPE_PCM;
    // Format tags map to subtypes by replacing the first field of the PCM GUID. Tag 1 gives
    // MEDIASUBTYPE_PCM itself, and tag 3 gives the same GUID beginning with 00000003.
    subtype.Data1 = pwfx->wFormatTag;
  }

  pmt->majortype = MEDIATYPE_Audio;
  pmt->subtype = subtype;
  pmt->bFixedSizeSamples = TRUE;
  pmt->bTemporalCompression = FALSE;
  // One sample is one block across all channels, such as 4 bytes for 16-bit stereo.
  pmt->lSampleSize = pwfx->nBlockAlign;
  pmt->formattype = FORMAT_WaveFormatEx;
  // Any earlier pUnk is overwritten without a release, and without bSetFormat the format fields
  // keep what they held, so the caller prepares the record beforehand.
  pmt->pUnk = nullptr;

  if (bSetFormat) {
    // PCM carries no extra bytes, whatever cbSize says.
    const bool pcm = pwfx->wFormatTag == WAVE_FORMAT_PCM;
    // An extensible format with cbSize 22 takes 18 + 22 = 40 bytes.
    const ULONG cbFormat = pcm ? sizeof(WAVEFORMATEX) : sizeof(WAVEFORMATEX) + pwfx->cbSize;
    BYTE* pFormat = static_cast<BYTE*>(CoTaskMemAlloc(cbFormat));
    if (pFormat == nullptr) return E_OUTOFMEMORY;
    if (pcm) {
      // Only the 16 bytes ahead of cbSize are read, so a PCM source that ends there is enough.
      std::memcpy(pFormat, pwfx, FIELD_OFFSET(WAVEFORMATEX, cbSize));
      const WORD cbSize = 0;
      std::memcpy(pFormat + FIELD_OFFSET(WAVEFORMATEX, cbSize), &cbSize, sizeof cbSize);
    } else {
      std::memcpy(pFormat, pwfx, cbFormat);
    }
    pmt->cbFormat = cbFormat;
    pmt->pbFormat = pFormat;
  }
  return S_OK;
}

// ---- CMediaType ----------------------------------------------------------------------

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* type) {
  InitMediaType();
  majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& mt, HRESULT* phr) {
  InitMediaType();
  HRESULT hr = CopyMediaType(this, &mt);
  // phr is written only on failure, so the caller sets it to S_OK beforehand.
  if (FAILED(hr) && phr != nullptr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType& mt, HRESULT* phr) : AM_MEDIA_TYPE() {
  InitMediaType();
  HRESULT hr = CopyMediaType(this, &mt);
  if (FAILED(hr) && phr != nullptr) *phr = hr;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

// Assignment drops the result of the copy; call Set where running out of memory must be noticed.
CMediaType& CMediaType::operator=(const CMediaType& mt) {
  Set(mt);
  return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& mt) {
  Set(mt);
  return *this;
}

// Sample size, the fixed-size and compression flags and pUnk take no part in the comparison.
bool CMediaType::operator==(const CMediaType& mt) const {
  if (!IsEqualGUID(majortype, mt.majortype) || !IsEqualGUID(subtype, mt.subtype) ||
      !IsEqualGUID(formattype, mt.formattype) || cbFormat != mt.cbFormat)
    return false;
  if (cbFormat == 0) return true;
  if (pbFormat == nullptr || mt.pbFormat == nullptr) return pbFormat == mt.pbFormat;
  return std::memcmp(pbFormat, mt.pbFormat, cbFormat) == 0;
}

HRESULT CMediaType::Set(const CMediaType& mt) { return Set(static_cast<const AM_MEDIA_TYPE&>(mt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& mt) {
  // Setting a type to itself must return before the free below, which would destroy the source.
  if (&mt == static_cast<const AM_MEDIA_TYPE*>(this)) return S_OK;
  FreeMediaType(*this);
  return CopyMediaType(this, &mt);
}

BOOL CMediaType::IsValid() const { return IsEqualGUID(majortype, GUID_NULL) ? FALSE : TRUE; }

void CMediaType::SetSampleSize(ULONG sz) {
  // Zero stands for variable size. lSampleSize keeps its old value, but GetSampleSize then reports
  // 0.
  if (sz == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = sz;
  }
}

BOOL CMediaType::SetFormat(const BYTE* pFormat, ULONG length) {
  if (length == 0 || pFormat == nullptr) {
    ResetFormatBuffer();
    // Both cases clear the format, but a null pointer with a nonzero length counts as an error.
    return length == 0 ? TRUE : FALSE;
  }
  BYTE* pBlock = AllocFormatBuffer(length);
  if (pBlock == nullptr) return FALSE;
  std::memcpy(pBlock, pFormat, length);
  return TRUE;
}

void CMediaType::ResetFormatBuffer() {
  if (pbFormat != nullptr) CoTaskMemFree(pbFormat);
  cbFormat = 0;
  pbFormat = nullptr;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  BYTE* pBlock = static_cast<BYTE*>(CoTaskMemAlloc(length));
  // The new block is obtained before the old one is freed, so a failure leaves the current format
  // intact. The new bytes are uninitialised.
  if (pBlock == nullptr) return nullptr;
  ResetFormatBuffer();
  pbFormat = pBlock;
  cbFormat = length;
  return pBlock;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  if (length == cbFormat && pbFormat != nullptr) return pbFormat;
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  BYTE* pBlock = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (pBlock == nullptr) return nullptr;
  // Growing from 18 to 40 bytes keeps the 18 and leaves the other 22 uninitialised; shrinking from
  // 40 to 18 keeps the first 18.
  if (pbFormat != nullptr) std::memcpy(pBlock, pbFormat, cbFormat < length ? cbFormat : length);
  ResetFormatBuffer();
  pbFormat = pBlock;
  cbFormat = length;
  return pBlock;
}

// Nothing is freed here, so a type that owns a block or a pUnk goes through FreeMediaType first.
void CMediaType::InitMediaType() {
  majortype = GUID_NULL;
  subtype = GUID_NULL;
  bFixedSizeSamples = TRUE;
  bTemporalCompression = FALSE;
  lSampleSize = 1;
  formattype = GUID_NULL;
  pUnk = nullptr;
  cbFormat = 0;
  pbFormat = nullptr;
}

// GUID_NULL in the partial type matches anything: one with only MEDIATYPE_Audio set accepts every
// audio type.
BOOL CMediaType::MatchesPartial(const CMediaType* ppartial) const {
  if (!IsEqualGUID(ppartial->majortype, GUID_NULL) && !IsEqualGUID(majortype, ppartial->majortype)) return FALSE;
  if (!IsEqualGUID(ppartial->subtype, GUID_NULL) && !IsEqualGUID(subtype, ppartial->subtype)) return FALSE;
  if (!IsEqualGUID(ppartial->formattype, GUID_NULL)) {
    // Once a format type is given, the whole format block must match as well, not just the GUID.
    if (!IsEqualGUID(formattype, ppartial->formattype) || cbFormat != ppartial->cbFormat) return FALSE;
    if (cbFormat != 0 && (pbFormat == nullptr || ppartial->pbFormat == nullptr ||
                          std::memcmp(pbFormat, ppartial->pbFormat, cbFormat) != 0))
      return FALSE;
  }
  return TRUE;
}

// A missing subtype alone does not make the type partial.
BOOL CMediaType::IsPartiallySpecified() const {
  return IsEqualGUID(majortype, GUID_NULL) || IsEqualGUID(formattype, GUID_NULL) ? TRUE : FALSE;
}
