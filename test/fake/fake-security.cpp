/* The PI security architectural protocols and the firmware's own image check behind them. */
#include "fake-firmware.h"

namespace fake {

// Gives both default hooks their answer, so accept_unsigned and refuse_status steer Security and
// Security2 alike. The hooks do not look at the image: they log their arguments with this result
// in Security::calls and return it. install puts the hooks into the two protocols and registers
// each on its own handle, and set_present later withdraws either one or brings it back.
// secure_boot_enabled stands apart from this and only reads a variable.
static EFI_STATUS firmware_verdict(const Security &s) {
        return s.accept_unsigned ? EFI_SUCCESS : s.refuse_status;
}

// State comes from current, not from This, which is only logged. This hook is given no buffer,
// size or boot policy, so the record holds null, 0 and false for them.
static EFI_STATUS EFIAPI default_file_authentication_state(const EFI_SECURITY_ARCH_PROTOCOL *This,
                                                           UINT32 authentication_status, const EFI_DEVICE_PATH *file) {
        FAKE_FAIL_POINT(EFI_SECURITY_VIOLATION);
        Security &s = current->security;
        EFI_STATUS r = firmware_verdict(s);
        s.calls.push_back({ .security2 = false,
                            .This = This,
                            .device_path = file,
                            .buffer = nullptr,
                            .size = 0,
                            .boot_policy = false,
                            .authentication_status = authentication_status,
                            .result = r });
        return r;
}

static EFI_STATUS EFIAPI default_file_authentication(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                                     const EFI_DEVICE_PATH *device_path, void *buffer, UINTN size,
                                                     BOOLEAN boot_policy) {
        FAKE_FAIL_POINT(EFI_SECURITY_VIOLATION);
        Security &s = current->security;
        EFI_STATUS r = firmware_verdict(s);
        s.calls.push_back({ .security2 = true,
                            .This = This,
                            .device_path = device_path,
                            .buffer = buffer,
                            .size = size,
                            .boot_policy = !!boot_policy,
                            .authentication_status = 0,
                            .result = r });
        return r;
}

EFI_SECURITY_FILE_AUTHENTICATION_STATE Security::default_hook() {
        return default_file_authentication_state;
}

EFI_SECURITY2_FILE_AUTHENTICATION Security::default_hook2() {
        return default_file_authentication;
}

// Works on the world it is passed, whereas set_present goes through current.
void Security::install(Firmware &fw) {
        proto.FileAuthenticationState = default_file_authentication_state;
        proto2.FileAuthentication = default_file_authentication;
        handle = fw.handles.create();
        fw.handles.install(handle, SecurityArchProtocolGuid, &proto);
        handle2 = fw.handles.create();
        fw.handles.install(handle2, Security2ArchProtocolGuid, &proto2);
}

// A null handle stands for a withdrawn protocol, so asking for the state already in force changes
// nothing. The protocol structs are left as they are: a hook that was replaced before a withdrawal
// is still the replaced one after the protocol returns, on a new handle.
void Security::set_present(bool security, bool security2) {
        Handles &h = current->handles;
        if (security && !handle) {
                handle = h.create();
                h.install(handle, SecurityArchProtocolGuid, &proto);
        } else if (!security && handle) {
                h.uninstall(handle, SecurityArchProtocolGuid, &proto);
                h.destroy(handle);
                handle = nullptr;
        }
        if (security2 && !handle2) {
                handle2 = h.create();
                h.install(handle2, Security2ArchProtocolGuid, &proto2);
        } else if (!security2 && handle2) {
                h.uninstall(handle2, Security2ArchProtocolGuid, &proto2);
                h.destroy(handle2);
                handle2 = nullptr;
        }
}

bool Security::secure_boot_enabled() {
        if (!current || !current->rt.GetVariable)
                return false;
        uint8_t value = 0;
        UINTN size = sizeof(value);
        // Only a single byte holding 1 counts as on. A missing variable, or one too large for the
        // one-byte buffer, makes GetVariable fail, and a value of 0 or 2 fails the last test.
        return current->rt.GetVariable(u"SecureBoot", &EfiGlobalVariableGuid, nullptr, &size, &value) == EFI_SUCCESS && size == 1 &&
               value == 1;
}

} // namespace fake
