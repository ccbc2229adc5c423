#include "Sender.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "receiver/GroupMembership.h"

HRESULT STDMETHODCALLTYPE FlowControl::Vod_TempPause() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bPaused = true;
  m_nPauses++;
  m_changed.notify_all();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FlowControl::Vod_Continue() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bPaused = false;
  m_nContinues++;
  m_changed.notify_all();
  return S_OK;
}

// The arguments are ignored: each call counts as one request and so allows one datagram in pull
// mode.
HRESULT STDMETHODCALLTYPE FlowControl::Vod_RequestData(BYTE, BYTE, BYTE, LONG) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nRequests++;
  m_changed.notify_all();
  return S_OK;
}

bool FlowControl::IsPaused() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bPaused;
}

uint64_t FlowControl::Pauses() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nPauses;
}

uint64_t FlowControl::Continues() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nContinues;
}

uint64_t FlowControl::Requests() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nRequests;
}

// Waits without a condition, so it may return on a timeout or a spurious wake-up, and a change
// made just before the call does not end the wait. Callers must test the state again afterwards.
void FlowControl::WaitForChange(int nMilliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait_for(lock, std::chrono::milliseconds(nMilliseconds));
}

// A failed start leaves bStarted false, so the next call tries again.
bool StartSockets() {
  static bool bStarted = false;
  if (!bStarted) {
    WSADATA data;
    bStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  return bStarted;
}

DatagramSender::DatagramSender() : m_socket(INVALID_SOCKET) { std::memset(&m_to, 0, sizeof(m_to)); }

DatagramSender::~DatagramSender() {
  if (m_socket != INVALID_SOCKET) closesocket(m_socket);
}

bool DatagramSender::Open(const std::string& host, WORD wPort, std::string* pError, const std::string& from) {
  if (!StartSockets()) {
    *pError = "the socket library cannot be started";
    return false;
  }
  std::string address = host == "localhost" ? "127.0.0.1" : host;
  m_to.sin_family = AF_INET;
  m_to.sin_port = htons(wPort);
  m_to.sin_addr.s_addr = inet_addr(address.c_str());
  if (m_to.sin_addr.s_addr == INADDR_NONE && address != "255.255.255.255") {
    *pError = "not an IPv4 address: " + host;
    return false;
  }
  m_socket = socket(AF_INET, SOCK_DGRAM, 0);
  if (m_socket == INVALID_SOCKET) {
    *pError = "cannot create a UDP socket";
    return false;
  }
  // Room for bursts: a full pace of 32768-byte datagrams should not wait on the sender side.
  int nBuffer = 1 << 20;
  setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&nBuffer), sizeof(nBuffer));
  if (!from.empty()) {
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(from.c_str());
    if (local.sin_addr.s_addr == INADDR_NONE ||
        bind(m_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      *pError = "cannot send from " + from + " (not an address of this host?)";
      return false;
    }
    // A group's datagrams leave by the interface of that address.
    setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&local.sin_addr),
               sizeof local.sin_addr);
  }
  return true;
}

bool DatagramSender::Send(const BYTE* pData, int cbData, std::string* pError) {
  int nSent = sendto(m_socket, reinterpret_cast<const char*>(pData), cbData, 0,
                     reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
  if (nSent != cbData) {
    *pError = "sending a datagram failed (error " + std::to_string(WSAGetLastError()) + ")";
    return false;
  }
  return true;
}

namespace {

// Waits while the filter holds the sender: paused, or (pull mode) until there is a request
// for the datagram with this number. A hold without progress downstream is a stall.
bool WaitUntilAllowed(const SendOptions& options, uint64_t nSent, std::string* pError) {
  if (options.pFlow == nullptr) return true;
  auto heldSince = std::chrono::steady_clock::now();
  for (;;) {
    // Requests are counted from the start, so early ones are not lost: with 3 datagrams sent, the
    // fourth needs Requests() to be at least 4.
    bool bAllowed = options.bPull ? options.pFlow->Requests() > nSent : !options.pFlow->IsPaused();
    if (bAllowed) return true;
    // Progress restarts the clock. With the limit at 15000 ms a pause of a minute is no stall, as
    // long as progress is reported at shorter intervals than that.
    if (options.progress && options.progress()) heldSince = std::chrono::steady_clock::now();
    auto held = std::chrono::steady_clock::now() - heldSince;
    if (held > std::chrono::milliseconds(options.nStallMilliseconds)) {
      *pError = options.bPull ? "stalled: the filter asked for no more data and delivered nothing for " +
                                    std::to_string(options.nStallMilliseconds / 1000) + " s"
                              : "stalled: the filter asked the sender to pause and delivered nothing for " +
                                    std::to_string(options.nStallMilliseconds / 1000) + " s";
      return false;
    }
    options.pFlow->WaitForChange(10);
  }
}

}  // namespace

// nDatagramBytes must be above zero, or the offset would not advance. The last datagram carries
// what remains: 70000 bytes at 32768 go out as 32768, 32768 and 4464. *pnSent is updated after
// each one, so it is also right when a later send fails.
bool SendDatagrams(DatagramSender& sender, const std::string& data, const SendOptions& options, uint64_t* pnSent,
                   std::string* pError) {
  const BYTE* pBytes = reinterpret_cast<const BYTE*>(data.data());
  // A rate of 150 gives about 6.7 ms between datagrams; zero or less turns pacing off.
  const auto interval = std::chrono::duration<double>(options.dRate > 0 ? 1.0 / options.dRate : 0.0);
  auto nextSend = std::chrono::steady_clock::now();
  uint64_t nSent = 0;
  for (size_t offset = 0; offset < data.size(); offset += size_t(options.nDatagramBytes)) {
    if (!WaitUntilAllowed(options, nSent, pError)) return false;
    std::this_thread::sleep_until(nextSend);
    int cbDatagram = int(std::min(data.size() - offset, size_t(options.nDatagramBytes)));
    if (!sender.Send(pBytes + offset, cbDatagram, pError)) return false;
    nSent++;
    *pnSent = nSent;
    if (options.report) options.report(nSent, offset + size_t(cbDatagram));
    auto now = std::chrono::steady_clock::now();
    // Counting from the due time, not from now, makes up for small delays. The lower bound
    // prevents a burst after a long hold: with a 10 ms interval, a datagram due at 100 but sent at
    // 500 makes the next one due at 490, not 110, so two follow at once and then the pace is back.
    nextSend = std::max(nextSend + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval),
                        now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval));
  }
  return true;
}

namespace {

// The answer holds only for this moment, since the probe is closed again and the port may be taken
// right after. It is also false when no socket can be created.
bool CanBind(WORD wPort, bool bShared) {
  if (!StartSockets()) return false;
  SOCKET probe = socket(AF_INET, SOCK_DGRAM, 0);
  if (probe == INVALID_SOCKET) return false;
  if (bShared) {
    int nReuse = 1;
    // Address reuse has to be set before bind to have an effect on it.
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&nReuse), sizeof(nReuse));
  }
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(wPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bool bFree = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  closesocket(probe);
  return bFree;
}

}  // namespace

bool IsPortFree(WORD wPort) { return CanBind(wPort, false); }

bool CanSharePort(WORD wPort) { return CanBind(wPort, true); }

bool CanJoinGroup(ULONG ulGroup, ULONG ulInterface, const std::vector<ULONG>& sources, bool bBlock) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  // Without a socket of our own the filter's join is left to tell.
  if (s == INVALID_SOCKET) return true;
  CGroupMembership membership;
  const bool bJoined = SUCCEEDED(membership.Join(s, ulGroup, ulInterface, sources, bBlock ? TRUE : FALSE));
  membership.Leave();
  closesocket(s);
  return bJoined;
}
