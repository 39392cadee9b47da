// What the tray needs from the CoreServer object, which implements this interface.
#pragma once

#include <windows.h>

#include "json/json_interfaces.h"

class CCoreContext;

class ITrayCore {
  public:
    // True when the installed manifest loaded at start: local calls need it.
    virtual bool IsInitialised() = 0;
    // A local call handed to the call dispatcher in-process; *result receives a JSON result
    // with one reference for the caller, or stays null.
    virtual HRESULT CallLocal(const wchar_t* module, const wchar_t* method, const wchar_t* param,
                              IJsonBase** result) = 0;
    // The loopback server's published port (-1 when none was published).
    virtual int GetPort() = 0;
    virtual HRESULT StartUpdate() = 0;
    virtual CCoreContext* GetContext() = 0;
    // Offers the page to the connected browser controls; *handled becomes 1 when one took it.
    virtual HRESULT OpenPage(const wchar_t* url, LONG* handled) = 0;
    // True while the loopback server has asynchronous local calls pending.
    virtual bool IsServerBusy() = 0;
    virtual void StopServer() = 0;

  protected:
    ~ITrayCore() = default;
};
