// Windows Sockets 1.1 calls over BSD sockets.
#include <win32/winsock.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/sock_diag.h>
#include <unistd.h>

// Maps Winsock calls onto BSD socket functions, turning a failed system call into SOCKET_ERROR and
// leaving its cause in errno. WSAGetLastError reads that errno, so it has to be called before
// another library call overwrites it. No state is kept here, and startup and cleanup set nothing
// up for the sockets. Several wrappers share a name with the system function they call, and the
// argument types decide which overload runs.
int WSAStartup(WORD wVersionRequested, LPWSADATA data) {
  if (data) {
    std::memset(data, 0, sizeof *data);
    data->wVersion = wVersionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
  }
  return 0;
}

int WSACleanup() { return 0; }

int WSAGetLastError() { return errno; }

int closesocket(SOCKET s) {
  // shutdown wakes a thread blocked in a receive on this socket; close alone would not.
  ::shutdown(s, SHUT_RDWR);
  return ::close(s) == 0 ? 0 : SOCKET_ERROR;
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
  if (!argp) return SOCKET_ERROR;
  // The kernel reads an int for requests such as FIONBIO, while u_long is eight bytes on 64-bit
  // Linux, so the value is narrowed into a local first.
  int value = static_cast<int>(*argp);
  return ::ioctl(s, static_cast<unsigned long>(cmd), &value) == 0 ? 0 : SOCKET_ERROR;
}

int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen) {
  if (len < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  socklen_t addressLength = fromlen ? static_cast<socklen_t>(*fromlen) : 0;
  ssize_t n;
  do {
    // MSG_TRUNC makes Linux return a datagram's full length even when it did not fit: with len
    // 1472 and a 2000-byte datagram, n is 2000 and the size check below fails the call.
    n = ::recvfrom(s, static_cast<void*>(buf), static_cast<size_t>(len), flags | MSG_TRUNC, from, fromlen ? &addressLength : nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SOCKET_ERROR;
  // Stored before the size check, so the sender's address length is valid even for a refused
  // datagram.
  if (fromlen) *fromlen = static_cast<int>(addressLength);
  if (n > len) {
    errno = EMSGSIZE;  // Windows discards the datagram and reports WSAEMSGSIZE
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

int recv(SOCKET s, char* buf, int len, int flags) { return recvfrom(s, buf, len, flags, nullptr, nullptr); }

int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen) {
  if (len < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  // The casts to const void* and size_t select the system function; plain char* and int would call
  // this wrapper again without end.
  ssize_t n = ::sendto(s, static_cast<const void*>(buf), static_cast<size_t>(len), flags, to, static_cast<socklen_t>(tolen));
  return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  if (::setsockopt(s, level, optname, static_cast<const void*>(optval), static_cast<socklen_t>(optlen)) != 0)
    return SOCKET_ERROR;
  if (level == IPPROTO_IP && (optname == IP_ADD_MEMBERSHIP || optname == IP_ADD_SOURCE_MEMBERSHIP)) {
    // A WinSock socket receives a group only through its own memberships: on the interfaces
    // and from the sources it joined. Linux by default also hands a socket the groups that
    // any other socket of the host joined on its port, whatever interface or source.
    int nAll = 0;
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &nAll, sizeof nAll);
  }
  return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  if (!optlen) return SOCKET_ERROR;
  if (level == SOL_SOCKET && optname == SO_RXQ_OVFL) {
    // The socket's memory figures hold the live drop count; the count that SO_RXQ_OVFL
    // itself attaches to received datagrams would show drops only behind the next one.
    if (!optval || *optlen < static_cast<int>(sizeof(uint32_t))) {
      errno = EINVAL;
      return SOCKET_ERROR;
    }
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof meminfo;
    if (::getsockopt(s, SOL_SOCKET, SO_MEMINFO, meminfo, &length) != 0) return SOCKET_ERROR;
    // The kernel sets length to what it wrote; a shorter array means the drop entry is still the
    // initialiser's zero, not a count.
    if (length < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
      errno = ENOPROTOOPT;
      return SOCKET_ERROR;
    }
    std::memcpy(optval, &meminfo[SK_MEMINFO_DROPS], sizeof(uint32_t));
    *optlen = sizeof(uint32_t);
    return 0;
  }
  socklen_t length = static_cast<socklen_t>(*optlen);
  if (::getsockopt(s, level, optname, static_cast<void*>(optval), &length) != 0) return SOCKET_ERROR;
  *optlen = static_cast<int>(length);
  return 0;
}

int getsockname(SOCKET s, struct sockaddr* name, int* namelen) {
  if (!namelen) return SOCKET_ERROR;
  socklen_t length = static_cast<socklen_t>(*namelen);
  if (::getsockname(s, name, &length) != 0) return SOCKET_ERROR;
  *namelen = static_cast<int>(length);
  return 0;
}
