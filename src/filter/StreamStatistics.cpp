// IStreamStatistics on CStreamFilter: what the receiver took in and lost, what the parser
// stepped over and what each pin delivered, since Vod_Init or the last reset. The counts
// are advanced on the receiver's worker; here they are only read (whole, without locks on
// the data path) and given a new base.
#include <cstddef>
#include <cstring>

#include "delivery/StreamOutputPin.h"
#include "filter/StreamFilter.h"
#include "parser/StreamParser.h"
#include "parser/StreamParserBase.h"
#include "receiver/StreamReceiver.h"
#include "transport/TransportDemux.h"

namespace {

// What the header promises is enough: the fields up to and with the pin count.
const ULONG kLeastSize = offsetof(STREAM_STATISTICS, cPins) + sizeof(ULONG);

}  // namespace

HRESULT STDMETHODCALLTYPE CStreamFilter::GetStatistics(STREAM_STATISTICS* pStats) {
  if (!pStats) return E_POINTER;
  const ULONG cbCaller = pStats->cbSize;
  if (cbCaller < kLeastSize) return E_INVALIDARG;

  STREAM_STATISTICS stats;
  std::memset(&stats, 0, sizeof stats);
  stats.cbSize = cbCaller < sizeof stats ? cbCaller : static_cast<ULONG>(sizeof stats);
  stats.ullKernelDrops = STATS_UNKNOWN;
  {
    CAutoLock lock(&m_csStatistics);
    if (m_pReceiver) {
      CStreamReceiver::Counters& counters = m_pReceiver->GetCounters();
      stats.ulSocketState = m_pReceiver->GetSocketState();
      stats.wPort = m_pReceiver->GetPort();
      stats.ullDatagrams = counters.datagrams.Read();
      stats.ullBytes = counters.bytes.Read();
      stats.ullTooLong = counters.tooLong.Read();
      stats.ullDrained = counters.drained.Read();
      stats.ullFlowDropped = counters.flowDropped.Read();
      stats.ullChunks = counters.chunks.Read();
      stats.ullPauseRequests = counters.pauses.Read();
      stats.ullContinueRequests = counters.continues.Read();
      stats.ullDataRequests = counters.dataRequests.Read();
      stats.ulRecordWriteFailed = m_pReceiver->RecordWriteFailed() ? 1 : 0;
      stats.ullFirstBytesDatagrams = counters.firstBytes.Read();
      stats.ullRtpLost = counters.rtp.lost.Read();
      stats.ullRtpDuplicates = counters.rtp.duplicates.Read();
      stats.ullRtpReordered = counters.rtp.reordered.Read();
      stats.ullRtpNotRtp = counters.rtp.notRtp.Read();
      stats.ullRtpNewRuns = counters.rtp.newRuns.Read();
      stats.ulSocketBuffer = m_pReceiver->GetSocketBuffer();
      ULONGLONG ullDrops = 0;
      if (m_pReceiver->ReadKernelDrops(&ullDrops)) {
        stats.ullKernelDrops = ullDrops >= m_ullKernelDropsBase ? ullDrops - m_ullKernelDropsBase : 0;
      }
    }
    // The statistics lock keeps a second Vod_Init from deleting the parser meanwhile (not
    // the data lock, which the worker may hold while it waits for a chunk held downstream).
    if (m_pParser) stats.ullSkippedBytes = m_pParser->SkippedBytes().Read();
    if (m_pParser) stats.ullRebases = m_pParser->Rebases().Read();
    if (m_pParser) {
      TransportCounters& ts = m_pParser->GetTransportCounters();
      stats.ullTsPackets = ts.packets.Read();
      stats.ullTsContinuityErrors = ts.continuityErrors.Read();
      stats.ullTsErrorPackets = ts.errorPackets.Read();
      stats.ullTsScrambled = ts.scrambled.Read();
      stats.ullTsSectionCrcErrors = ts.crcErrors.Read();
      stats.ullTsPesDropped = ts.pesDropped.Read();
      stats.ullTsUntypedStreams = ts.untypedStreams.Read();
      stats.ullHeaderlessStreams = m_pParser->HeaderlessStreams();
    }
    CStreamParser* pParser = dynamic_cast<CStreamParser*>(m_pParser);
    if (pParser && pParser->GetTransport()) {
      for (const STREAM_UNTYPED_STREAM& untyped : pParser->GetTransport()->Untyped())
        if (stats.cUntyped < STATS_MAX_UNTYPED) stats.Untyped[stats.cUntyped++] = untyped;
    }
    CAutoLock list(&m_csPinList);
    for (POSITION pos = m_Pins.GetHeadPosition(); pos && stats.cPins < STATS_MAX_PINS;) {
      CStreamOutputPin::Counters& counters = m_Pins.GetNext(pos)->GetCounters();
      STREAM_PIN_STATISTICS& pin = stats.Pins[stats.cPins++];
      pin.ullPackets = counters.packets.Read();
      pin.ullBytes = counters.bytes.Read();
      pin.ullNoQueue = counters.noQueue.Read();
      pin.ullRefused = counters.refused.Read();
      stats.PinsEx[stats.cPins - 1].ullHeldBeforeRap = counters.heldBeforeRap.Read();
      STREAM_PIN_STATISTICS_EX& pinEx = stats.PinsEx[stats.cPins - 1];
      pinEx.ullDiscontinuities = counters.discontinuities.Read();
      pinEx.ullContinuityErrors = counters.continuityErrors.Read();
      pinEx.ullBreakDropped = counters.breakDropped.Read();
    }
  }
  // A caller built against a shorter structure gets the fields it knows, and a pin count
  // that does not run past its table.
  if (stats.cbSize < sizeof stats) {
    // The entries of a table at this offset that the caller's size holds.
    auto fit = [&](size_t offset, size_t cbEntry) {
      return static_cast<ULONG>(stats.cbSize > offset ? (stats.cbSize - offset) / cbEntry : 0);
    };
    const ULONG cFit = fit(offsetof(STREAM_STATISTICS, Pins), sizeof(STREAM_PIN_STATISTICS));
    if (stats.cPins > cFit) stats.cPins = cFit;
    const ULONG cUntypedFit = fit(offsetof(STREAM_STATISTICS, Untyped), sizeof(STREAM_UNTYPED_STREAM));
    if (stats.cUntyped > cUntypedFit) stats.cUntyped = cUntypedFit;
  }
  std::memcpy(pStats, &stats, stats.cbSize);
  return S_OK;
}

void CStreamFilter::CountKernelDropsFrom(ULONGLONG ullDrops) {
  CAutoLock lock(&m_csStatistics);
  m_ullKernelDropsBase = ullDrops;
}

HRESULT STDMETHODCALLTYPE CStreamFilter::ResetStatistics() {
  CAutoLock lock(&m_csStatistics);
  if (m_pReceiver) {
    CStreamReceiver::Counters& counters = m_pReceiver->GetCounters();
    CStatCounter* receiverCounters[] = {&counters.datagrams,     &counters.bytes,       &counters.tooLong,
                                        &counters.drained,       &counters.flowDropped, &counters.chunks,
                                        &counters.pauses,        &counters.continues,   &counters.dataRequests,
                                        &counters.firstBytes,    &counters.rtp.lost,    &counters.rtp.duplicates,
                                        &counters.rtp.reordered, &counters.rtp.notRtp,  &counters.rtp.newRuns};
    for (CStatCounter* pCounter : receiverCounters) pCounter->Reset();
    ULONGLONG ullDrops = 0;
    m_ullKernelDropsBase = m_pReceiver->ReadKernelDrops(&ullDrops) ? ullDrops : 0;
  }
  if (m_pParser) m_pParser->SkippedBytes().Reset();
  if (m_pParser) m_pParser->Rebases().Reset();
  if (m_pParser) {
    TransportCounters& ts = m_pParser->GetTransportCounters();
    CStatCounter* tsCounters[] = {&ts.packets,   &ts.continuityErrors, &ts.errorPackets,  &ts.scrambled,
                                  &ts.crcErrors, &ts.pesDropped,       &ts.untypedStreams};
    for (CStatCounter* pCounter : tsCounters) pCounter->Reset();
  }
  CAutoLock list(&m_csPinList);
  for (POSITION pos = m_Pins.GetHeadPosition(); pos;) {
    CStreamOutputPin::Counters& counters = m_Pins.GetNext(pos)->GetCounters();
    counters.packets.Reset();
    counters.bytes.Reset();
    counters.noQueue.Reset();
    counters.refused.Reset();
    counters.heldBeforeRap.Reset();
    counters.discontinuities.Reset();
    counters.continuityErrors.Reset();
    counters.breakDropped.Reset();
  }
  return S_OK;
}
