// IStreamStatistics on CStreamFilter: what the receiver took in and lost, what the parser
// stepped over and what each pin delivered, since Vod_Init or the last reset. The counts
// are advanced on the receiver's worker; here they are only read (whole, without locks on
// the data path) and given a new base.
#include <array>
#include <cstddef>
#include <cstring>

#include "delivery/StreamOutputPin.h"
#include "filter/StreamFilter.h"
#include "parser/StreamParserBase.h"
#include "receiver/StreamReceiver.h"
#include "transport/TransportDemux.h"

namespace {

// What the header promises is enough: the fields up to and with the pin count.
const ULONG kLeastSize = offsetof(STREAM_STATISTICS, cPins) + sizeof(ULONG);

// Each counter beside the field that reports it: GetStatistics reads through these tables
// and ResetStatistics resets the same counters, so neither can miss one the other has.
struct CountedField {
  CStatCounter* pCounter;
  ULONGLONG* pField;
};

std::array<CountedField, 15> ReceiverFields(CStreamReceiver::Counters& c, STREAM_STATISTICS& s) {
  return {{{&c.datagrams, &s.ullDatagrams},
           {&c.bytes, &s.ullBytes},
           {&c.tooLong, &s.ullTooLong},
           {&c.drained, &s.ullDrained},
           {&c.flowDropped, &s.ullFlowDropped},
           {&c.chunks, &s.ullChunks},
           {&c.pauses, &s.ullPauseRequests},
           {&c.continues, &s.ullContinueRequests},
           {&c.dataRequests, &s.ullDataRequests},
           {&c.firstBytes, &s.ullFirstBytesDatagrams},
           {&c.rtp.lost, &s.ullRtpLost},
           {&c.rtp.duplicates, &s.ullRtpDuplicates},
           {&c.rtp.reordered, &s.ullRtpReordered},
           {&c.rtp.notRtp, &s.ullRtpNotRtp},
           {&c.rtp.newRuns, &s.ullRtpNewRuns}}};
}

std::array<CountedField, 7> TransportFields(TransportCounters& c, STREAM_STATISTICS& s) {
  return {{{&c.packets, &s.ullTsPackets},
           {&c.continuityErrors, &s.ullTsContinuityErrors},
           {&c.errorPackets, &s.ullTsErrorPackets},
           {&c.scrambled, &s.ullTsScrambled},
           {&c.crcErrors, &s.ullTsSectionCrcErrors},
           {&c.pesDropped, &s.ullTsPesDropped},
           {&c.untypedStreams, &s.ullTsUntypedStreams}}};
}

std::array<CountedField, 8> PinFields(CStreamOutputPin::Counters& c, STREAM_PIN_STATISTICS& pin,
                                      STREAM_PIN_STATISTICS_EX& pinEx) {
  return {{{&c.packets, &pin.ullPackets},
           {&c.bytes, &pin.ullBytes},
           {&c.noQueue, &pin.ullNoQueue},
           {&c.refused, &pin.ullRefused},
           {&c.heldBeforeRap, &pinEx.ullHeldBeforeRap},
           {&c.discontinuities, &pinEx.ullDiscontinuities},
           {&c.continuityErrors, &pinEx.ullContinuityErrors},
           {&c.breakDropped, &pinEx.ullBreakDropped}}};
}

template <size_t N>
void ReadInto(const std::array<CountedField, N>& fields) {
  for (const CountedField& field : fields) *field.pField = field.pCounter->Read();
}

template <size_t N>
void Reset(const std::array<CountedField, N>& fields) {
  for (const CountedField& field : fields) field.pCounter->Reset();
}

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
      ReadInto(ReceiverFields(m_pReceiver->GetCounters(), stats));
      stats.ulSocketState = m_pReceiver->GetSocketState();
      stats.wPort = m_pReceiver->GetPort();
      stats.ulRecordWriteFailed = m_pReceiver->RecordWriteFailed() ? 1 : 0;
      stats.ulSocketBuffer = m_pReceiver->GetSocketBuffer();
      ULONGLONG ullDrops = 0;
      if (m_pReceiver->ReadKernelDrops(&ullDrops)) {
        stats.ullKernelDrops = ullDrops >= m_ullKernelDropsBase ? ullDrops - m_ullKernelDropsBase : 0;
      }
    }
    // The statistics lock keeps a second Vod_Init from deleting the parser meanwhile (not
    // the data lock, which the worker may hold while it waits for a chunk held downstream).
    if (m_pParser) {
      stats.ullSkippedBytes = m_pParser->SkippedBytes().Read();
      stats.ullRebases = m_pParser->Rebases().Read();
      ReadInto(TransportFields(m_pParser->GetTransportCounters(), stats));
      stats.ullHeaderlessStreams = m_pParser->HeaderlessStreams();
      for (const STREAM_UNTYPED_STREAM& untyped : m_pParser->UntypedStreams())
        if (stats.cUntyped < STATS_MAX_UNTYPED) stats.Untyped[stats.cUntyped++] = untyped;
    }
    CAutoLock list(&m_csPinList);
    for (POSITION pos = m_Pins.GetHeadPosition(); pos && stats.cPins < STATS_MAX_PINS;) {
      CStreamOutputPin::Counters& counters = m_Pins.GetNext(pos)->GetCounters();
      ReadInto(PinFields(counters, stats.Pins[stats.cPins], stats.PinsEx[stats.cPins]));
      stats.cPins++;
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
  STREAM_STATISTICS unused;  // the tables' fields; only their counters are reset
  if (m_pReceiver) {
    Reset(ReceiverFields(m_pReceiver->GetCounters(), unused));
    ULONGLONG ullDrops = 0;
    m_ullKernelDropsBase = m_pReceiver->ReadKernelDrops(&ullDrops) ? ullDrops : 0;
  }
  if (m_pParser) {
    m_pParser->SkippedBytes().Reset();
    m_pParser->Rebases().Reset();
    Reset(TransportFields(m_pParser->GetTransportCounters(), unused));
  }
  CAutoLock list(&m_csPinList);
  for (POSITION pos = m_Pins.GetHeadPosition(); pos;)
    Reset(PinFields(m_Pins.GetNext(pos)->GetCounters(), unused.Pins[0], unused.PinsEx[0]));
  return S_OK;
}
