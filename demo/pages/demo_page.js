// The demo page: what a trusted page does with the control, played by the test browser.
var events = [];

function onCore(module, method, type, param) {
    events.push(module + "." + method + " " + type);
    host.log("page callback: module=" + module + " method=" + method + " type=" + type +
             " param=" + param);
}

function call(query) {
    try {
        host.log("CallLocal(" + query + ") -> " + control.CallLocal(query));
    } catch (e) {
        host.log("CallLocal(" + query + ") failed " + (e.number >>> 0).toString(16));
    }
}

host.log("control version " + control.GetCtlVersion());
control.Init("onCore", "sample", 1);
host.log("Init done; loopback port " + control.GetLocalSvrPort());
call("method=core.GetFullVersion");
call("method=sample.GetInfo");
call("method=sample.StartWork");
call("method=sample.FinishWork");
host.waitFor(function () { return events.join(",").indexOf("sample.StartWork 10") >= 0; }, 20000);
control.UnInit();
host.log("UnInit done");
