#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq {

// Raised for every failure of the registry layer; the message says what failed.
class RegistryError : public std::runtime_error {
public:
    explicit RegistryError(const std::string& what, bool busy = false)
        : std::runtime_error(what), busy_(busy) {}
    // Another connection held the database longer than the busy timeout: worth retrying.
    bool Busy() const { return busy_; }

private:
    bool busy_;
};

enum class RegType { None, Text, Integer, Binary };

// A stored value as it is: its type (None when missing) and its data.
struct RegValue {
    RegType Type = RegType::None;
    std::string Bytes;  // text or binary data
    int64_t Number = 0; // an integer's value
};

// Shared: the process's one connection to the file. Own: a connection of this object
// alone, for a thread that must not wait on the others (nor they on it).
enum class RegistryLink { Shared, Own };

// The shared database connection behind Registry objects (Registry.cpp).
struct RegistryConnection;

// The program's registry: keys are paths separated by "\" (e.g.
// "\SOFTWARE\Vaquor\Applications"), each key holds named, typed values. Backed by a
// SQLite database shared safely by vaquor, vqreg and an install run: every write is one
// committed transaction. A Registry object has one current key, like a registry handle.
//
// Key and value names compare exactly (case-sensitive, byte for byte). A key name is any
// non-empty text without "\"; a value name is any text, "\" and the empty name included.
// A key argument that starts with "\" is absolute; any other is relative to the current
// key (the root "\" after CloseKey or before the first OpenKey).
//
// The objects of one process share one database connection per database file, so many
// open Registry objects cost no extra files; they may be used from several threads.
class Registry {
public:
    // Opens the database (registry.db in the data folder unless a path is given),
    // creating the file and its folder when needed; raises RegistryError when it can not.
    explicit Registry(const std::string& databasePath = DefaultDatabasePath(),
                      RegistryLink link = RegistryLink::Shared);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    static std::string DefaultDatabasePath();

    // How long an operation waits for another connection's write to end before it raises
    // (RegistryError::Busy); for this object's operations only.
    static constexpr int kDefaultBusyMs = 5000;
    void SetBusyTimeout(int ms) { busyMs_ = ms; }

    // Makes `key` the current key; creates it and its parents when `create` is set.
    // False when it does not exist and `create` is not set.
    bool OpenKey(const std::string& key, bool create);
    void CloseKey();
    bool KeyExists(const std::string& key);
    // Deletes the key, its values and all keys below it; false when it did not exist.
    // The root can not be deleted (RegistryError).
    bool DeleteKey(const std::string& key);
    // Names of the keys directly below the current key, in order of creation.
    std::vector<std::string> GetKeyNames();
    // Names of the current key's values, in order of creation.
    std::vector<std::string> GetValueNames();

    bool ValueExists(const std::string& name);
    RegType GetDataType(const std::string& name); // None when missing
    int GetDataSize(const std::string& name);  // bytes (text without terminator); -1 when missing
    bool DeleteValue(const std::string& name); // false when missing

    // Reads raise RegistryError when the value has another type. A missing text reads
    // as ""; a missing integer raises; a missing binary reads as no bytes.
    std::string ReadString(const std::string& name);
    int32_t ReadInteger(const std::string& name);
    std::vector<uint8_t> ReadBinary(const std::string& name);
    // Copies a binary value into buf; raises when it is longer than size. Returns its
    // length (0 for a missing value).
    int ReadBinaryData(const std::string& name, void* buf, int size);
    // A Boolean kept as an integer value (0 false, anything else true); missing raises.
    bool ReadBool(const std::string& name);
    // A floating-point number (a date-time too) kept as an 8-byte binary value in the
    // machine's byte order; raises when missing or of another size.
    double ReadFloat(const std::string& name);
    // Every value of the current key as stored, in one read, by name.
    std::map<std::string, RegValue> ReadValues();

    // A number that changes whenever another connection (another process, or this
    // process's own private connections) committed a change to the database since the
    // last call; writes through the shared connection itself do not change it. One cheap
    // read: it touches no table.
    int64_t DataVersion();

    // Writes replace any earlier value of that name, whatever its type. They raise
    // RegistryError when the current key no longer exists or the write fails.
    void WriteString(const std::string& name, const std::string& value);
    void WriteInteger(const std::string& name, int32_t value);
    void WriteBinary(const std::string& name, const void* data, int size);
    void WriteBool(const std::string& name, bool value);
    void WriteFloat(const std::string& name, double value);

    const std::string& CurrentKey() const { return current_; }
    const std::string& DatabasePath() const { return path_; }

private:
    // Holds the connection for one operation, with this object's busy timeout.
    std::unique_lock<std::mutex> Lock() const;
    std::string Resolve(const std::string& key) const;
    void WriteValue(const std::string& name, RegType type, const void* data, int size,
                    int64_t number);

    std::shared_ptr<RegistryConnection> db_;
    std::string path_;
    std::string current_ = "\\";
    int busyMs_ = kDefaultBusyMs;
};

// Normalises a key path: one leading "\", no trailing or doubled separators. The root
// is "\".
std::string NormalizeKey(const std::string& key);

// The parts of a key path, without empty ones ("\a\\b\" gives "a", "b").
std::vector<std::string> SplitKey(const std::string& key);

} // namespace vq
