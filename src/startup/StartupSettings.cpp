#include "startup/StartupSettings.h"

#include "model/NetConBase.h"
#include "model/System.h"
#include "platform/AdapterList.h"
#include "platform/Registry.h"
#include "provider/NetCon.h"
#include "shell/ColorSchemes.h"
#include "shell/Settings.h"
#include "startup/Startup.h"

#include <cstring>

namespace vq {

bool ApplyDefaultPermissions = false;
TPerms DefaultPermissions{};

void LoadSettings() {
    CoreObjects& core = Core();
    if (core.NetCon && core.NetCon->System)
        core.NetCon->System->ReloadRecords();
    if (core.NetCon && core.AdapterList)
        LoadNetworkSettings(*core.NetCon, *core.AdapterList);
    LoadDefaultPermissions();
    if (core.NetCon && core.NetCon->System)
        RenewRunAnswers(*core.NetCon->System);
    if (core.Frontend)
        core.Frontend->LoadColors(ColorSchemeFile());
}

void LoadNetworkSettings(TxoNetConBase& link, const TxoAdapterList& adapters) {
    // The list is rebuilt from empty, so an address that has left its adapter keeps no entry.
    link.ClearExclusions();
    for (const TxoAdapter& adapter : adapters.Adapters) {
        for (const TxoIPAddress& address : adapter.Addresses) {
            const std::string key = address.IPText + "&" + address.MaskText;
            link.AddExclusion(address.Address, address.Mask, ReadSetting("network", key, true));
        }
    }
    link.ExcludeLoopback = ReadSetting("network", "loopback_exclude", true);
}

void LoadDefaultPermissions() {
    // Only the value 1 turns the defaults on. With 0 or 2 the function ends here and
    // DefaultPermissions keeps its old contents.
    ApplyDefaultPermissions = ReadSetting("Security", "Defact", 0) == 1;
    if (!ApplyDefaultPermissions)
        return;
    try {
        Registry registry;
        if (!registry.OpenKey(std::string(kSettingsRoot) + "\\Security", false))
            return;
        uint8_t record[sizeof(TPerms)] = {};
        // Raises for a value of another type or one longer than the record.
        const int length = registry.ReadBinaryData("DefPerms", record, sizeof record);
        // A shorter record would leave its tail as zeros, so it is replaced whole by the factory
        // values instead of being used in part.
        if (length == static_cast<int>(sizeof record))
            std::memcpy(&DefaultPermissions, record, sizeof record);
        else
            DefaultPermissions = kFactoryPermissions;
    } catch (const std::exception&) {
        // On an error the defaults are also switched off, so GiveDefaultPermissions returns false.
        ApplyDefaultPermissions = false;
        DefaultPermissions = kFactoryPermissions;
    }
}

std::string ColorSchemeFile() {
    std::string scheme = ReadSetting("appearance", "mg_scheme", "default");
    // The name becomes part of a file path, so one that fails the check is replaced before it is
    // joined to the folder.
    if (!IsSchemeName(scheme))
        scheme = "default";
    return SchemeFolder() + scheme + ".ncs";
}

void RenewRunAnswers(TxoNetNode& system) {
    for (TxoNetNode* child : system.Children) {
        if (child->Kind != TxoNodeKind::Application)
            continue;
        auto* application = static_cast<TxoCApplication*>(child);
        if (!application->AnswersForTheRun)
            continue;
        // Given with the defaults of before: the new ones, or asked again at the next
        // connection when there are none any more.
        application->AnswersForTheRun = GiveDefaultPermissions(*application);
        if (!application->AnswersForTheRun)
            application->Perms = TPerms{};
    }
}

bool GiveDefaultPermissions(TxoCApplication& application) {
    if (!ApplyDefaultPermissions)
        return false;
    application.Perms = DefaultPermissions;
    return true;
}

} // namespace vq
