// The preset form of Init: the stream kind and media types come from the application,
// stored in the filter. Kept apart from the rest of the parser so that only this file
// needs the filter's declaration.
#include "delivery/SampleSink.h"
#include "filter/StreamFilter.h"
#include "parser/StreamParser.h"

ULONG CStreamParser::ReadProgramChoice(CStreamFilter* pFilter) {
  CAutoLock lock(pFilter->GetStateLock());
  return pFilter->GetReceiveOptions().ulProgram;
}

HRESULT CStreamParser::InitPreset() {
  if (m_pFilter == nullptr) return S_FALSE;

  m_nStreamKind = m_pFilter->GetPresetKind();
  CMediaType mtVideo(m_pFilter->GetPresetVideoType());
  CMediaType mtAudio(m_pFilter->GetPresetAudioType());

  if (m_nStreamKind == STREAM_MPEG1) {
    m_Video.bStreamId = 0xE0;
    m_Video.pSink = CreatePin(L"Video");
    if (m_Video.pSink != nullptr) m_Video.pSink->AddMediaType(&mtVideo);
    m_Audio.bStreamId = 0xC0;
    m_Audio.pSink = CreatePin(L"Audio");
    if (m_Audio.pSink != nullptr) m_Audio.pSink->AddMediaType(&mtAudio);
  } else if (m_nStreamKind == STREAM_MPEG2) {
    AddStream(0xC0, L"Audio", &mtAudio, FALSE, FALSE, 0);
    AddStream(0xE0, L"Video", &mtVideo, TRUE, FALSE, 0);
  }
  return S_OK;
}
