// CUdpFileSource: the filter's IFileSourceFilter, through which a player that knows
// nothing of the filter's own interfaces opens a udp:// address (UdpAddress.h). Load waits
// for the stream's first bytes on that address and initialises the stream with them, so
// that the pins exist when it returns; a filter opened this way without a callback runs as
// a live source (CStreamFilter::IsLiveSource).
#pragma once
#include <baseclasses/streams.h>

#include <string>
#include <vector>

#include "filter/UdpAddress.h"

class CStreamFilter;
class CFirstBytesSocket;

class CUdpFileSource : public IFileSourceFilter {
 public:
  explicit CUdpFileSource(CStreamFilter* pFilter);
  ~CUdpFileSource();
  CUdpFileSource(const CUdpFileSource&) = delete;
  CUdpFileSource& operator=(const CUdpFileSource&) = delete;

  // IUnknown: the filter's.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IFileSourceFilter. Load: E_POINTER, E_INVALIDARG for an address it cannot read,
  // E_UNEXPECTED when the filter already has a stream (or has been closed, or holds no
  // socket), VFW_E_NOT_STOPPED unless stopped, the socket's failure when the address's port
  // cannot be bound or its group joined, VFW_E_TIMEOUT when nothing arrived in the wait,
  // the stream initialisation's failure or VFW_E_UNSUPPORTED_STREAM when the first bytes
  // give no pin, E_FAIL when the recording cannot be opened. Whatever fails leaves the
  // filter as it was.
  STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
  // The address as loaded, and MEDIATYPE_Stream with the subtype of the detected kind;
  // E_FAIL before a Load.
  STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

  BOOL IsLoaded() const { return m_bLoaded; }

 private:
  // The datagrams read on the address before the stream is opened: the first data is the
  // first cbFirstData bytes of them, or with RTP of their payloads in sequence order.
  struct CFirstBytes {
    std::string datagrams;
    std::vector<int> lengths;
    BOOL bRtp = FALSE;
    std::string payloads;  // RTP only
    ULONG cbFirstData = 0;
    std::string& Data() { return bRtp ? payloads : datagrams; }
  };
  // The socket on the address's port (and group): the receiver's own when it holds the
  // port, else a new one that the receiver takes over when Load succeeds.
  HRESULT OpenFirstBytesSocket(const UdpAddress& address, CFirstBytesSocket* pSocket);
  // The first bytes, read straight from the socket while the filter is stopped, until
  // every stream has its header, the byte cap or the end of the wait.
  HRESULT ReadFirstBytes(const UdpAddress& address, CFirstBytesSocket& s, CFirstBytes* pFirst);
  // Gives back what a failed Load's stream initialisation made: parser, pins, chunk pool.
  void UndoInit();

  CStreamFilter* m_pFilter;  // the owner
  std::wstring m_address;
  LONG m_nKind;  // the parser's stream kind when loaded
  BOOL m_bLoaded;
};
