// A doubly linked list of object pointers with a cache of spare nodes, so that a list
// used as a queue allocates nothing once it has reached its working size.
#pragma once
#ifdef _WIN32
#include <windows.h>
#else
#include <win32/wintypes.h>
#endif

#include <new>

// Keeps untyped object pointers in a doubly linked chain, with CGenericList as a thin layer that
// casts them to one type. An add takes a node from the spare chain if there is one and allocates
// otherwise; a removal unlinks the node, hands its object back and normally parks the node for the
// next add. A position is a node's address in disguise, with null standing for both ends. The list
// never deletes the objects, and nothing here takes a lock, so threads sharing a list must
// serialise their calls.
#define DEFAULTCACHE 10

struct __POSITION {
  int unused;
};
typedef __POSITION* POSITION;

class CBaseList {
 public:
  explicit CBaseList(LPCTSTR pName, INT iItems = DEFAULTCACHE) : m_CacheLimit(iItems < 0 ? 0 : iItems) {}
  ~CBaseList() {
    // Must come first: emptying the list parks nodes on the spare chain, which the loop below then
    // frees.
    RemoveAll();
    while (m_pCache) {
      CNode* n = m_pCache;
      m_pCache = n->m_pNext;
      delete n;
    }
  }
  CBaseList(const CBaseList&) = delete;
  CBaseList& operator=(const CBaseList&) = delete;

  int GetCount() const { return m_Count; }
  POSITION GetHeadPosition() const { return AsPosition(m_pFirst); }
  POSITION GetTailPosition() const { return AsPosition(m_pLast); }
  // A null position steps to the head here, and to the tail in Prev, so stepping on after the end
  // starts over.
  POSITION Next(POSITION pos) const { return pos ? AsPosition(AsNode(pos)->m_pNext) : GetHeadPosition(); }
  POSITION Prev(POSITION pos) const { return pos ? AsPosition(AsNode(pos)->m_pPrev) : GetTailPosition(); }

  void RemoveAll() {
    while (m_pFirst) RemoveNode(m_pFirst);
  }

 protected:
  struct CNode {
    CNode* m_pPrev = nullptr;
    CNode* m_pNext = nullptr;
    void* m_pObject = nullptr;
  };

  static POSITION AsPosition(CNode* n) { return reinterpret_cast<POSITION>(n); }
  static CNode* AsNode(POSITION p) { return reinterpret_cast<CNode*>(p); }

  void* GetNextI(POSITION& rp) const {
    if (!rp) return nullptr;
    CNode* n = AsNode(rp);
    // Moved on before returning, so a caller that kept the old position may remove that node and
    // carry on; after the last node rp is null.
    rp = AsPosition(n->m_pNext);
    return n->m_pObject;
  }
  void* GetI(POSITION p) const { return p ? AsNode(p)->m_pObject : nullptr; }

  POSITION AddTailI(void* pObject) {
    CNode* n = NewNode(pObject);
    if (!n) return nullptr;
    n->m_pPrev = m_pLast;
    if (m_pLast) m_pLast->m_pNext = n; else m_pFirst = n;
    m_pLast = n;
    ++m_Count;
    return AsPosition(n);
  }
  POSITION AddHeadI(void* pObject) {
    CNode* n = NewNode(pObject);
    if (!n) return nullptr;
    n->m_pNext = m_pFirst;
    if (m_pFirst) m_pFirst->m_pPrev = n; else m_pLast = n;
    m_pFirst = n;
    ++m_Count;
    return AsPosition(n);
  }
  void* RemoveI(POSITION p) { return p ? RemoveNode(AsNode(p)) : nullptr; }
  POSITION FindI(void* pObject) const {
    for (CNode* n = m_pFirst; n; n = n->m_pNext)
      if (n->m_pObject == pObject) return AsPosition(n);
    return nullptr;
  }

 private:
  CNode* NewNode(void* pObject) {
    CNode* n = m_pCache;
    if (n) {
      m_pCache = n->m_pNext;
      --m_Cached;
      *n = CNode{};
    } else {
      n = new (std::nothrow) CNode;
      if (!n) return nullptr;
    }
    n->m_pObject = pObject;
    if (m_Count + 1 > m_HighWater) m_HighWater = m_Count + 1;  // the caller adds it to the list
    return n;
  }
  // The node may come back in the next add, so a position is dead once removed: kept any longer,
  // it could name another object.
  void* RemoveNode(CNode* n) {
    if (n->m_pPrev) n->m_pPrev->m_pNext = n->m_pNext; else m_pFirst = n->m_pNext;
    if (n->m_pNext) n->m_pNext->m_pPrev = n->m_pPrev; else m_pLast = n->m_pPrev;
    --m_Count;
    void* object = n->m_pObject;
    // Nodes are kept up to the most the list has ever held, so that a list which empties
    // and fills again in bursts (a sample pool, a queue) stops allocating once it has seen
    // its largest burst.
    if (m_Cached < m_CacheLimit || m_Cached + m_Count < m_HighWater) {
      n->m_pNext = m_pCache;
      m_pCache = n;
      ++m_Cached;
    } else {
      delete n;
    }
    return object;
  }

  CNode* m_pFirst = nullptr;
  CNode* m_pLast = nullptr;
  CNode* m_pCache = nullptr;
  int m_Count = 0;
  int m_Cached = 0;
  int m_CacheLimit;
  // Largest count reached. With a cache limit of 0 and three objects added, removing them all
  // keeps three spares, since 0 + 2, 1 + 1 and 2 + 0 are each below 3.
  int m_HighWater = 0;
};

template <class OBJECT>
class CGenericList : public CBaseList {
 public:
  explicit CGenericList(LPCTSTR pName, INT iItems = DEFAULTCACHE, BOOL bLock = TRUE, BOOL bAlert = FALSE)
      : CBaseList(pName, iItems) {}

  OBJECT* GetNext(POSITION& rp) const { return static_cast<OBJECT*>(GetNextI(rp)); }
  OBJECT* Get(POSITION p) const { return static_cast<OBJECT*>(GetI(p)); }
  OBJECT* GetHead() const { return Get(GetHeadPosition()); }
  OBJECT* GetTail() const { return Get(GetTailPosition()); }
  POSITION AddTail(OBJECT* p) { return AddTailI(p); }
  POSITION AddHead(OBJECT* p) { return AddHeadI(p); }
  OBJECT* RemoveHead() { return static_cast<OBJECT*>(RemoveI(GetHeadPosition())); }
  OBJECT* RemoveTail() { return static_cast<OBJECT*>(RemoveI(GetTailPosition())); }
  OBJECT* Remove(POSITION p) { return static_cast<OBJECT*>(RemoveI(p)); }
  POSITION Find(OBJECT* p) const { return FindI(p); }
};
