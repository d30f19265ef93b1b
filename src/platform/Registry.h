#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq {

// Raised for every failure of the registry layer; the message says what failed.
class RegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class RegType { None, Text, Integer, Binary };

// The program's registry: keys are paths separated by "\" (e.g.
// "\SOFTWARE\Vaquor\Applications"), each key holds named, typed values. Backed by a
// SQLite database shared safely by vaquor, vqreg and an install run: every write is one
// committed transaction. A Registry object has one current key, like a registry handle.
class Registry {
public:
    // Opens the database (registry.db in the data folder unless a path is given).
    explicit Registry(const std::string& databasePath = DefaultDatabasePath());
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    static std::string DefaultDatabasePath();

    // Makes `key` the current key; creates it and its parents when `create` is set.
    // False when it does not exist and `create` is not set.
    bool OpenKey(const std::string& key, bool create);
    void CloseKey();
    bool KeyExists(const std::string& key);
    // Deletes the key, its values and all keys below it; false when it did not exist.
    bool DeleteKey(const std::string& key);
    // Names of the keys directly below the current key, in order of creation.
    std::vector<std::string> GetKeyNames();
    std::vector<std::string> GetValueNames();

    bool ValueExists(const std::string& name);
    RegType GetDataType(const std::string& name);  // None when missing
    int GetDataSize(const std::string& name);      // bytes; -1 when missing
    bool DeleteValue(const std::string& name);     // false when missing

    // Reads raise RegistryError when the value has another type. A missing text reads
    // as ""; a missing integer raises; a missing binary reads as no bytes.
    std::string ReadString(const std::string& name);
    int32_t ReadInteger(const std::string& name);
    std::vector<uint8_t> ReadBinary(const std::string& name);
    // Copies a binary value into buf; raises when it is longer than size. Returns its length.
    int ReadBinaryData(const std::string& name, void* buf, int size);

    void WriteString(const std::string& name, const std::string& value);
    void WriteInteger(const std::string& name, int32_t value);
    void WriteBinary(const std::string& name, const void* data, int size);

    const std::string& CurrentKey() const { return current_; }

private:
    struct Db;
    std::unique_ptr<Db> db_;
    std::string current_;
};

// Normalises a key path: one leading "\", no trailing or doubled separators.
std::string NormalizeKey(const std::string& key);

} // namespace vq
