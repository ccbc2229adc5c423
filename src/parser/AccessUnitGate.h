// CAccessUnitGate: where an H.264 or HEVC pin may start, and what it carries. It reads the
// NAL units of each payload, keeps the newest parameter sets, and holds the pin shut until
// the first random access point: an IDR (H.264) or IRAP (HEVC) picture with its parameter
// sets seen, or a payload the transport marks as one. A decoder can start at every later
// IDR/IRAP picture too; a new sequence parameter set changes the pin's type from the
// next picture on.
#pragma once
#include <baseclasses/streams.h>

#include "parser/VideoParameterSets.h"

enum ParameterSetCodec { CODEC_H264, CODEC_HEVC };

class CAccessUnitGate {
 public:
  explicit CAccessUnitGate(ParameterSetCodec codec);

  struct CVerdict {
    BOOL bDeliver;    // FALSE: held back, before the first random access point
    BOOL bSyncPoint;  // a decoder can start here
    BOOL bNewType;    // the parameter sets changed: BuildMediaType gives the type from here on
  };
  // One payload in stream order. bRandomAccess: the transport marks it as a random access
  // point.
  CVerdict Examine(const BYTE* p, ULONG cb, BOOL bRandomAccess);

  BOOL HasParameterSets() const;
  BOOL IsOpen() const { return m_bOpen; }
  // The type from the newest parameter sets; VFW_E_UNKNOWN_FILE_TYPE before they are seen.
  HRESULT BuildMediaType(CMediaType* pmt) const;

  static const ULONG MAX_PARAMETER_SET_BYTES = 512;

 private:
  struct CParameterSet {
    BYTE ab[MAX_PARAMETER_SET_BYTES];
    ULONG cb;
  };
  // A whole NAL unit (header included, no start code). Returns TRUE for a picture that
  // starts a random access point, and sets *pbPicture for any coded picture.
  BOOL ReadNalUnit(const BYTE* p, ULONG cb, BOOL* pbPicture);
  void Keep(CParameterSet* pSet, const BYTE* p, ULONG cb);
  // Keep, for a set whose change changes the type (VPS, SPS).
  void KeepChanging(CParameterSet* pSet, const BYTE* p, ULONG cb);

  ParameterSetCodec m_Codec;
  CParameterSet m_Vps;
  CParameterSet m_Sps;
  CParameterSet m_Pps;
  CVideoParameters m_Params;
  LONGLONG m_llVpsFrameTime;
  BOOL m_bOpen;
  BOOL m_bTypePending;
};
