// COM object base: the non-delegating IUnknown, aggregation through an owner, and the
// module-wide count of live objects behind DllCanUnloadNow.
#pragma once
#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#else
#include <win32/wintypes.h>
#endif

#ifndef INONDELEGATINGUNKNOWN_DEFINED
#define INONDELEGATINGUNKNOWN_DEFINED
struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;
#endif

class CBaseObject {
 public:
  explicit CBaseObject(LPCTSTR pName);
  virtual ~CBaseObject();
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;
  static LONG ObjectsActive();  // objects alive in this module

 private:
  static volatile LONG m_cObjects;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  CUnknown(LPCTSTR pName, LPUNKNOWN pUnk);
  CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  virtual ~CUnknown() = default;

  // The owner when aggregated, else this object's own IUnknown, which reaches the
  // non-delegating methods.
  LPUNKNOWN GetOwner() const { return m_pUnknown; }

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;  // IUnknown only
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;  // deletes the object at zero

 protected:
  volatile LONG m_cRef;

 private:
  // The object's own IUnknown when it is not aggregated: a real IUnknown that forwards to
  // the non-delegating methods, so that no call goes through a reinterpreted vtable.
  class COwnUnknown : public IUnknown {
   public:
    explicit COwnUnknown(CUnknown* pObject) : m_pObject(pObject) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      return m_pObject->NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return m_pObject->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_pObject->NonDelegatingRelease(); }

   private:
    CUnknown* m_pObject;
  };

  COwnUnknown m_OwnUnknown;
  const LPUNKNOWN m_pUnknown;
};

// Hands out pUnk through ppv after adding a reference.
HRESULT WINAPI GetInterface(LPUNKNOWN pUnk, void** ppv);

// The three IUnknown methods of an interface implemented by a CUnknown: all go to the owner.
#define DECLARE_IUNKNOWN                                                                             \
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); } \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                            \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// Module handle of this library (set by DllEntryPoint on Windows).
extern HINSTANCE g_hInst;
