#pragma once
#include <string>

// The translator map the parser's tests and its fuzz harness read configuration files
// against: accounts with indexed items and a nested object, the provisioning keys, files
// outside /config and of an odd shape, passwords, resources and firmware. Each action
// appends its tag to actionLog (a path as commands see it), so a test sees which ran.
inline std::string translatorMapText(const std::string& actionLog) {
    auto act = [&actionLog](const char* tag) {
        return std::string("system(&quot;echo ") + tag + " &gt;&gt; " + actionLog + "&quot;)";
    };
    return R"(<?xml version="1.0"?>
<zaproTranslator>
  <cfg>
    <object name="account" indexMask="%ACC%" range="0-5" path="/config/user/voip/sipAccount%ACC%.cfg"
            section="account" action=")" + act("account") + R"(">
      <item name="label" key="Label"/>
      <item name="enable" key="Enable" valueType="!boolean"/>
      <item name="codec" indexMask="%C%" range="1-9" key="Codec%C%"/>
      <object name="line" indexMask="%L%" section="line%L%"><item name="id" key="id" valueType="int.LineID"/></object>
    </object>
    <object name="auto_provision" path="/config/system/system.ini" section="AutoProvision">
      <item name="server_url" key="strServerURL" action=")" + act("autop") + ";" + act("account") + R"("/>
      <item name="mode" key="bEnablePowerOn"/>
      <item name="repeat_minutes" key="nRepeatMinutes"/>
    </object>
    <object name="custom_mac_cfg" path="/config/system/system.ini" section="CUSTOM_MAC_CFG_PATH">
      <item name="url" key="server_address"/>
    </object>
    <object name="features" path="/config/user/user.ini" section="Features">
      <item name="dnd" key="bDND"/>
      <item name="restart" key="nRestart" reboot="1" action=")" + act("restart") + R"("/>
    </object>
    <object name="network" path="/config/system/network.ini" section="802.1X">
      <item name="identity" key="identity"/>
    </object>
    <object name="outside" path="/etc/other.ini" section="X"><item name="v" key="v"/></object>
    <object name="odd" path="/config/user/odd.ini" section="X"><item name="v" key="v"/></object>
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
    <object name="contacts" path="/config/contacts.xml"><item name="add" usage="modify.contact"/></object>
  </bin>
  <rom>
    <object name="firmware" path="/tmp/firmware.rom"><item name="url" usage="cover.rom"/></object>
  </rom>
</zaproTranslator>
)";
}
