// The host's side of flow control and the datagram sender: plain UDP, paced, holding while
// the filter has asked for a pause, or sending one datagram per request in pull mode.
#pragma once
#include <baseclasses/streams.h>
#include <quillcast/quillcast.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The callback the host registers with the filter. It only records what was asked: the
// filter calls it on its receiver thread, which must never wait on the host.
class FlowControl : public IVodCallback {
 public:
  HRESULT STDMETHODCALLTYPE Vod_TempPause() override;
  HRESULT STDMETHODCALLTYPE Vod_Continue() override;
  HRESULT STDMETHODCALLTYPE Vod_RequestData(BYTE b1, BYTE b2, BYTE b3, LONG cbBytes) override;

  bool IsPaused();
  uint64_t Pauses();
  uint64_t Continues();
  uint64_t Requests();
  // Waits up to nMilliseconds for the state to change (a pause, a continue or a request).
  void WaitForChange(int nMilliseconds);

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_bPaused = false;
  uint64_t m_nPauses = 0;
  uint64_t m_nContinues = 0;
  uint64_t m_nRequests = 0;
};

// Opens the socket library once for the process; false when it cannot be used.
bool StartSockets();

class DatagramSender {
 public:
  DatagramSender();
  ~DatagramSender();
  // host is a dotted IPv4 address or "localhost"; from, when not empty, the local address
  // the datagrams are sent from (their source, for a receiver that joins source-specifically).
  bool Open(const std::string& host, WORD wPort, std::string* pError, const std::string& from = std::string());
  bool Send(const BYTE* pData, int cbData, std::string* pError);

 private:
  SOCKET m_socket;
  sockaddr_in m_to;
};

struct SendOptions {
  int nDatagramBytes = 32768;
  double dRate = 150;            // datagrams a second at most
  FlowControl* pFlow = nullptr;  // null: no flow control (the plain sender)
  bool bPull = false;            // one datagram per request of pFlow
  // How long the sender may be held (paused, or waiting for a request in pull mode) while
  // stalled() reports no progress downstream before it gives up.
  int nStallMilliseconds = 15000;
  std::function<bool()> progress;                               // true while something moves downstream; may be empty
  std::function<void(uint64_t nSent, uint64_t nBytes)> report;  // after each datagram; may be empty
};

// Sends the bytes as datagrams; false with a message on a socket error or a stall.
bool SendDatagrams(DatagramSender& sender, const std::string& data, const SendOptions& options, uint64_t* pnSent,
                   std::string* pError);

// True when the UDP port on 127.0.0.1's any address could be bound right now (nobody holds it).
bool IsPortFree(WORD wPort);
// True when a socket that allows address reuse can bind the UDP port: it is free, or held
// only by sockets that share it, as receivers of one multicast group do.
bool CanSharePort(WORD wPort);
// True when a socket of our own can join the group as the filter is to (on the interface,
// only these sources or blocking them; network byte order): the system allows the join.
bool CanJoinGroup(ULONG ulGroup, ULONG ulInterface, const std::vector<ULONG>& sources, bool bBlock);
