// A configuration file made from the input, read against a small map and grouped the way
// a run groups it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "autoParser.h"
#include "fuzzEnv.h"
#include "platform/files.h"
#include "zaproTranslator.h"

namespace {

const char* const kMap = R"MAP(<?xml version="1.0"?>
<zaproTranslator>
  <cfg>
    <object name="account" indexMask="%ACC%" range="0-5" path="/config/user/voip/sipAccount%ACC%.cfg"
            section="account" action="regFlushAllFile()">
      <item name="label" key="Label"/>
      <item name="enable" key="Enable" valueType="!boolean"/>
      <item name="codec" indexMask="%C%" range="1-9" key="Codec%C%"/>
      <object name="line" indexMask="%L%" section="line%L%"><item name="id" key="id" valueType="int.LineID"/></object>
    </object>
    <object name="auto_provision" path="/config/system/system.ini" section="AutoProvision">
      <item name="server_url" key="strServerURL"/>
      <item name="mode" key="bEnablePowerOn"/>
    </object>
    <object name="custom_mac_cfg" path="/config/system/system.ini" section="CUSTOM_MAC_CFG_PATH">
      <item name="url" key="server_address"/>
    </object>
    <object name="network" path="/config/system/network.ini" section="802.1X">
      <item name="identity" key="identity"/>
    </object>
    <object name="dir" path="/config/user/" section="D"><item name="v" key="v"/></object>
  </cfg>
  <pwd>
    <object name="security" path="/config/data/htpasswd">
      <item name="user_password" section="user" usage="cover"/>
      <item name="del_user" section="del_user" usage="delete"/>
    </object>
  </pwd>
  <bin>
    <object name="ringtone" path="/config/ringtones/"><item name="url" usage="cover.ring"/></object>
  </bin>
  <rom>
    <object name="firmware" path="/tmp/firmware.rom"><item name="url" usage="cover.rom"/></object>
  </rom>
</zaproTranslator>
)MAP";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool loaded = [] {
        fuzzenv::setUp();
        fsWriteFileAtomic("/config/zaproTranslator.xml", kMap);
        return zaproTranslator::getInstance()->loadTransData("/config/zaproTranslator.xml");
    }();
    if (!loaded) __builtin_trap();
    fsWriteFileAtomic(kAutoCfgFile, std::string(reinterpret_cast<const char*>(data), size));
    autoParser parser;
    bool bM7 = false;
    parser.loadConfigFile(kAutoCfgFile, bM7);
    itemList group;
    size_t guard = 0;
    for (size_t pos = 0; pos < parser.pairs().size(); ++guard) {
        size_t next = parser.fillItems(pos, group);
        if (next <= pos && next < parser.pairs().size()) __builtin_trap();  // no progress
        pos = next;
        for (const auto& item : group) parser.collectActions(item->action);
        group.clear();
        if (guard > parser.pairs().size() + 1) __builtin_trap();
    }
    return 0;
}
