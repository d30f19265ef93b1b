#pragma once

#include <string>
#include <vector>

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

// Environment variables set for one test and put back as they were (set or unset) when it
// ends, the last set first, so that a variable set twice ends as it began.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void Set(const std::string& name, const std::string& value);

private:
    struct Saved {
        std::string Name;
        bool Had;
        std::string Value;
    };
    std::vector<Saved> saved_;
};

// Writes a whole file; reads one ("" when missing).
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

} // namespace vq::test
