#include "ui/TframeSettings.h"

#include "shell/Settings.h"

bool TframeSettings::ReadSwitch(const std::string& section, const std::string& name, bool def) {
    try {
        if (!vq::StoredSettingAccepted(section, name))
            return def;
        return vq::ReadSetting(section, name, def);
    } catch (const std::exception&) {
        return def;
    }
}

int TframeSettings::ReadNumber(const std::string& section, const std::string& name, int def) {
    try {
        if (!vq::StoredSettingAccepted(section, name))
            return def;
        return vq::ReadSetting(section, name, def);
    } catch (const std::exception&) {
        return def;
    }
}
