// Runs against the page host's fake core: one scenario per run (host.arg("case")).
var got = [];

function onCore(module, method, type, param) {
    got.push(type);
    host.log("event " + module + " " + method + " " + type + " [" + param + "]");
    if (host.arg("throw")) throw new Error("the page's callback fails");
}

function attempt(name, call) {
    try {
        host.log(name + " = " + call());
    } catch (e) {
        host.log(name + " failed " + (e.number >>> 0).toString(16));
    }
}

var scenario = host.arg("case");

if (scenario == "wire") {
    attempt("modules", function () { return control.CallLocal("method=core.CheckModulesExist").length; });
    attempt("init", function () { return control.Init("onCore", "a,,b,", 1); });
    host.log("core " + host.coreCalls());
    var queries = ["method=sample.GetInfo&q=two words", "method=sample.GetInfo&q=two%20words",
                   "method=sample.GetInfo&Q=two words"];
    for (var i = 0; i < queries.length; i++) {
        attempt("reply", function () { var r = control.CallLocal(queries[i]); return typeof r == "string" ? r.length : r; });
    }
}

if (scenario == "events") {
    // The fake core raises an event while Init waits for its MainVersion answer.
    host.fireDuringInit("sample", "Notice", 5, "early");
    attempt("init", function () { return control.Init("onCore", "sample", 1); });
    host.log("core " + host.coreCalls());
    host.fireEvent("core", "update", 8, "progress");
    host.fireEvent("core", "update", 7);
    host.fireEvent("sample", "Notice", 5, "news");
    host.refuseDomain(true);
    host.fireEvent("core", "update", 4, "ignored");
    attempt("refused call", function () { return control.CallLocal("method=core.GetFullVersion"); });
    attempt("refused port", function () { return control.GetLocalSvrPort(); });
    host.refuseDomain(false);
    host.fireEvent("core", "update", 4);
    attempt("port", function () { return control.GetLocalSvrPort(); });
    host.log("claimed " + host.offerPage("http://pages.test/main.html"));
}

if (scenario == "stale") {
    attempt("init", function () { return control.Init("onCore", "sample", 1); });
    host.log("core " + host.coreCalls());
    attempt("call while updating", function () { return control.CallLocal("method=core.GetFullVersion"); });
    host.fireEvent("core", "update", 8, "50");
    host.fireEvent("core", "update", 7, "stopped");
    host.fireEvent("core", "update", 8, "60");
    host.fireEvent("core", "update", 7);
    attempt("port", function () { return control.GetLocalSvrPort(); });
}

if (scenario == "reconnect") {
    attempt("init", function () { return control.Init("onCore", "a,b", 1); });
    host.showCore(false);
    host.fireEvent("core", "update", 3);
    attempt("port while gone", function () { return control.GetLocalSvrPort(); });
    if (host.arg("back")) {
        // With "fail" set the first reconnection fails; the control tries again.
        if (host.arg("fail")) host.failInits(1);
        host.showCore(true);
        host.log("back " + host.waitFor(function () { return got[got.length - 1] == 4; }, 20000));
        attempt("port", function () { return control.GetLocalSvrPort(); });
        host.log("core " + host.coreCalls());
    }
    // Without "back" the page ends while the control still waits for a core.
}

if (scenario == "bad") {
    attempt("init without callback", function () { return control.Init("", "sample", 1); });
    attempt("init with unknown callback", function () { return control.Init("noSuchFunction", "sample", 1); });
    attempt("call before init", function () { return control.CallLocal("method=core.GetFullVersion"); });
    attempt("init", function () { return control.Init("onCore", "", -1); });
    host.log("core " + host.coreCalls());
    attempt("init", function () { return control.Init("onCore", "", 5); });
    attempt("call", function () { var r = control.CallLocal("method=core.GetFullVersion"); return typeof r; });
    attempt("modules", function () { var r = control.CallLocal("method=core.CheckModulesExist"); return typeof r; });
    host.log("claimed " + host.offerPage("http://pages.test/main.html"));
    attempt("second control", function () { return host.newControl().GetCtlVersion(); });
}

if (scenario == "site") {
    attempt("init", function () { return control.Init("onCore", "sample", 1); });
    attempt("version", function () { return control.GetCtlVersion(); });
}
