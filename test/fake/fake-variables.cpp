/* The variable services, with EDK2's parameter checks, deletion rules and size reporting. */
#include "fake-firmware.h"

#include <cstring>

namespace fake {

// Plays the three runtime variable services over one in-memory list, `store`, in the current
// world's Variables. Past its opening macro, each service fills a Call record from its arguments,
// checks them, offers the call to intercept, then works on the store and returns through log_call,
// so refused calls are logged like served ones. The argument checks come before intercept, so a
// malformed call neither uses up a fault nor runs a hook. Tests reach the same store through set,
// get and remove, which bypass the checks, the faults and the log.
static constexpr uint32_t known_attributes =
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
        EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
        EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;

// A linear scan in which name and vendor must both match. The pointer leads into `store`, so
// adding or removing a variable can leave it dangling.
Variables::Variable *Variables::find(const EFI_GUID &vendor, const std::u16string &name) {
        for (Variable &v : store)
                if (v.name == name && efi_guid_equal(&v.vendor, &vendor))
                        return &v;
        return nullptr;
}

const Variables::Variable *Variables::find(const EFI_GUID &vendor, const std::u16string &name) const {
        // The cast lets both overloads share one scan, which changes nothing; the result is const
        // again for the caller.
        return const_cast<Variables *>(this)->find(vendor, name);
}

void Variables::set(const EFI_GUID &vendor, const std::u16string &name, const std::vector<uint8_t> &data,
                    uint32_t attributes) {
        // An existing variable is overwritten where it stands, so it keeps its place in the order
        // GetNextVariableName walks.
        if (Variable *v = find(vendor, name)) {
                v->value = { data, attributes };
                return;
        }
        store.push_back({ vendor, name, { data, attributes } });
}

std::optional<Variables::Value> Variables::get(const EFI_GUID &vendor, const std::u16string &name) const {
        const Variable *v = find(vendor, name);
        if (!v)
                return std::nullopt;
        return v->value;
}

bool Variables::has(const EFI_GUID &vendor, const std::u16string &name) const {
        return find(vendor, name) != nullptr;
}

void Variables::set_secure_boot(std::optional<std::vector<uint8_t>> value) {
        if (value)
                set(EfiGlobalVariableGuid, u"SecureBoot", *value);
        else
                remove(EfiGlobalVariableGuid, u"SecureBoot");
}

void Variables::set_secure_boot_mode(std::optional<bool> secure_boot, std::optional<bool> audit_mode,
                                     std::optional<bool> deployed_mode, std::optional<bool> setup_mode) {
        const std::pair<const char16_t *, std::optional<bool>> flags[] = {
                { u"SecureBoot", secure_boot },
                { u"AuditMode", audit_mode },
                { u"DeployedMode", deployed_mode },
                { u"SetupMode", setup_mode },
        };
        // For example, (true, false, nullopt, nullopt) stores SecureBoot as 01 and AuditMode as
        // 00, and removes DeployedMode and SetupMode if they were there.
        for (const auto &[name, value] : flags)
                if (value)
                        set(EfiGlobalVariableGuid, name, { (uint8_t) *value });
                else
                        remove(EfiGlobalVariableGuid, name);
}

bool Variables::remove(const EFI_GUID &vendor, const std::u16string &name) {
        for (auto it = store.begin(); it != store.end(); ++it)
                if (it->name == name && efi_guid_equal(&it->vendor, &vendor)) {
                        // Erasing invalidates the iterator, so the loop must end here. The first
                        // match is enough because set does not add a second variable under the
                        // same key.
                        store.erase(it);
                        return true;
                }
        return false;
}

size_t Variables::count(Op op, const std::u16string &name) const {
        size_t n = 0;
        for (const Call &c : calls)
                n += c.op == op && c.name == name;
        return n;
}

size_t Variables::count(Op op) const {
        size_t n = 0;
        for (const Call &c : calls)
                n += c.op == op;
        return n;
}

std::vector<uint8_t> Variables::bytes16(const std::u16string &s, bool nul) {
        std::vector<uint8_t> b;
        for (char16_t c : s) {
                // Low byte first: U+1234 becomes 34 12, and u"A" with its NUL becomes 41 00 00 00.
                b.push_back((uint8_t) (c & 0xFF));
                b.push_back((uint8_t) (c >> 8));
        }
        if (nul) {
                b.push_back(0);
                b.push_back(0);
        }
        return b;
}

void Variables::fail(Op op, const std::u16string &name, EFI_STATUS status, size_t skip, size_t times,
                     std::optional<EFI_GUID> vendor) {
        faults.push_back({ op, name, vendor, skip, times, status, nullptr });
}

void Variables::before(Op op, const std::u16string &name, size_t skip, std::function<void()> action,
                       std::optional<EFI_GUID> vendor) {
        // The status is a placeholder: intercept takes the action branch and does not read it.
        faults.push_back({ op, name, vendor, skip, 1, EFI_SUCCESS, std::move(action) });
}

std::optional<EFI_STATUS> Variables::intercept(Op op, const EFI_GUID *vendor, const std::u16string &name) {
        std::vector<std::function<void()>> actions;
        std::optional<EFI_STATUS> injected;
        for (Fault &f : faults) {
                if (f.op != op || f.name != name || f.times == 0)
                        continue;
                // A fault bound to a vendor does not match a call that passed none.
                if (f.vendor && (!vendor || !efi_guid_equal(&*f.vendor, vendor)))
                        continue;
                // With skip 1 and times 2, the first matching call passes, the second and third
                // get the status, and the fourth passes again.
                if (f.skip > 0) {
                        f.skip--;
                        continue;
                }
                if (f.action) {
                        // Copied rather than referenced, since a hook that adds faults may
                        // reallocate the vector holding the original.
                        actions.push_back(f.action);
                        f.times = 0;
                        continue;
                }
                // The earliest matching fault wins, and a later one keeps its `times` for the next
                // call. Two one-shot faults on the same name therefore fail two calls in a row.
                if (injected)
                        continue;
                injected = f.status;
                if (f.times != SIZE_MAX)
                        f.times--;
        }
        /* Hooks run after the walk: they may add faults of their own. */
        for (auto &a : actions)
                a();
        return injected;
}

// The status is read back from the stored record, so the logged result and the returned one cannot
// differ.
static EFI_STATUS log_call(Variables &vars, Variables::Call call) {
        vars.calls.push_back(std::move(call));
        return vars.calls.back().result;
}

static EFI_STATUS EFIAPI fake_get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                                           UINTN *data_size, void *data) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        Variables &vars = current->variables;
        std::u16string n = name ? name : u"";
        Variables::Call call{ .op = Variables::Op::Get,
                              .vendor = vendor ? *vendor : EFI_GUID{},
                              .name = n,
                              .size = data_size ? *data_size : 0,
                              .attributes = 0,
                              .attributes_out = attributes != nullptr,
                              .data = data != nullptr,
                              .result = EFI_SUCCESS };

        if (!name || !vendor || !data_size) {
                call.result = EFI_INVALID_PARAMETER;
                return log_call(vars, call);
        }

        // Must come before the lookup below: a hook may add, resize or remove the variable, and a
        // pointer found earlier could then dangle.
        if (std::optional<EFI_STATUS> injected = vars.intercept(Variables::Op::Get, vendor, n)) {
                call.result = *injected;
                // With 10 bytes stored, *data_size becomes 10 whatever the caller passed; for an
                // absent variable it is left alone.
                if (*injected == EFI_BUFFER_TOO_SMALL)
                        if (const Variables::Variable *v = vars.find(*vendor, n))
                                *data_size = v->value.data.size();
                return log_call(vars, call);
        }

        // An empty name is answered as not found, even if a test has seeded a variable under it.
        const Variables::Variable *v = n.empty() ? nullptr : vars.find(*vendor, n);
        if (!v) {
                call.result = EFI_NOT_FOUND;
                return log_call(vars, call);
        }

        size_t size = v->value.data.size();
        // Written before the size check, so a probe that ends in EFI_BUFFER_TOO_SMALL learns the
        // attributes too.
        if (attributes)
                *attributes = v->value.attributes;
        // Tested before the data pointer, so the usual probe with size 0 and a null buffer gets
        // the needed size instead of EFI_INVALID_PARAMETER.
        if (*data_size < size) {
                *data_size = size;
                call.result = EFI_BUFFER_TOO_SMALL;
                return log_call(vars, call);
        }
        /* A buffer is needed as soon as there is something to put in it; a variable kept without
         * bytes (only a test can stage one) is answered without one. */
        if (!data && size > 0) {
                call.result = EFI_INVALID_PARAMETER;
                return log_call(vars, call);
        }
        if (size > 0)
                std::memcpy(data, v->value.data.data(), size);
        *data_size = size;
        return log_call(vars, call);
}

static EFI_STATUS EFIAPI fake_set_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
                                           UINTN data_size, const void *data) {
        FAKE_FAIL_POINT(EFI_OUT_OF_RESOURCES);
        Variables &vars = current->variables;
        std::u16string n = name ? name : u"";
        Variables::Call call{ .op = Variables::Op::Set,
                              .vendor = vendor ? *vendor : EFI_GUID{},
                              .name = n,
                              .size = data_size,
                              .attributes = attributes,
                              .attributes_out = false,
                              .data = data != nullptr,
                              .result = EFI_SUCCESS };

        const uint32_t access = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
        if (!name || n.empty() || !vendor || (data_size > 0 && !data) || (attributes & ~known_attributes) ||
            /* runtime access requires boot-service access */
            ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))) {
                call.result = EFI_INVALID_PARAMETER;
                return log_call(vars, call);
        }
        if (attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) {
                /* The count-based authenticated write is deprecated and refused by EDK2. */
                call.result = EFI_UNSUPPORTED;
                return log_call(vars, call);
        }

        if (std::optional<EFI_STATUS> injected = vars.intercept(Variables::Op::Set, vendor, n)) {
                call.result = *injected;
                return log_call(vars, call);
        }

        Variables::Variable *v = vars.find(*vendor, n);
        bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
        // Either no data or no access attribute deletes, so attributes of 0 delete even when data
        // is passed. An append is excluded: with no data it is a no-op further down.
        bool deletion = !append && (data_size == 0 || (attributes & access) == 0);
        // The append bit describes this write, not the variable, so it is dropped before the
        // attributes are compared or stored.
        uint32_t stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;

        /* An existing variable keeps its attributes: a write (or a deletion that names
         * attributes) with other ones is refused. */
        if (v && attributes != 0 && stored != v->value.attributes) {
                call.result = EFI_INVALID_PARAMETER;
                return log_call(vars, call);
        }

        if (deletion) {
                // `v` dangles once remove has succeeded and must not be used afterwards.
                call.result = v && vars.remove(*vendor, n) ? EFI_SUCCESS : EFI_NOT_FOUND;
                return log_call(vars, call);
        }
        // Only an append can still lack this bit: another write without access bits was taken as a
        // deletion, and runtime access alone was refused above.
        if (!(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
                call.result = EFI_INVALID_PARAMETER;
                return log_call(vars, call);
        }

        const uint8_t *bytes = (const uint8_t *) data;
        if (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS && !vars.check_authentication)
                vars.authenticated_writes.push_back(n);
        else if (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
                /* EFI_TIME (16 bytes), then WIN_CERTIFICATE_UEFI_GUID with dwLength first. */
                constexpr size_t time_size = 16, cert_header = 24;
                uint32_t cert_length = 0;
                if (data_size >= time_size + 4)
                        std::memcpy(&cert_length, bytes + time_size, 4);
                // The first test guards the last one's subtraction from wrapping. With 43 bytes of
                // data, 27 follow the time stamp: a length of 24 passes and leaves 3 bytes of
                // content, while 28 is refused.
                if (data_size < time_size + cert_header || cert_length < cert_header ||
                    cert_length > data_size - time_size) {
                        call.result = EFI_SECURITY_VIOLATION;
                        return log_call(vars, call);
                }
                bytes += time_size + cert_length;
                data_size -= time_size + cert_length;
                vars.authenticated_writes.push_back(n);
        }
        if (append) {
                if (data_size == 0)
                        return log_call(vars, call); /* appending nothing changes nothing */
                // Appending to a missing variable falls through to set, which creates it with
                // these bytes.
                if (v) {
                        v->value.data.insert(v->value.data.end(), bytes, bytes + data_size);
                        return log_call(vars, call);
                }
        }
        vars.set(*vendor, n, std::vector<uint8_t>(bytes, bytes + data_size), stored);
        return log_call(vars, call);
}

static EFI_STATUS EFIAPI fake_get_next_variable_name(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor) {
        FAKE_COUNT_CALL();
        Variables &vars = current->variables;
        // The name stays empty in the record until the buffer is known to hold a terminated
        // string, so a call refused before that is logged without it.
        Variables::Call call{ .op = Variables::Op::GetNextName,
                              .vendor = vendor ? *vendor : EFI_GUID{},
                              .name = {},
                              .size = name_size ? *name_size : 0,
                              .attributes = 0,
                              .attributes_out = false,
                              .data = name != nullptr,
                              .result = EFI_SUCCESS };

        if (!name_size || !name || !vendor) {
                call.result = EFI_INVALID_PARAMETER;
                return log_call(vars, call);
        }
        /* The name passed in must end within the buffer that holds it. */
        size_t units = *name_size / sizeof(CHAR16), len = 0;
        while (len < units && name[len] != 0)
                len++;
        // No NUL was found. A size of 0 or 1 lands here too, since it holds no whole character.
        if (len == units) {
                call.result = EFI_INVALID_PARAMETER;
                return log_call(vars, call);
        }
        std::u16string n(name, len);
        call.name = n;

        // Faults match the name passed in, not the one about to be returned; the first step of a
        // walk is matched by an empty name.
        if (std::optional<EFI_STATUS> injected = vars.intercept(Variables::Op::GetNextName, vendor, n)) {
                call.result = *injected;
                return log_call(vars, call);
        }

        // An empty name starts the walk at the oldest variable, whatever the vendor holds.
        size_t next = 0;
        if (!n.empty()) {
                size_t i = 0;
                while (i < vars.store.size() && !(vars.store[i].name == n && efi_guid_equal(&vars.store[i].vendor, vendor)))
                        i++;
                // The walk keeps no state between calls, so it cannot go on from a variable that
                // was removed in the meantime.
                if (i == vars.store.size()) {
                        call.result = EFI_INVALID_PARAMETER;
                        return log_call(vars, call);
                }
                next = i + 1;
        }
        if (next >= vars.store.size()) {
                call.result = EFI_NOT_FOUND;
                return log_call(vars, call);
        }

        const Variables::Variable &v = vars.store[next];
        // Counted in bytes with the NUL: u"Boot" needs (4 + 1) * 2 = 10. When the buffer is too
        // small, name and vendor stay untouched, so the caller can retry with them.
        size_t needed = (v.name.size() + 1) * sizeof(CHAR16);
        if (*name_size < needed) {
                *name_size = needed;
                call.result = EFI_BUFFER_TOO_SMALL;
                return log_call(vars, call);
        }
        std::memcpy(name, v.name.c_str(), needed);
        *vendor = v.vendor;
        *name_size = needed;
        return log_call(vars, call);
}

void Variables::install(Firmware &fw) {
        fw.rt.GetVariable = fake_get_variable;
        fw.rt.SetVariable = fake_set_variable;
        fw.rt.GetNextVariableName = fake_get_next_variable_name;
}

} // namespace fake
