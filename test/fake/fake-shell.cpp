/* The Shell Parameters protocol on the image handle. */
#include "fake-shell.h"

#include "fake-firmware.h"

namespace fake {

// Drops any earlier installation first. The strings must be in args before argv is built, because
// argv points into them and Argv points into argv; resizing either vector while the protocol is
// installed can leave stale pointers.
void ShellParameters::install(Firmware &fw, std::vector<std::u16string> arguments) {
        uninstall(fw);
        args = std::move(arguments);
        argv.clear();
        for (std::u16string &a : args)
                argv.push_back(a.data());
        proto = {};
        proto.Argv = argv.data();
        proto.Argc = args.size();
        fw.handles.install(fw.image_handle, ShellParametersProtocolGuid, &proto);
        installed = true;
}

void ShellParameters::uninstall(Firmware &fw) {
        if (!installed)
                return;
        fw.handles.uninstall(fw.image_handle, ShellParametersProtocolGuid, &proto);
        installed = false;
}

} // namespace fake
