// The one place that knows every upgrader: the table of kind codes.
#include "fileUpgrader.h"

#include <array>

#include "binUpgrader.h"
#include "cfgValueRules.h"
#include "firmware/romUpgrader.h"
#include "pwdFile.h"

namespace {

using upgraderCreator = std::unique_ptr<autoFileUpgrader> (*)();

std::unique_ptr<autoFileUpgrader> makeCfg() { return std::make_unique<autoCfgUpgrader>(); }
std::unique_ptr<autoFileUpgrader> makePwd() { return std::make_unique<autoPwdUpgader>(); }

// Index: kind code.
constexpr std::array<upgraderCreator, UPGRADER_NONE> kCreators = {makeCfg, makeBinUpgrader, makePwd, makeRomUpgrader};

}  // namespace

std::unique_ptr<autoFileUpgrader> createUpgrader(int code) {
    if (code < 0 || code >= UPGRADER_NONE) return nullptr;
    return kCreators[static_cast<size_t>(code)]();
}
