// CGroupMembership: one socket's membership of a multicast group, joined any-source (with
// sources blocked, or none) or source-specifically, on one local interface; it remembers
// what it joined so that Leave undoes exactly that. The receiver's socket and the
// first-bytes socket of Load both join through it.
#pragma once
#include <baseclasses/streams.h>

#include <vector>

class CGroupMembership {
 public:
  CGroupMembership() : m_Socket(INVALID_SOCKET), m_ulGroup(0), m_ulInterface(0), m_bBlock(FALSE), m_bJoined(FALSE) {}

  // ulGroup, ulInterface (0 any) and the sources in network byte order. No sources: an
  // any-source join; with bBlock the sources are blocked from it, else each is joined alone.
  // S_OK, or kJoinRefused with nothing left joined.
  HRESULT Join(SOCKET s, ULONG ulGroup, ULONG ulInterface, const std::vector<ULONG>& sources, BOOL bBlock);
  // Leaves what Join joined; nothing when it joined nothing.
  void Leave();
  BOOL IsJoined() const { return m_bJoined; }
  ULONG GetGroup() const { return m_ulGroup; }

  // The system refused the join (WSAEADDRNOTAVAIL as a result).
  static const HRESULT kJoinRefused = HRESULT(0x80072741u);

 private:
  BOOL SourceOption(int nOption, ULONG ulSource);
  BOOL GroupOption(int nOption);

  SOCKET m_Socket;
  ULONG m_ulGroup;
  ULONG m_ulInterface;
  std::vector<ULONG> m_Sources;
  BOOL m_bBlock;
  BOOL m_bJoined;
};
