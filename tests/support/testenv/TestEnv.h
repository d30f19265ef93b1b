#pragma once

#include <string>

namespace vq::test {

// A fresh temporary folder holding the test's data folder (VAQUOR_HOME), runtime folder
// (VAQUOR_RUNTIME_DIR) and XDG config folder (XDG_CONFIG_HOME). The paths are set up
// again (InitPaths) on entry and exit; the folder is removed with everything in it.
class TempEnv {
public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::string& Root() const { return root_; }     // no trailing '/'
    std::string Home() const { return root_ + "/home/"; } // = vq::HomeFolder()
    std::string Runtime() const { return root_ + "/run"; }
    std::string Config() const { return root_ + "/config"; }

private:
    std::string root_;
    std::string saved_[3];
    bool had_[3] = {};
};

// Writes a whole file; reads one ("" when missing).
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

} // namespace vq::test
