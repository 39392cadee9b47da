// The methods the core answers itself (module "core"), the parameter map they read, and
// the string helpers the dispatcher shares with them.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_interfaces.h"
#include "util/locale_order.h"

class CCoreContext;

// Keys and module names in the user's locale order (util/locale_order.h).
using LocaleLess = util::UserLocaleLess;

using ParamMap = std::map<std::wstring, std::wstring, LocaleLess>;

// The parameters of a call from its decoded query text: "key=value" segments joined by
// "&". The keys "method" and "api_sign" (any case) are left out; a later segment with the
// same key replaces the value; segments without "=" and empty keys are skipped. No
// decoding is done here.
ParamMap ParseParamMap(std::wstring_view param);

struct PendingCall {
    std::wstring module;
    std::wstring method;
};

// What the core methods need from the dispatcher that runs them.
class ICoreMethodHost {
  public:
    virtual CCoreContext& Context() = 0;
    // The calls that modules continue in the background, in the order they started,
    // copied under the dispatcher's lock.
    virtual std::vector<PendingCall> PendingCalls() = 0;

  protected:
    ~ICoreMethodHost() = default;
};

// Runs the core method named method (ASCII case ignored) with the parameters in param.
// E_INVALIDARG and no result for an unknown or null name, or a missing parameter.
HRESULT RunCoreMethod(ICoreMethodHost& host, const wchar_t* method, const wchar_t* param,
                      IJsonBase** result);

// True when every file of every named module of the installed manifest exists. Names
// that the manifest does not know, and an empty list, pass; a file whose full path does
// not fit into 260 characters counts as missing.
bool CheckModuleFiles(CCoreContext& context, const std::vector<std::wstring>& names);

// The autostart entry: the value named title under the machine's Run key, holding the
// quoted program path in the ANSI code page. An empty title names no entry.
bool AutostartEntryExists(const std::wstring& title);
// Creates the entry unless a value of that name exists already (which is left as it is).
bool CreateAutostartEntry(const std::wstring& title, const std::wstring& programPath);
// Removes the entry; succeeds when there is none.
bool RemoveAutostartEntry(const std::wstring& title);
