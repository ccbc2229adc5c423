// Windows Sockets 1.1 over BSD sockets, for targets without Windows: the calls Quillcast
// makes, with their Windows signatures and results.
#pragma once
#include <win32/wintypes.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

typedef int SOCKET;
typedef unsigned long u_long;
typedef unsigned short u_short;
typedef struct sockaddr SOCKADDR;
typedef struct sockaddr* LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;
typedef struct ip_mreq IP_MREQ;
// Source-specific membership (IP_ADD_SOURCE_MEMBERSHIP, IP_DROP_SOURCE_MEMBERSHIP,
// IP_BLOCK_SOURCE, with the system's own option numbers): the fields have WinSock's names,
// though the system orders the interface and the source the other way round, which code
// that sets the fields by name never sees.
typedef struct ip_mreq_source IP_MREQ_SOURCE;

#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)
#define WSAEWOULDBLOCK EWOULDBLOCK
#define WSAEMSGSIZE EMSGSIZE
#define WSAEINTR EINTR
#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};
typedef WSADATA* LPWSADATA;

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
int WSAGetLastError();
// Closing also ends a receive that another thread is waiting in, as on Windows.
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
// The Windows form of recvfrom: a datagram longer than len is discarded and reported as
// SOCKET_ERROR (WSAEMSGSIZE), where BSD would truncate it.
int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen);
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen);
// A socket that joins a group receives it only through its own memberships, as on Windows.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
// Beyond WinSock, which keeps no such count: at level SOL_SOCKET, option SO_RXQ_OVFL answers
// a 32-bit count of the datagrams the kernel dropped for this socket because its receive
// buffer was full (not the option's flag, as the BSD call would).
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int getsockname(SOCKET s, struct sockaddr* name, int* namelen);
