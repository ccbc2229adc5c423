/*
 * Joins and leaves a multicast group through setsockopt, either for the whole group or for one
 * source at a time. Join stores socket, group and interface before its first option call, because
 * both option helpers and a later Leave read them from the members. m_Sources is filled only by a
 * source-specific join, so it also tells Leave which kind of membership to undo.
 */
#include "receiver/GroupMembership.h"

#include <cstring>

BOOL CGroupMembership::SourceOption(int nOption, ULONG ulSource) {
  IP_MREQ_SOURCE mreq;
  std::memset(&mreq, 0, sizeof mreq);
  mreq.imr_multiaddr.s_addr = m_ulGroup;
  mreq.imr_sourceaddr.s_addr = ulSource;
  mreq.imr_interface.s_addr = m_ulInterface;
  return setsockopt(m_Socket, IPPROTO_IP, nOption, reinterpret_cast<const char*>(&mreq), sizeof mreq) == 0;
}

BOOL CGroupMembership::GroupOption(int nOption) {
  IP_MREQ mreq;
  std::memset(&mreq, 0, sizeof mreq);
  mreq.imr_multiaddr.s_addr = m_ulGroup;
  mreq.imr_interface.s_addr = m_ulInterface;
  return setsockopt(m_Socket, IPPROTO_IP, nOption, reinterpret_cast<const char*>(&mreq), sizeof mreq) == 0;
}

HRESULT CGroupMembership::Join(SOCKET s, ULONG ulGroup, ULONG ulInterface, const std::vector<ULONG>& sources,
                               BOOL bBlock) {
  // Must run before the members are overwritten: it still needs the old socket, group and
  // interface.
  Leave();
  m_Socket = s;
  m_ulGroup = ulGroup;
  m_ulInterface = ulInterface;
  m_bBlock = bBlock && !sources.empty();
  m_Sources.clear();
  if (!sources.empty() && !m_bBlock) {
    for (ULONG ulSource : sources) {
      if (!SourceOption(IP_ADD_SOURCE_MEMBERSHIP, ulSource)) {
        // With sources A and B and B refused, Leave drops just A; when A itself is refused,
        // nothing is marked joined and Leave returns at once.
        m_bJoined = !m_Sources.empty();
        Leave();
        return kJoinRefused;
      }
      m_Sources.push_back(ulSource);
    }
    m_bJoined = TRUE;
    return S_OK;
  }
  if (!GroupOption(IP_ADD_MEMBERSHIP)) return kJoinRefused;
  m_bJoined = TRUE;
  if (m_bBlock) {
    for (ULONG ulSource : sources) {
      // A block that does not hold would let the blocked sender through: the join fails.
      if (!SourceOption(IP_BLOCK_SOURCE, ulSource)) {
        Leave();
        return kJoinRefused;
      }
    }
  }
  return S_OK;
}

void CGroupMembership::Leave() {
  if (!m_bJoined) return;
  m_bJoined = FALSE;
  if (!m_Sources.empty()) {
    for (ULONG ulSource : m_Sources) SourceOption(IP_DROP_SOURCE_MEMBERSHIP, ulSource);
    m_Sources.clear();
    return;
  }
  // Leaving the group also ends its blocks.
  GroupOption(IP_DROP_MEMBERSHIP);
}
