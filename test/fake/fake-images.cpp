#include "fake-firmware.h"

namespace fake {

void Images::install(Firmware &fw) {
}

} // namespace fake
