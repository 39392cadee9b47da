// Calls whose module raises a notice while it handles them: the page gets each answer at
// once and the notices afterwards, as events, in the order they were raised.
var notices = [];

function onCore(module, method, type, param) {
    if (module == "sample") notices.push(method);
    host.log("event " + module + " " + method + " " + type + " " + param);
}

function attempt(name, call) {
    var start = new Date().getTime();
    try {
        var result = call();
        host.log(name + " = " + result);
    } catch (e) {
        host.log(name + " failed " + (e.number >>> 0).toString(16));
    }
    host.log(name + " took " + (new Date().getTime() - start) + " ms");
}

attempt("init", function () { return control.Init("onCore", "sample", 1); });
attempt("notice now", function () { return control.CallLocal("method=sample.NoticeNow"); });
attempt("notice later", function () { return control.CallLocal("method=sample.Notice"); });
host.log("notices " + host.waitFor(function () { return notices.length >= 2; }, 20000));
host.log("order " + notices.join(","));
