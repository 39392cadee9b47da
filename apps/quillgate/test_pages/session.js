// A page session against the running quillhost: a module check before Init, Init, calls of
// every kind, an asynchronous module call whose end arrives as an event, and UnInit.
var events = [];
var initReturned = false;

function onCore(module, method, type, param) {
    events.push(module + " " + method + " " + type);
    host.log("event " + module + " " + method + " " + type + " " + param +
             (initReturned ? "" : " (in Init)"));
}

function has(text) {
    for (var i = 0; i < events.length; i++) {
        if (events[i] == text) return true;
    }
    return false;
}

function attempt(name, call) {
    try {
        host.log(name + " = " + call());
    } catch (e) {
        host.log(name + " failed " + (e.number >>> 0).toString(16));
    }
}

attempt("modules", function () { return control.CallLocal("method=core.CheckModulesExist&modules=sample"); });
attempt("init", function () { return control.Init("onCore", host.arg("modules"), 1); });
initReturned = true;
attempt("port", function () { return control.GetLocalSvrPort(); });
attempt("version", function () { return control.GetCtlVersion(); });
attempt("core version", function () { return control.CallLocal("method=core.GetFullVersion"); });
attempt("echo", function () { return control.CallLocal("method=sample.Echo&text=" + host.arg("text")); });
var started = false;
attempt("start work", function () { var r = control.CallLocal("method=sample.StartWork"); started = true; return r; });
if (started) {
    attempt("finish work", function () { return control.CallLocal("method=sample.FinishWork"); });
    host.log("work event " + host.waitFor(function () { return has("sample StartWork 10"); }, 20000));
}
control.UnInit();
attempt("after UnInit", function () { return control.CallLocal("method=core.GetFullVersion"); });
