// vqreg: the users' and scripts' window into the program's registry. It works on the
// same database as a running vaquor, safely beside it (every write is one transaction).

#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/RegistryText.h"
#include "platform/SettingTypes.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Exit codes.
constexpr int kOk = 0;
// Query, delete and export return this for an absent key or value; add and import have no such
// case.
constexpr int kNotFound = 1;
constexpr int kUsage = 2;
// Covers an import file that can't be opened, output that can't be written, and an exception
// caught in main.
constexpr int kFailed = 3;

const char* const kUsageText =
    "usage: vqreg [--db FILE] COMMAND ...\n"
    "  query KEY [VALUE]                 show a key's values and subkeys, or one value's data\n"
    "  add KEY [VALUE [--type text|int|binary] [--data DATA]]\n"
    "                                    create a key, or write a value (binary data as hex)\n"
    "  delete KEY [VALUE]                delete a key with everything below it, or one value\n"
    "  export [KEY]                      print a key and all keys below it (default: all)\n"
    "  import FILE                       write the keys and values of an export (- = stdin)\n"
    "KEY is a path like \\SOFTWARE\\Vaquor\\Security. The database is registry.db in the data\n"
    "folder ($VAQUOR_HOME, else $XDG_DATA_HOME/vaquor, else ~/.local/share/vaquor).\n"
    "Exit codes: 0 done, 1 key or value not found, 2 bad arguments or input, 3 failure.\n";

// For a command line that is malformed: the problem and the whole usage text go to stderr, so
// stdout carries only results. Returning the exit code lets a caller write `return Usage(...)`.
int Usage(const std::string& problem) {
    std::cerr << "vqreg: " << problem << "\n" << kUsageText;
    return kUsage;
}

// Same exit code as Usage but without the usage text: the command was well formed and only its
// data was refused.
int BadInput(const std::string& problem) {
    std::cerr << "vqreg: " << problem << "\n";
    return kUsage;
}

struct Args {
    std::string db;
    std::string type = "text";
    // Optional, so that `--data ""` differs from no --data: main refuses even an empty one for
    // commands other than add.
    std::optional<std::string> data;
    // The default "text" in type can't show whether --type was on the command line; this flag can.
    bool typeGiven = false;
    std::vector<std::string> words; // command and its operands
};

// Options may stand anywhere; "--" ends them.
std::optional<std::string> ParseArgs(int argc, char** argv, Args& args) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next word whatever it looks like, so `--data -5` stores -5 instead of failing
        // as an option. Advancing i keeps the loop from reading that word again; false means the
        // option came last.
        const auto takeValue = [&](std::string& into) -> bool {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "--db")) {
            if (!takeValue(args.db))
                return "--db needs a file";
        } else if (options && (arg == "--type" || arg == "-t")) {
            if (!takeValue(args.type))
                return "--type needs text, int or binary";
            args.typeGiven = true;
        } else if (options && (arg == "--data" || arg == "-d")) {
            std::string data;
            if (!takeValue(data))
                return "--data needs a value";
            args.data = data;
        } else if (options && (arg == "--help" || arg == "-h")) {
            // Drops the words gathered so far and stops parsing, so `query KEY --help` shows the
            // help. An option error further left has already returned.
            args.words = {"help"};
            return std::nullopt;
        } else if (options && arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            return "unknown option " + arg;
        } else {
            // A lone "-" lands here too, as only words starting with two dashes are refused as
            // unknown; Import depends on that for stdin.
            args.words.push_back(arg);
        }
    }
    return std::nullopt;
}

std::string Display(const vq::RegistryTextValue& value) {
    switch (value.type) {
    case vq::RegType::Integer:
        return std::to_string(value.number);
    case vq::RegType::Binary:
        return vq::ToHex(value.bytes);
    default:
        return vq::QuoteRegistryText(value.text);
    }
}

// A program is known by its executable's real path: limits stored under a link to it would
// never apply. An application key naming a link is turned into the key of its target.
std::string ResolveApplicationKey(const std::string& key) {
    // A key that yields no absolute path is returned unchanged.
    const std::string path = vq::ApplicationPathOf(key);
    if (path.empty() || path[0] != '/')
        return key;
    char real[PATH_MAX];
    // realpath fails when the path doesn't exist; the key then stays as typed, so an entry for a
    // program that isn't there can still be written.
    if (!realpath(path.c_str(), real) || path == real)
        return key;
    // Only a notice: the command goes on with the new key and its exit code is unaffected.
    std::cerr << "vqreg: " << path << " leads to " << real
              << ", the name Vaquor knows the program by: stored under " << real << "\n";
    return vq::ApplicationKey(real);
}

// Empty when the program takes the value (or does not read it); else why not, with the
// type to give when the type is what is wrong.
std::string ValueProblem(const std::string& key, const vq::RegistryTextValue& value) {
    vq::RegValue stored{value.type,
                        value.type == vq::RegType::Binary
                            ? std::string(value.bytes.begin(), value.bytes.end())
                            : value.text,
                        value.number};
    std::string problem = vq::SettingProblem(key, value.name, stored);
    const auto expected = vq::ExpectedType(key, value.name);
    if (!problem.empty() && expected && *expected != value.type)
        problem += std::string(" (use --type ") + vq::TypeWord(*expected) + ")";
    return problem;
}

int Query(vq::Registry& reg, const Args& args) {
    const std::string key = vq::NormalizeKey(args.words[1]);
    // Passing false keeps a query from creating the key. The calls on reg below name no key: they
    // act on the one opened here.
    if (!reg.OpenKey(key, false)) {
        std::cerr << "vqreg: key " << key << " does not exist\n";
        return kNotFound;
    }
    if (args.words.size() == 3) {
        const std::string& name = args.words[2];
        // Tested before reading, so that a missing value ends in exit code 1.
        if (!reg.ValueExists(name)) {
            std::cerr << "vqreg: value '" << name << "' does not exist in " << key << "\n";
            return kNotFound;
        }
        const auto value = vq::ReadValue(reg, name);
        // The data alone, for scripts: text as it is, numbers in decimal, binary as hex.
        std::cout << (value.type == vq::RegType::Text ? value.text : Display(value)) << "\n";
        return kOk;
    }
    std::cout << key << "\n";
    for (const auto& name : reg.GetValueNames()) {
        const auto value = vq::ReadValue(reg, name);
        std::cout << "    " << vq::QuoteRegistryText(name) << "    " << vq::TypeWord(value.type)
                  << "    " << Display(value) << "\n";
    }
    // The root is itself "\", so its prefix is dropped: SOFTWARE prints as "\SOFTWARE", not with
    // two backslashes. Each line is a full path that can be given to query again.
    for (const auto& sub : reg.GetKeyNames())
        std::cout << (key == "\\" ? "" : key) << "\\" << sub << "\n";
    return kOk;
}

int Add(vq::Registry& reg, const Args& args) {
    const std::string key = ResolveApplicationKey(vq::NormalizeKey(args.words[1]));
    if (args.words.size() == 2) {
        if (args.data || args.typeGiven)
            return Usage("add: --type and --data need a VALUE name");
        reg.OpenKey(key, true);
        return kOk;
    }
    vq::RegistryTextValue value;
    value.name = args.words[2];
    const std::string data = args.data.value_or("");
    if (args.type == "text") {
        value.type = vq::RegType::Text;
        value.text = data;
    } else if (args.type == "int") {
        const auto number = vq::ParseInt32(data);
        if (!number)
            return BadInput("add: '" + data + "' is not a 32-bit decimal integer");
        value.type = vq::RegType::Integer;
        value.number = *number;
    } else if (args.type == "binary") {
        auto bytes = vq::FromHex(data);
        if (!bytes)
            return BadInput("add: binary data is hex, two digits a byte (e.g. 070101)");
        value.type = vq::RegType::Binary;
        value.bytes = std::move(*bytes);
    } else {
        return BadInput("add: unknown type '" + args.type + "' (text, int or binary)");
    }
    if (const std::string problem = ValueProblem(key, value); !problem.empty())
        return BadInput("add: " + problem + "; nothing written");
    vq::ImportRegistry(reg, {{key, {value}}});
    return kOk;
}

int Delete(vq::Registry& reg, const Args& args) {
    const std::string key = vq::NormalizeKey(args.words[1]);
    if (args.words.size() == 2) {
        // Compared after NormalizeKey, so other spellings that it reduces to the root are caught
        // as well.
        if (key == "\\")
            return BadInput("delete: the root key can not be deleted");
        if (!reg.DeleteKey(key)) {
            std::cerr << "vqreg: key " << key << " does not exist\n";
            return kNotFound;
        }
        return kOk;
    }
    // The order matters: DeleteValue works on the key that OpenKey has just opened. Passing false
    // avoids creating a key merely to look for a value in it. A missing key and a missing value
    // share one message and exit code.
    if (!reg.OpenKey(key, false) || !reg.DeleteValue(args.words[2])) {
        std::cerr << "vqreg: value '" << args.words[2] << "' does not exist in " << key << "\n";
        return kNotFound;
    }
    return kOk;
}

int Export(vq::Registry& reg, const Args& args) {
    const std::string key = args.words.size() == 2 ? vq::NormalizeKey(args.words[1]) : "\\";
    // Without this test an absent key could not be told from an empty one by the exit code.
    if (!reg.KeyExists(key)) {
        std::cerr << "vqreg: key " << key << " does not exist\n";
        return kNotFound;
    }
    std::cout << vq::ExportRegistry(reg, key);
    return kOk;
}

int Import(vq::Registry& reg, const Args& args) {
    const std::string& file = args.words[1];
    std::ostringstream text;
    if (file == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << "vqreg: can not read " << file << ": " << std::strerror(errno) << "\n";
            return kFailed;
        }
        text << in.rdbuf();
    }
    std::vector<vq::RegistryTextKey> keys;
    try {
        keys = vq::ParseRegistryText(text.str());
    } catch (const vq::RegistryTextError& e) {
        std::cerr << "vqreg: " << file << ": " << e.what() << " (nothing imported)\n";
        return kUsage;
    }
    std::string problems;
    for (auto& k : keys) {
        k.path = ResolveApplicationKey(vq::NormalizeKey(k.path));
        for (const auto& v : k.values)
            if (const std::string problem = ValueProblem(k.path, v); !problem.empty())
                problems += "vqreg: " + file + ": " + problem + "\n";
    }
    if (!problems.empty()) {
        std::cerr << problems << "vqreg: nothing imported\n";
        return kUsage;
    }
    const int written = vq::ImportRegistry(reg, keys);
    std::cerr << "vqreg: imported " << keys.size() << " keys, " << written << " values\n";
    return kOk;
}

} // namespace

int main(int argc, char** argv) {
    Args args;
    if (const auto problem = ParseArgs(argc, argv, args))
        return Usage(*problem);
    if (args.words.empty())
        return Usage("no command");
    const std::string& command = args.words[0];
    // Answered before a Registry is constructed, so help works even where the database can't be
    // opened.
    if (command == "help") {
        std::cout << kUsageText;
        return kOk;
    }
    struct Command {
        const char* name;
        // The counts include the command word: `export` alone is 1, `query KEY VALUE` is 3. The
        // handlers index words[1] and words[2] without a bounds check, so loosening a limit here
        // means changing the handler too.
        size_t minWords, maxWords;
        int (*run)(vq::Registry&, const Args&);
    };
    static const Command commands[] = {
        {"query", 2, 3, Query},   {"add", 2, 3, Add},       {"delete", 2, 3, Delete},
        {"export", 1, 2, Export}, {"import", 2, 2, Import},
    };
    for (const auto& c : commands) {
        if (command != c.name)
            continue;
        if (args.words.size() < c.minWords || args.words.size() > c.maxWords)
            return Usage(command + ": wrong number of arguments");
        // Refused rather than ignored, so that `import FILE --type int` doesn't seem to have had
        // an effect.
        if ((args.data || args.typeGiven) && command != "add")
            return Usage("--type and --data belong to add");
        try {
            // Constructed only once the arguments have passed, and inside the try so that a
            // failure to open becomes exit code 3. An empty --db counts as none given.
            vq::Registry reg(args.db.empty() ? vq::Registry::DefaultDatabasePath() : args.db);
            const int rc = c.run(reg, args);
            // Buffered output may fail only when flushed, for example on a full disk. Without this
            // check a cut-off export would still exit with 0; a write failure overrides the
            // command's own code.
            std::cout.flush();
            if (!std::cout) {
                std::cerr << "vqreg: can not write the output\n";
                return kFailed;
            }
            return rc;
        } catch (const std::exception& e) {
            std::cerr << "vqreg: " << e.what() << "\n";
            return kFailed;
        }
    }
    return Usage("unknown command '" + command + "'");
}
