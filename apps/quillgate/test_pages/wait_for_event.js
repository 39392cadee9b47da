// A page that initialises and then waits for one event type (host.arg("type")); with
// host.arg("stale") set it asks for a newer core than runs, so the core updates.
var got = [];

function onCore(module, method, type, param) {
    got.push(type);
    host.log("event " + module + " " + method + " " + type + " " + param);
}

function attempt(name, call) {
    try {
        host.log(name + " = " + call());
    } catch (e) {
        host.log(name + " failed " + (e.number >>> 0).toString(16));
    }
}

function seen(type) {
    for (var i = 0; i < got.length; i++) {
        if (got[i] == type) return true;
    }
    return false;
}

attempt("init", function () { return control.Init("onCore", "sample", host.arg("stale") ? 99 : 1); });
host.log("ready");
var wanted = parseInt(host.arg("type"), 10);
host.log("waited " + host.waitFor(function () { return seen(wanted); }, 60000));
if (host.arg("then")) {
    // After a reconnection: the control's own type 4 arrives after the core's type 3.
    host.log("waited " + host.waitFor(function () {
        return seen(3) && got[got.length - 1] == 4;
    }, 60000));
}
attempt("core version", function () { return control.CallLocal("method=core.GetFullVersion"); });
