// Benchmark page: the time of a complete Init on a running core, then host.arg("rounds")
// calls of core.GetFullVersion through the control beside the same requests sent by a plain
// WinINet loop in this process.
function onCore(module, method, type, param) {}

var rounds = parseInt(host.arg("rounds"), 10);
var start = new Date().getTime();
control.Init("onCore", "sample", 1);
host.log("init ms " + (new Date().getTime() - start));

start = new Date().getTime();
for (var i = 0; i < rounds; i++) control.CallLocal("method=core.GetFullVersion");
var controlMs = new Date().getTime() - start;
host.log("control calls " + rounds + " ms " + controlMs);

var port = control.GetLocalSvrPort();
var plainMs = host.plainGets(port, "CallLocal?method=core.GetFullVersion&main_wnd=0&api_sign=0", rounds);
host.log("plain calls " + rounds + " ms " + plainMs);
