#pragma once

// The message ids the service receives and sends: the one table every module, tool and
// test takes its ids from. The platform's own ids (timer, quit) are in platform/msgbus.h.
enum : unsigned int {
    // received
    MSG_ZAPR_START = 0xa0000,
    MSG_ZAPR_RUN_STATE = 0xa0001,
    MSG_ZAPR_URL = 0xa0002,
    MSG_ZAPR_HOSTNAME = 0xa0003,
    MSG_ZAPR_LOCAL_FILE = 0xa1003,
    MSG_NET_CHANGED = 0x2002,
    MSG_WEEKLY_CHANGED = 0x2007,
    MSG_ZAPR_UPDATE = 0xb0001,
    MSG_ZAPR_URL_BYZERO = 0xb0003,
    MSG_ZAPR_RESULT = 0xb0009,
    MSG_ZAPR_BROADCAST_RUN = 0xb000a,
    MSG_PNP_ANSWER = 0xc0001,
    // sent
    MSG_CONSOLE_ESC = 0x8002,
    MSG_PNP_START = 0xb0000,
    MSG_PNP_USED = 0xb0002,
    MSG_GUI_TALKING = 0x30007,
    MSG_GUI_UPGRADE_BEGIN = 0xb000b,
    MSG_GUI_UPGRADE_END = 0xb000c,
    MSG_RUN_RESULT = 0x10201,
    MSG_SIP_UNREGISTER = 0x1000a,
    MSG_NET_COMPLETE = 0x2012,
    MSG_CUSTOM_FILE_REFRESHED = 0xd0006,
    MSG_REBOOT_PENDING = 0x10011,
    MSG_FACTORY_RESET = 0x10103,
    MSG_CONTACTS_INSTALLED = 0x10007,
    MSG_FIRMWARE_WRITE = 0x10009,
};
