#include "fake-firmware.h"

namespace fake {

void Variables::install(Firmware &fw) {
}

} // namespace fake
