#pragma once

// A private data, runtime and config folder (TempEnv) plus a private provider catalog and
// preload list, so that no test reaches the machine's own.

#include "TestEnv.h"
#include "platform/Catalog.h"
#include "platform/Paths.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vq::test {

class CatalogEnv : public TempEnv {
public:
    explicit CatalogEnv(const std::string& preloadName = "ld.so.preload") {
        Save("VAQUOR_CATALOG", 0);
        Save("VAQUOR_PRELOAD_LIST", 1);
        Where.Catalog = Root() + "/etc/catalog";
        Where.PreloadList = Root() + "/etc/" + preloadName;
        setenv("VAQUOR_CATALOG", Where.Catalog.c_str(), 1);
        setenv("VAQUOR_PRELOAD_LIST", Where.PreloadList.c_str(), 1);
        // Only existing modules go into a preload list; this program's is ProviderPath(),
        // next to the test executable, where no real module is built.
        Touch(ProviderPath());
    }
    ~CatalogEnv() {
        Restore("VAQUOR_CATALOG", 0);
        Restore("VAQUOR_PRELOAD_LIST", 1);
    }

    CatalogLocation Where;

    // A module file of another product inside the test's folder; returns its path.
    std::string Module(const std::string& name) {
        const std::string path = Root() + "/lib/" + name;
        WriteFile(path, "");
        return path;
    }
    static void Touch(const std::string& path) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }

private:
    void Save(const char* name, int i) {
        if (const char* old = std::getenv(name)) {
            had_[i] = true;
            saved_[i] = old;
        }
    }
    void Restore(const char* name, int i) {
        if (had_[i])
            setenv(name, saved_[i].c_str(), 1);
        else
            unsetenv(name);
    }
    bool had_[2] = {};
    std::string saved_[2];
};

} // namespace vq::test
