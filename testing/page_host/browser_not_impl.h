// Every member of the browser interfaces that the test browser does not need: each answers
// E_NOTIMPL (their IDispatch members too). Generated once from the platform headers; the
// page host overrides what it uses.
#pragma once

#include <exdisp.h>
#include <mshtml.h>

// The stubs keep the platform headers' parameter names, which they do not use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

#define PAGE_HOST_NOT_IMPL(name, params) \
    STDMETHODIMP name params override {  \
        return E_NOTIMPL;                \
    }

// Both interfaces are dual; the test browser is reached through its vtables only.
#define PAGE_HOST_DISPATCH_NOT_IMPL                                                       \
    PAGE_HOST_NOT_IMPL(GetTypeInfoCount, (UINT * pctinfo))                                \
    PAGE_HOST_NOT_IMPL(GetTypeInfo, (UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo))        \
    PAGE_HOST_NOT_IMPL(GetIDsOfNames, (REFIID riid, LPOLESTR * rgszNames, UINT cNames,    \
                                       LCID lcid, DISPID * rgDispId))                     \
    PAGE_HOST_NOT_IMPL(Invoke, (DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, \
                                DISPPARAMS * pDispParams, VARIANT * pVarResult,           \
                                EXCEPINFO * pExcepInfo, UINT * puArgErr))

// Takes the interface as a template parameter and overrides every IDispatch, IWebBrowser,
// IWebBrowserApp and IWebBrowser2 method with a stub that returns E_NOTIMPL. Only the three
// IUnknown methods stay abstract, so a subclass must supply QueryInterface, AddRef and Release and
// may override any stub it needs. Each stub is marked override, so a name or parameter list that
// does not match the interface fails to compile instead of quietly adding a new method. The stubs
// write nothing through their out parameters, so a caller gets E_NOTIMPL with its output left as
// it was.
template <typename Interface>
class WebBrowser2NotImpl : public Interface {
  public:
    // The four IDispatch methods come first and answer E_NOTIMPL as well, including
    // GetTypeInfoCount. A caller that uses names or DISPIDs through Invoke therefore gets
    // E_NOTIMPL, and only calls made straight through the vtable reach the methods a subclass
    // overrides, such as get_HWND and get_Document.
    PAGE_HOST_DISPATCH_NOT_IMPL
    // IWebBrowser
    PAGE_HOST_NOT_IMPL(GoBack, ())
    PAGE_HOST_NOT_IMPL(GoForward, ())
    PAGE_HOST_NOT_IMPL(GoHome, ())
    PAGE_HOST_NOT_IMPL(GoSearch, ())
    PAGE_HOST_NOT_IMPL(Navigate, (BSTR URL, VARIANT* Flags, VARIANT* TargetFrameName,
                                  VARIANT* PostData, VARIANT* Headers))
    PAGE_HOST_NOT_IMPL(Refresh, ())
    PAGE_HOST_NOT_IMPL(Refresh2, (VARIANT * Level))
    PAGE_HOST_NOT_IMPL(Stop, ())
    PAGE_HOST_NOT_IMPL(get_Application, (IDispatch * *ppDisp))
    PAGE_HOST_NOT_IMPL(get_Parent, (IDispatch * *ppDisp))
    PAGE_HOST_NOT_IMPL(get_Container, (IDispatch * *ppDisp))
    PAGE_HOST_NOT_IMPL(get_Document, (IDispatch * *ppDisp))
    PAGE_HOST_NOT_IMPL(get_TopLevelContainer, (VARIANT_BOOL * pBool))
    PAGE_HOST_NOT_IMPL(get_Type, (BSTR * Type))
    PAGE_HOST_NOT_IMPL(get_Left, (LONG * pl))
    PAGE_HOST_NOT_IMPL(put_Left, (LONG Left))
    PAGE_HOST_NOT_IMPL(get_Top, (LONG * pl))
    PAGE_HOST_NOT_IMPL(put_Top, (LONG Top))
    PAGE_HOST_NOT_IMPL(get_Width, (LONG * pl))
    PAGE_HOST_NOT_IMPL(put_Width, (LONG Width))
    PAGE_HOST_NOT_IMPL(get_Height, (LONG * pl))
    PAGE_HOST_NOT_IMPL(put_Height, (LONG Height))
    PAGE_HOST_NOT_IMPL(get_LocationName, (BSTR * LocationName))
    PAGE_HOST_NOT_IMPL(get_LocationURL, (BSTR * LocationURL))
    PAGE_HOST_NOT_IMPL(get_Busy, (VARIANT_BOOL * pBool))
    // IWebBrowserApp
    PAGE_HOST_NOT_IMPL(Quit, ())
    PAGE_HOST_NOT_IMPL(ClientToWindow, (int* pcx, int* pcy))
    PAGE_HOST_NOT_IMPL(PutProperty, (BSTR Property, VARIANT vtValue))
    PAGE_HOST_NOT_IMPL(GetProperty, (BSTR Property, VARIANT* pvtValue))
    PAGE_HOST_NOT_IMPL(get_Name, (BSTR * Name))
    PAGE_HOST_NOT_IMPL(get_HWND, (SHANDLE_PTR * pHWND))
    PAGE_HOST_NOT_IMPL(get_FullName, (BSTR * FullName))
    PAGE_HOST_NOT_IMPL(get_Path, (BSTR * Path))
    PAGE_HOST_NOT_IMPL(get_Visible, (VARIANT_BOOL * pBool))
    PAGE_HOST_NOT_IMPL(put_Visible, (VARIANT_BOOL Value))
    PAGE_HOST_NOT_IMPL(get_StatusBar, (VARIANT_BOOL * pBool))
    PAGE_HOST_NOT_IMPL(put_StatusBar, (VARIANT_BOOL Value))
    PAGE_HOST_NOT_IMPL(get_StatusText, (BSTR * StatusText))
    PAGE_HOST_NOT_IMPL(put_StatusText, (BSTR StatusText))
    PAGE_HOST_NOT_IMPL(get_ToolBar, (int* Value))
    PAGE_HOST_NOT_IMPL(put_ToolBar, (int Value))
    PAGE_HOST_NOT_IMPL(get_MenuBar, (VARIANT_BOOL * Value))
    PAGE_HOST_NOT_IMPL(put_MenuBar, (VARIANT_BOOL Value))
    PAGE_HOST_NOT_IMPL(get_FullScreen, (VARIANT_BOOL * pbFullScreen))
    PAGE_HOST_NOT_IMPL(put_FullScreen, (VARIANT_BOOL bFullScreen))
    // IWebBrowser2
    PAGE_HOST_NOT_IMPL(Navigate2, (VARIANT * URL, VARIANT* Flags, VARIANT* TargetFrameName,
                                   VARIANT* PostData, VARIANT* Headers))
    PAGE_HOST_NOT_IMPL(QueryStatusWB, (OLECMDID cmdID, OLECMDF* pcmdf))
    PAGE_HOST_NOT_IMPL(ExecWB,
                       (OLECMDID cmdID, OLECMDEXECOPT cmdexecopt, VARIANT* pvaIn, VARIANT* pvaOut))
    PAGE_HOST_NOT_IMPL(ShowBrowserBar, (VARIANT * pvaClsid, VARIANT* pvarShow, VARIANT* pvarSize))
    PAGE_HOST_NOT_IMPL(get_ReadyState, (READYSTATE * plReadyState))
    PAGE_HOST_NOT_IMPL(get_Offline, (VARIANT_BOOL * pbOffline))
    PAGE_HOST_NOT_IMPL(put_Offline, (VARIANT_BOOL bOffline))
    PAGE_HOST_NOT_IMPL(get_Silent, (VARIANT_BOOL * pbSilent))
    PAGE_HOST_NOT_IMPL(put_Silent, (VARIANT_BOOL bSilent))
    PAGE_HOST_NOT_IMPL(get_RegisterAsBrowser, (VARIANT_BOOL * pbRegister))
    PAGE_HOST_NOT_IMPL(put_RegisterAsBrowser, (VARIANT_BOOL bRegister))
    PAGE_HOST_NOT_IMPL(get_RegisterAsDropTarget, (VARIANT_BOOL * pbRegister))
    PAGE_HOST_NOT_IMPL(put_RegisterAsDropTarget, (VARIANT_BOOL bRegister))
    PAGE_HOST_NOT_IMPL(get_TheaterMode, (VARIANT_BOOL * pbRegister))
    PAGE_HOST_NOT_IMPL(put_TheaterMode, (VARIANT_BOOL bRegister))
    PAGE_HOST_NOT_IMPL(get_AddressBar, (VARIANT_BOOL * Value))
    PAGE_HOST_NOT_IMPL(put_AddressBar, (VARIANT_BOOL Value))
    PAGE_HOST_NOT_IMPL(get_Resizable, (VARIANT_BOOL * Value))
    PAGE_HOST_NOT_IMPL(put_Resizable, (VARIANT_BOOL Value))
};

// Applies the same pattern to IHTMLDocument2 and its base IHTMLDocument: every method answers
// E_NOTIMPL, and a subclass provides IUnknown and overrides the few members it answers, such as
// get_Script and get_domain. createStyleSheet keeps its default arguments, but C++ takes default
// arguments from the static type of the call, so callers that go through the interface pointer use
// the interface's defaults and not these.
template <typename Interface>
class HtmlDocument2NotImpl : public Interface {
  public:
    // IDispatch is stubbed here as well, so a document built on this class can be reached only
    // through its IHTMLDocument2 vtable. Invoke with any DISPID returns E_NOTIMPL unless the
    // subclass overrides it.
    PAGE_HOST_DISPATCH_NOT_IMPL
    // IHTMLDocument
    PAGE_HOST_NOT_IMPL(get_Script, (IDispatch * *p))
    // IHTMLDocument2
    PAGE_HOST_NOT_IMPL(get_all, (IHTMLElementCollection * *p))
    PAGE_HOST_NOT_IMPL(get_body, (IHTMLElement * *p))
    PAGE_HOST_NOT_IMPL(get_activeElement, (IHTMLElement * *p))
    PAGE_HOST_NOT_IMPL(get_images, (IHTMLElementCollection * *p))
    PAGE_HOST_NOT_IMPL(get_applets, (IHTMLElementCollection * *p))
    PAGE_HOST_NOT_IMPL(get_links, (IHTMLElementCollection * *p))
    PAGE_HOST_NOT_IMPL(get_forms, (IHTMLElementCollection * *p))
    PAGE_HOST_NOT_IMPL(get_anchors, (IHTMLElementCollection * *p))
    PAGE_HOST_NOT_IMPL(put_title, (BSTR v))
    PAGE_HOST_NOT_IMPL(get_title, (BSTR * p))
    PAGE_HOST_NOT_IMPL(get_scripts, (IHTMLElementCollection * *p))
    PAGE_HOST_NOT_IMPL(put_designMode, (BSTR v))
    PAGE_HOST_NOT_IMPL(get_designMode, (BSTR * p))
    PAGE_HOST_NOT_IMPL(get_selection, (IHTMLSelectionObject * *p))
    PAGE_HOST_NOT_IMPL(get_readyState, (BSTR * p))
    PAGE_HOST_NOT_IMPL(get_frames, (IHTMLFramesCollection2 * *p))
    PAGE_HOST_NOT_IMPL(get_embeds, (IHTMLElementCollection * *p))
    PAGE_HOST_NOT_IMPL(get_plugins, (IHTMLElementCollection * *p))
    PAGE_HOST_NOT_IMPL(put_alinkColor, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_alinkColor, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_bgColor, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_bgColor, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_fgColor, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_fgColor, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_linkColor, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_linkColor, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_vlinkColor, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_vlinkColor, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(get_referrer, (BSTR * p))
    PAGE_HOST_NOT_IMPL(get_location, (IHTMLLocation * *p))
    PAGE_HOST_NOT_IMPL(get_lastModified, (BSTR * p))
    PAGE_HOST_NOT_IMPL(put_URL, (BSTR v))
    PAGE_HOST_NOT_IMPL(get_URL, (BSTR * p))
    PAGE_HOST_NOT_IMPL(put_domain, (BSTR v))
    PAGE_HOST_NOT_IMPL(get_domain, (BSTR * p))
    PAGE_HOST_NOT_IMPL(put_cookie, (BSTR v))
    PAGE_HOST_NOT_IMPL(get_cookie, (BSTR * p))
    PAGE_HOST_NOT_IMPL(put_expando, (VARIANT_BOOL v))
    PAGE_HOST_NOT_IMPL(get_expando, (VARIANT_BOOL * p))
    PAGE_HOST_NOT_IMPL(put_charset, (BSTR v))
    PAGE_HOST_NOT_IMPL(get_charset, (BSTR * p))
    PAGE_HOST_NOT_IMPL(put_defaultCharset, (BSTR v))
    PAGE_HOST_NOT_IMPL(get_defaultCharset, (BSTR * p))
    PAGE_HOST_NOT_IMPL(get_mimeType, (BSTR * p))
    PAGE_HOST_NOT_IMPL(get_fileSize, (BSTR * p))
    PAGE_HOST_NOT_IMPL(get_fileCreatedDate, (BSTR * p))
    PAGE_HOST_NOT_IMPL(get_fileModifiedDate, (BSTR * p))
    PAGE_HOST_NOT_IMPL(get_fileUpdatedDate, (BSTR * p))
    PAGE_HOST_NOT_IMPL(get_security, (BSTR * p))
    PAGE_HOST_NOT_IMPL(get_protocol, (BSTR * p))
    PAGE_HOST_NOT_IMPL(get_nameProp, (BSTR * p))
    PAGE_HOST_NOT_IMPL(write, (SAFEARRAY * psarray))
    PAGE_HOST_NOT_IMPL(writeln, (SAFEARRAY * psarray))
    PAGE_HOST_NOT_IMPL(open, (BSTR url, VARIANT name, VARIANT features, VARIANT replace,
                              IDispatch** pomWindowResult))
    PAGE_HOST_NOT_IMPL(close, ())
    PAGE_HOST_NOT_IMPL(clear, ())
    PAGE_HOST_NOT_IMPL(queryCommandSupported, (BSTR cmdID, VARIANT_BOOL* pfRet))
    PAGE_HOST_NOT_IMPL(queryCommandEnabled, (BSTR cmdID, VARIANT_BOOL* pfRet))
    PAGE_HOST_NOT_IMPL(queryCommandState, (BSTR cmdID, VARIANT_BOOL* pfRet))
    PAGE_HOST_NOT_IMPL(queryCommandIndeterm, (BSTR cmdID, VARIANT_BOOL* pfRet))
    PAGE_HOST_NOT_IMPL(queryCommandText, (BSTR cmdID, BSTR* pcmdText))
    PAGE_HOST_NOT_IMPL(queryCommandValue, (BSTR cmdID, VARIANT* pcmdValue))
    PAGE_HOST_NOT_IMPL(execCommand,
                       (BSTR cmdID, VARIANT_BOOL showUI, VARIANT value, VARIANT_BOOL* pfRet))
    PAGE_HOST_NOT_IMPL(execCommandShowHelp, (BSTR cmdID, VARIANT_BOOL* pfRet))
    PAGE_HOST_NOT_IMPL(createElement, (BSTR eTag, IHTMLElement** newElem))
    PAGE_HOST_NOT_IMPL(put_onhelp, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onhelp, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onclick, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onclick, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_ondblclick, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_ondblclick, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onkeyup, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onkeyup, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onkeydown, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onkeydown, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onkeypress, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onkeypress, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onmouseup, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onmouseup, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onmousedown, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onmousedown, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onmousemove, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onmousemove, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onmouseout, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onmouseout, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onmouseover, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onmouseover, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onreadystatechange, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onreadystatechange, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onafterupdate, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onafterupdate, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onrowexit, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onrowexit, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onrowenter, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onrowenter, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_ondragstart, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_ondragstart, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onselectstart, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onselectstart, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(elementFromPoint, (LONG x, LONG y, IHTMLElement** elementHit))
    PAGE_HOST_NOT_IMPL(get_parentWindow, (IHTMLWindow2 * *p))
    PAGE_HOST_NOT_IMPL(get_styleSheets, (IHTMLStyleSheetsCollection * *p))
    PAGE_HOST_NOT_IMPL(put_onbeforeupdate, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onbeforeupdate, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(put_onerrorupdate, (VARIANT v))
    PAGE_HOST_NOT_IMPL(get_onerrorupdate, (VARIANT * p))
    PAGE_HOST_NOT_IMPL(toString, (BSTR * String))
    PAGE_HOST_NOT_IMPL(createStyleSheet, (BSTR bstrHref = L"", LONG lIndex = -1,
                                          IHTMLStyleSheet** ppnewStyleSheet = 0))
};

#undef PAGE_HOST_DISPATCH_NOT_IMPL
#undef PAGE_HOST_NOT_IMPL
#pragma GCC diagnostic pop
