// The parser's stream table entries and its list of stream ids already given a pin.
#pragma once
#include <baseclasses/streams.h>

#include <new>
#include <stdexcept>

class CCodecDelivery;
class CSampleSink;

// One demultiplexed stream of a program stream or a video elementary stream.
struct CStreamEntry {
  BYTE bStreamId;
  BYTE bSubstreamId;
  BOOL bHasSubstream;  // FALSE: matches whatever the first payload byte is
  BOOL bWholePacket;   // the sink takes whole PES packets, header included
  ULONG cbSkip;        // payload bytes dropped before delivery
  CSampleSink* pSink;  // the pin's; never released here
  // The parser's, for a stream its stream type types (H.264, HEVC, AAC); else null.
  CCodecDelivery* pCodec;
  CStreamEntry* pNext;

  BOOL Matches(BYTE bKey) const { return !bHasSubstream || bSubstreamId == bKey; }
};

// Raised by CIdList::InsertAt for a position outside the list.
class OutOfBounds : public std::out_of_range {
 public:
  OutOfBounds() : std::out_of_range("position outside the id list") {}
};

// A singly linked list of byte values.
class CIdList {
 public:
  CIdList() : m_pHead(nullptr) {}
  ~CIdList() { RemoveAll(); }
  CIdList(const CIdList&) = delete;
  CIdList& operator=(const CIdList&) = delete;

  // The 1-based position of the first node holding bValue, or 0.
  int Find(BYTE bValue) const {
    int nPosition = 1;
    for (const CNode* pNode = m_pHead; pNode != nullptr; pNode = pNode->pNext, ++nPosition) {
      if (pNode->bValue == bValue) return nPosition;
    }
    return 0;
  }

  // Position 0 inserts at the head, n after the n-th node. FALSE when out of memory.
  BOOL InsertAt(int nPosition, BYTE bValue) {
    if (nPosition < 0) throw OutOfBounds();
    CNode** ppLink = &m_pHead;
    for (int i = 0; i < nPosition; ++i) {
      if (*ppLink == nullptr) throw OutOfBounds();
      ppLink = &(*ppLink)->pNext;
    }
    CNode* pNode = new (std::nothrow) CNode;
    if (pNode == nullptr) return FALSE;
    pNode->bValue = bValue;
    pNode->pNext = *ppLink;
    *ppLink = pNode;
    return TRUE;
  }

  void RemoveAll() {
    while (m_pHead != nullptr) {
      CNode* pNext = m_pHead->pNext;
      delete m_pHead;
      m_pHead = pNext;
    }
  }

 private:
  struct CNode {
    BYTE bValue;
    CNode* pNext;
  };
  CNode* m_pHead;
};
