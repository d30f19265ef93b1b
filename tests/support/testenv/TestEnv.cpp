/*
 * Points the program at throwaway folders through environment variables and puts the old values
 * back afterwards. TempEnv changes the variables before it calls InitPaths, both on entry and on
 * exit, so the paths are set up from the new values. ScopedEnv saves and restores in the same way
 * but leaves InitPaths to the caller. The environment belongs to the whole process, so overlapping
 * objects must end in the reverse order of their creation.
 */
#include "TestEnv.h"

#include "platform/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace vq::test {
namespace {

// The order must match values in the constructor, as one index serves both and saved_ and had_
// too.
const char* const kVariables[3] = {"VAQUOR_HOME", "VAQUOR_RUNTIME_DIR", "XDG_CONFIG_HOME"};

} // namespace

TempEnv::TempEnv() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vaquor-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    root_ = pattern;
    const std::string values[3] = {Home(), Runtime(), Config()};
    for (int i = 0; i < 3; ++i) {
        if (const char* old = std::getenv(kVariables[i])) {
            had_[i] = true;
            saved_[i] = old;
        }
        setenv(kVariables[i], values[i].c_str(), 1);
    }
    InitPaths();
}

TempEnv::~TempEnv() {
    for (int i = 0; i < 3; ++i) {
        if (had_[i])
            setenv(kVariables[i], saved_[i].c_str(), 1);
        else
            unsetenv(kVariables[i]);
    }
    InitPaths();
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
}

void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("can not write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->Had)
            setenv(it->Name.c_str(), it->Value.c_str(), 1);
        else
            unsetenv(it->Name.c_str());
    }
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv. Had
    // tells an unset variable from an empty one.
    saved_.push_back(Saved{name, old != nullptr, old ? old : ""});
    setenv(name.c_str(), value.c_str(), 1);
}

} // namespace vq::test
