#include "platform/Catalog.h"

#include "platform/CatalogFile.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {

using catalog::CatalogData;
using catalog::StoredEntry;

namespace {

// A variable set to nothing counts as unset.
std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::string UserConfigFolder() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return xdg;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config";
    return HomeFolder() + "config-home";
}

// A new catalog in the data folder (a user's own) is the user's alone, like everything
// there; the machine-wide one is read by everyone.
mode_t CatalogMode(const std::string& path) {
    return path.rfind(HomeFolder(), 0) == 0 ? 0600 : 0644;
}

// First means catalog order, so CatalogWriteProviderOrder can change the answer.
const StoredEntry* FirstTcp(const CatalogData& data) {
    for (const StoredEntry& s : data.Entries)
        if (s.Entry.iProtocol == kIpprotoTcp)
            return &s;
    return nullptr;
}

// A first TCP entry with a chain length of 0 or 1 needs no module, even if a later TCP entry has a
// longer chain.
std::string PreloadModuleOf(const CatalogData& data) {
    const StoredEntry* first = FirstTcp(data);
    return first && first->Entry.ProtocolChain.ChainLen >= 2 ? first->Module : std::string();
}

// The explicit length 3 keeps the NUL among the forbidden characters; a plain literal would end
// before it.
bool ValidModulePath(const std::string& path) {
    return !path.empty() && path.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

// Gives the preload list its new lines, keeping what is not ours exactly: the ending of the
// last line as it was, the file's mode and owner (WriteFileAtomic). A list that holds nothing
// once our line went, and that did not exist before that line went in, goes.
int WritePreloadList(const std::string& path, const std::string& before,
                     const std::vector<std::string>& lines, bool removeWhenEmpty) {
    if (lines.empty() && removeWhenEmpty)
        return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    return catalog::WriteFileAtomic(
        path, catalog::JoinLines(lines, catalog::EndsWithLineBreak(before)), 0644);
}

// Writes the changed catalog and carries its effect into the preload list: the line the
// catalog needs is added when missing, the line it put there before and needs no more is
// taken out, and every other line stays as it was.
int Commit(const CatalogLocation& where, const CatalogData& before, CatalogData& data) {
    const std::string module = PreloadModuleOf(data);
    if (!module.empty()) {
        if (const int rc = CatalogCheckPreloadModule(module); rc != 0) {
            // A change that would put it there is refused; one that leaves the first TCP
            // entry as it was leaves the list alone.
            if (module != PreloadModuleOf(before))
                return rc;
            return catalog::WriteFileAtomic(where.Catalog, catalog::FormatCatalog(data),
                                            CatalogMode(where.Catalog));
        }
    }
    const std::string wanted =
        module.empty() ? std::string() : catalog::PreloadLineFor(where.PreloadList, module);

    std::string text;
    int rc = catalog::ReadWholeFile(where.PreloadList, text);
    if (rc != 0 && rc != ENOENT)
        return rc;
    const bool missing = rc == ENOENT;
    const auto lines = catalog::SplitLines(text);
    auto changed = lines;
    const std::string owned = data.PreloadOwned;
    const bool created = data.PreloadCreated;
    if (!owned.empty() && owned != wanted) {
        if (auto it = std::find(changed.begin(), changed.end(), owned); it != changed.end())
            changed.erase(it);
    }
    data.PreloadOwned.clear();
    data.PreloadCreated = false;
    if (!wanted.empty()) {
        const bool present = std::find(changed.begin(), changed.end(), wanted) != changed.end();
        if (!present)
            changed.push_back(wanted);
        // A line that was there before we needed it belongs to someone else.
        if (!present || wanted == owned) {
            data.PreloadOwned = wanted;
            data.PreloadCreated = missing || (wanted == owned && created);
        }
    }

    rc = catalog::WriteFileAtomic(where.Catalog, catalog::FormatCatalog(data),
                                  CatalogMode(where.Catalog));
    if (rc != 0)
        return rc;
    if (changed != lines) {
        rc = WritePreloadList(where.PreloadList, text, changed, created);
        if (rc != 0) {
            catalog::WriteFileAtomic(where.Catalog, catalog::FormatCatalog(before),
                                     CatalogMode(where.Catalog));
            return rc;
        }
    }
    return 0;
}

// One locked read-modify-write of the catalog; `edit` returns 0 to commit or a code.
template <typename Edit> int Change(const CatalogLocation& where, Edit&& edit) {
    // Held until the function returns, so Commit's work on both files is covered as well.
    catalog::CatalogLock lock(where.Catalog);
    if (lock.Error() != 0)
        return lock.Error();
    CatalogData data;
    int rc = catalog::ReadCatalog(where.Catalog, data);
    if (rc != 0)
        return rc;
    // Commit needs the former state to compare modules and to go back. As edit works on a copy in
    // memory, one that fails halfway leaves the files untouched.
    const CatalogData before = data;
    rc = edit(data);
    return rc != 0 ? rc : Commit(where, before, data);
}

} // namespace

std::string Guid::ToText() const {
    // The text takes 38 characters and the closing NUL, and the bytes appear in array order.
    char buf[40];
    const auto& b = Bytes;
    std::snprintf(buf, sizeof buf,
                  "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return buf;
}

// Accepts exactly the form ToText writes, with hex digits in either case, and sets out only on
// success.
bool Guid::FromText(const std::string& text, Guid& out) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    Guid g;
    size_t pos = 1;
    for (int i = 0; i < 16; ++i) {
        // Counted from the opening brace at 0, the first eight digits fill 1 to 8, so the dashes
        // fall on 9, 14, 19 and 24.
        if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
            if (text[pos] != '-')
                return false;
            ++pos;
        }
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = text[pos++];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            // For "7f" this gives 7 and then 7 * 16 + 15 = 127.
            value = value * 16 + digit;
        }
        g.Bytes[i] = static_cast<uint8_t>(value);
    }
    if (pos != 37)
        return false;
    out = g;
    return true;
}

CatalogLocation CatalogLocation::Default() {
    // The effective user decides, so a program raised to root works on the machine-wide files.
    const bool root = geteuid() == 0;
    CatalogLocation where;
    where.Catalog = EnvOr("VAQUOR_CATALOG",
                          root ? std::string("/etc/vaquor/catalog") : HomeFolder() + "catalog");
    where.PreloadList = EnvOr("VAQUOR_PRELOAD_LIST", SystemPreloadList());
    return where;
}

std::string CatalogLocation::SystemPreloadList() {
    // The dynamic linker reads root's file for every program it starts, while the user's file only
    // sets environment variables for that user's session.
    return geteuid() == 0 ? std::string("/etc/ld.so.preload")
                          : UserConfigFolder() + "/environment.d/60-vaquor.conf";
}

const Guid& BaseProviderGuid() {
    // Built once on first use, so the returned reference stays valid for later callers.
    static const Guid guid = catalog::FreshCatalog().Entries.front().Entry.ProviderId;
    return guid;
}

int CatalogEnumProtocols(std::vector<TCatalogEntry>& entries, const CatalogLocation& where) {
    CatalogData data;
    if (const int rc = catalog::ReadCatalog(where.Catalog, data); rc != 0)
        return rc;
    // Cleared only after a successful read, so a failure leaves the caller's list as it was.
    entries.clear();
    for (const StoredEntry& s : data.Entries)
        entries.push_back(s.Entry);
    return 0;
}

int CatalogInstallProvider(const Guid& provider, const std::string& modulePath,
                           const std::vector<TCatalogEntry>& entries,
                           const CatalogLocation& where) {
    if (entries.empty() || !ValidModulePath(modulePath))
        return EINVAL;
    for (const TCatalogEntry& e : entries)
        if (e.ProtocolChain.ChainLen < 0 || e.ProtocolChain.ChainLen > kMaxChainLen ||
            e.szProtocol.size() > kMaxProtocolName)
            return EINVAL;
    return Change(where, [&](CatalogData& data) {
        // A provider is installed once, as a whole. To change its entries it has to be deinstalled
        // first.
        for (const StoredEntry& s : data.Entries)
            if (s.Entry.ProviderId == provider)
                return EEXIST;
        // Keeps NextId from wrapping round to 0, which CatalogWriteProviderOrder uses as its mark
        // for a taken entry. With NextId at 4294967294, two more entries are refused.
        if (data.NextId > UINT32_MAX - entries.size())
            return ENOSPC;
        for (const TCatalogEntry& e : entries) {
            // The provider and id in the caller's entries are replaced. New entries go to the end,
            // so where a TCP entry already exists the preload module changes only after a
            // reordering.
            StoredEntry s{e, modulePath};
            s.Entry.ProviderId = provider;
            s.Entry.dwCatalogEntryId = data.NextId++;
            data.Entries.push_back(std::move(s));
        }
        return 0;
    });
}

int CatalogDeinstallProvider(const Guid& provider, const CatalogLocation& where) {
    return Change(where, [&](CatalogData& data) {
        const auto removed = std::erase_if(
            data.Entries, [&](const StoredEntry& s) { return s.Entry.ProviderId == provider; });
        // Any code but 0 makes Change return without writing, so an unknown provider leaves both
        // files alone.
        return removed == 0 ? ENOENT : 0;
    });
}

int CatalogGetProviderPath(const Guid& provider, std::string& modulePath,
                           const CatalogLocation& where) {
    CatalogData data;
    if (const int rc = catalog::ReadCatalog(where.Catalog, data); rc != 0)
        return rc;
    for (const StoredEntry& s : data.Entries) {
        // CatalogInstallProvider gives all entries of a provider the same module, so the first
        // match is enough.
        if (s.Entry.ProviderId == provider) {
            modulePath = s.Module;
            return 0;
        }
    }
    return ENOENT;
}

int CatalogWriteProviderOrder(const std::vector<uint32_t>& entryIds, const CatalogLocation& where) {
    return Change(where, [&](CatalogData& data) {
        // The ids must name every entry exactly once. Equal counts together with the taken mark
        // ensure it: for entries 3 and 5, the list 3, 3 fails at its second id.
        if (entryIds.size() != data.Entries.size())
            return EINVAL;
        std::vector<StoredEntry> ordered;
        ordered.reserve(entryIds.size());
        for (uint32_t id : entryIds) {
            auto it =
                std::find_if(data.Entries.begin(), data.Entries.end(),
                             [&](const StoredEntry& s) { return s.Entry.dwCatalogEntryId == id; });
            if (it == data.Entries.end() || it->Entry.dwCatalogEntryId == 0)
                return EINVAL;
            // Moved before the id is zeroed, so that the copy in ordered keeps its real id.
            ordered.push_back(std::move(*it));
            it->Entry.dwCatalogEntryId = 0; // taken; a repeated id finds nothing now
        }
        data.Entries = std::move(ordered);
        return 0;
    });
}

// An empty string stands both for a catalog that needs no module and for one that can not be read.
std::string CatalogPreloadModule(const CatalogLocation& where) {
    CatalogData data;
    if (catalog::ReadCatalog(where.Catalog, data) != 0)
        return {};
    return PreloadModuleOf(data);
}

// EINVAL means the path can not stand in a preload list at all, ENOENT that no regular file is
// found there, EPERM that root must not load it. CatalogRemovePreloadModules relies on the first
// being distinct.
int CatalogCheckPreloadModule(const std::string& module) {
    if (module.empty())
        return EINVAL;
    // Blanks and colons separate entries in a preload list. Unsigned characters keep UTF-8 bytes
    // above 0x7f from turning negative and passing for control characters.
    for (unsigned char c : module)
        if (c <= ' ' || c == ':' || c == 0x7f)
            return EINVAL;
    struct stat st {};
    if (stat(module.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return ENOENT;
    if (geteuid() != 0)
        return 0;
    // Each part of the path must be root's; a folder open to others must be sticky, so
    // that nobody else can rename or replace root's entry in it.
    char* resolved = realpath(module.c_str(), nullptr);
    if (!resolved)
        return ENOENT;
    std::string path = resolved;
    std::free(resolved);
    // Walks from the file up to the root, for instance /usr/lib/x.so, /usr/lib, /usr and /.
    // Symbolic links are already resolved, so the real folders are examined.
    while (true) {
        if (stat(path.c_str(), &st) != 0)
            return ENOENT;
        if (st.st_uid != 0)
            return EPERM;
        const bool openToOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // The sticky bit excuses folders only; a module file that its group or others may write is
        // refused.
        if (openToOthers && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
            return EPERM;
        if (path == "/")
            break;
        const auto slash = path.rfind('/');
        // Below the root the slash is at 0 and the cut would leave an empty path.
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    return 0;
}

bool CatalogPreloadInForce(const CatalogLocation& where) {
    const std::string module = CatalogPreloadModule(where);
    // With no module needed there is nothing to wait for.
    if (module.empty())
        return true;
    std::string text;
    if (catalog::ReadWholeFile(where.PreloadList, text) != 0)
        return false;
    const auto lines = catalog::SplitLines(text);
    return std::find(lines.begin(), lines.end(),
                     catalog::PreloadLineFor(where.PreloadList, module)) != lines.end();
}

int CatalogRemovePreloadModules(const std::string& fileName, std::vector<std::string>& removed,
                                const CatalogLocation& where) {
    removed.clear();
    if (fileName.empty() || fileName.find('/') != std::string::npos)
        return EINVAL;
    catalog::CatalogLock lock(where.Catalog);
    if (lock.Error() != 0)
        return lock.Error();
    std::string text;
    if (const int rc = catalog::ReadWholeFile(where.PreloadList, text); rc != 0)
        return rc == ENOENT ? 0 : rc;
    const std::string prefix = catalog::PreloadLineFor(where.PreloadList, "");
    const std::string suffix = "/" + fileName;
    auto names = [&](const std::string& line) {
        if (line.rfind(prefix, 0) != 0)
            return false;
        const std::string module = line.substr(prefix.size());
        return module.size() > suffix.size() && module[0] == '/' &&
               module.compare(module.size() - suffix.size(), suffix.size(), suffix) == 0 &&
               CatalogCheckPreloadModule(module) != EINVAL; // one path, nothing beside it
    };
    std::vector<std::string> kept;
    for (const std::string& line : catalog::SplitLines(text))
        (names(line) ? removed : kept).push_back(line);
    if (removed.empty())
        return 0;
    // The list goes only when the catalog says that it made it for the line that goes now;
    // a damaged or lost catalog leaves an empty list.
    CatalogData data;
    const bool created =
        catalog::ReadCatalog(where.Catalog, data) == 0 && data.PreloadCreated &&
        std::find(removed.begin(), removed.end(), data.PreloadOwned) != removed.end();
    if (const int rc = WritePreloadList(where.PreloadList, text, kept, created); rc != 0) {
        removed.clear();
        return rc;
    }
    return 0;
}

} // namespace vq
