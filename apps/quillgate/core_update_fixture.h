// The update after which the control must find a new core: the installed version 7 takes its
// manifest from the test server, where version 8 adds the module "extra", so quillhost hands
// over and ends; a new quillhost is started by the test.
#pragma once

#include <string>

#include "testing/http_server/test_http_server.h"
#include "testing/process_support/process_support.h"

namespace core_update {

inline quillhost_test::ManifestModule ManifestItself(const testsupport::TestHttpServer& server) {
    quillhost_test::ManifestModule module;
    module.name = "internal_dat";
    module.files.push_back({"wardenhive.xml", server.Url("/wardenhive.xml"), "1", 0});
    return module;
}

// Puts version 8 on the server.
inline bool PublishVersion8(const testsupport::TestHttpServer& server, const std::string& domain) {
    quillhost_test::ManifestModule extra;
    extra.name = "extra";
    extra.files.push_back({"extra.dat", server.Url("/extra.dat"), "1", 0});
    const std::string manifest =
        quillhost_test::ManifestXml("8", {domain}, {ManifestItself(server), extra});
    return server.AddFile("wardenhive.xml", manifest) &&
           server.AddFile("extra.dat", "new module file");
}

// The installed manifest of version 7.
inline std::string Version7Manifest(const testsupport::TestHttpServer& server,
                                    const std::string& domain) {
    quillhost_test::ManifestModule sample;
    sample.name = "sample";
    sample.files.push_back({"sample.dll", "http://updates.test/sample.dll", "", 1});
    return quillhost_test::ManifestXml("7", {domain}, {ManifestItself(server), sample});
}

}  // namespace core_update
