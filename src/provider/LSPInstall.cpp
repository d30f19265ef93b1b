#include "provider/LSPInstall.h"

#include "platform/InstallLayout.h"
#include "platform/Paths.h"
#include "provider/ProtoStack.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vq {

const Guid LayeredGuid{{0x8e, 0x51, 0x0b, 0x6f, 0x2d, 0x94, 0x47, 0x3a, 0xb1, 0x6c, 0x5e, 0x03,
                        0x9a, 0x72, 0xd4, 0x18}};
const Guid ChainGuid{{0x3c, 0xa7, 0x19, 0xd2, 0x64, 0x0e, 0x4f, 0x85, 0x8b, 0x2a, 0x71, 0xe6, 0x05,
                      0xbd, 0x39, 0xc4}};

namespace {

constexpr const char* kLayeredName = "VQ Manager";
constexpr const char* kChainPrefix = "VQ Managed";

int FirstTcp(const TProtoStack& stack) {
    for (int i = 0; i < stack.Count(); ++i)
        if (stack.Get(i).iProtocol == kIpprotoTcp)
            return i;
    return -1;
}

// Cuts a name to the field's size without splitting a UTF-8 character.
std::string FitName(std::string name) {
    if (name.size() <= kMaxProtocolName)
        return name;
    size_t end = kMaxProtocolName;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    name.resize(end);
    return name;
}

} // namespace

bool RemoveProviderEntries(const CatalogLocation& where) {
    const int layeredError = CatalogDeinstallProvider(LayeredGuid, where);
    const int chainError = CatalogDeinstallProvider(ChainGuid, where);
    return layeredError == 0 && chainError == 0;
}

bool InstallLayeredEntry(const TCatalogEntry& templateEntry, const CatalogLocation& where) {
    TCatalogEntry entry = templateEntry;
    entry.ProviderId = LayeredGuid;
    entry.dwCatalogEntryId = 0;
    entry.ProtocolChain.ChainLen = 0;
    entry.dwProviderFlags = PFL_HIDDEN;
    entry.szProtocol = kLayeredName;
    return CatalogInstallProvider(LayeredGuid, ProviderPath(), {entry}, where) == 0;
}

std::string RegistrationProblem(const CatalogLocation& where) {
    if (InstalledTree() || where.PreloadList != CatalogLocation::SystemPreloadList())
        return {};
    return "this vaquor runs from its build tree, whose provider module " + ProviderPath() +
           " goes away with the next rebuild or `make clean`; it is not put into " +
           where.PreloadList +
           ". Install Vaquor (`sudo make install`, or the package from `make deb`) and run "
           "the installed vaquor; from the build tree, `make run` and vqrun manage programs "
           "without registering the module";
}

void InstallProviderEntries(const CatalogLocation& where) {
    if (const std::string problem = RegistrationProblem(where); !problem.empty())
        throw std::runtime_error(problem);
    TProtoStack stack(where);
    // The template is the first TCP entry that has a chain to build on; a layered entry
    // in front of it (which the order normally never shows) is passed over, and the chain
    // takes the place of that first TCP entry.
    const int firstTcp = FirstTcp(stack);
    int templateIndex = -1;
    for (int i = firstTcp < 0 ? stack.Count() : firstTcp; i < stack.Count(); ++i) {
        const TCatalogEntry e = stack.Get(i);
        if (e.iProtocol == kIpprotoTcp && e.ProtocolChain.ChainLen >= 1) {
            templateIndex = i;
            break;
        }
    }
    if (templateIndex < 0)
        throw std::runtime_error("No TCP provider in the provider catalog " + where.Catalog);
    const TCatalogEntry t = stack.Get(templateIndex);
    const Guid firstTcpGuid = stack.Get(firstTcp).ProviderId;

    if (!InstallLayeredEntry(t, where))
        throw std::runtime_error("Can not install protocol chain too long");

    stack.Refresh();
    const int layeredIndex = stack.IndexOfGuid(LayeredGuid);
    if (layeredIndex < 0)
        throw std::runtime_error("The layered entry is missing from the provider catalog");
    const uint32_t layeredId = stack.Get(layeredIndex).dwCatalogEntryId;

    TCatalogEntry chain = t;
    TProtocolChain& pc = chain.ProtocolChain;
    if (t.ProtocolChain.ChainLen == 1)
        pc.ChainEntries[0] = t.dwCatalogEntryId;
    if (pc.ChainLen > kMaxChainLen - 1)
        throw std::runtime_error("Too many protocols in chain");
    // The module goes to the bottom of the layers, just above the base provider.
    pc.ChainEntries[pc.ChainLen] = pc.ChainEntries[pc.ChainLen - 1];
    pc.ChainEntries[pc.ChainLen - 1] = layeredId;
    ++pc.ChainLen;

    std::string module;
    if (pc.ChainLen == 2)
        module = ProviderPath();
    else
        CatalogGetProviderPath(t.ProviderId, module, where); // another product's module loads first

    chain.ProviderId = ChainGuid;
    if (t.szProtocol.find(kChainPrefix) == std::string::npos)
        chain.szProtocol = FitName(std::string(kChainPrefix) + " " + t.szProtocol);

    if (const int rc = CatalogInstallProvider(ChainGuid, module, {chain}, where); rc != 0)
        throw std::runtime_error("Can not install chain " + std::to_string(rc));

    stack.Refresh();
    stack.Move(stack.IndexOfGuid(ChainGuid), stack.IndexOfGuid(firstTcpGuid));
}

bool IsProviderInstalled(const CatalogLocation& where) {
    try {
        TProtoStack stack(where);
        const int layeredIndex = stack.IndexOfGuid(LayeredGuid);
        const int firstTcp = FirstTcp(stack);
        if (layeredIndex < 0 || firstTcp < 0)
            return false;
        const uint32_t layeredId = stack.Get(layeredIndex).dwCatalogEntryId;
        const TProtocolChain pc = stack.Get(firstTcp).ProtocolChain;
        if (pc.ChainLen < 2 || pc.ChainEntries[pc.ChainLen - 2] != layeredId)
            return false;
        return CatalogPreloadInForce(where);
    } catch (const std::exception&) {
        return false; // an unreadable catalog: the repair says why
    }
}

bool IsProviderRegistered(const CatalogLocation& where) {
    std::string module;
    return CatalogGetProviderPath(LayeredGuid, module, where) != ENOENT ||
           CatalogGetProviderPath(ChainGuid, module, where) != ENOENT;
}

std::vector<std::string> RemoveProviderPreload(const CatalogLocation& where) {
    std::vector<std::string> removed;
    if (const int rc = CatalogRemovePreloadModules(kModuleFileName, removed, where); rc != 0)
        throw std::runtime_error("Can not change the preload list " + where.PreloadList + ": " +
                                 std::strerror(rc));
    return removed;
}

std::string ProviderProblem(const CatalogLocation& where) {
    if (IsProviderInstalled(where))
        return {};
    std::string module;
    if (CatalogGetProviderPath(ChainGuid, module, where) != 0)
        return "The provider entries are missing from the provider catalog " + where.Catalog;
    if (const int rc = CatalogCheckPreloadModule(module); rc != 0)
        return "The provider module " + module + " can not be preloaded: " + std::strerror(rc);
    return "The provider chain entry is not in force in the provider catalog " + where.Catalog;
}

} // namespace vq
