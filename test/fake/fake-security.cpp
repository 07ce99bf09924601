#include "fake-firmware.h"

namespace fake {

void Security::install(Firmware &fw) {
}

} // namespace fake
