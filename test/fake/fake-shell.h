#pragma once
/* The UEFI shell's Shell Parameters protocol, as the shell installs it on the handle of an image it
 * starts: the command line split into arguments, Argv[0] being the image's own name. A test
 * installs it on the world's image handle when it wants the image to look shell-started. */
#include <string>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct ShellParameters {
        EFI_SHELL_PARAMETERS_PROTOCOL proto{};
        std::vector<std::u16string> args;
        std::vector<char16_t *> argv; /* what Argv points at; an entry may be nulled to stage a bad shell */
        bool installed = false;

        /* Installs the protocol on fw.image_handle (needs an active world); Argc is the number of
         * arguments given. Installing again replaces the arguments. */
        void install(Firmware &fw, std::vector<std::u16string> arguments);
        void uninstall(Firmware &fw);
};

} // namespace fake
