/* Stall, CopyMem/SetMem and the protocol database services. */
#include "fake-firmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

/* The halt loop stalls a minute at a time; nothing else in the system waits that long. */
static constexpr uint64_t HALT_STALL_USEC = 60ULL * 1000 * 1000;

// Advances the fake clock instead of waiting, so stalls cost a test no real time. A stall of a
// minute or more counts as a halt and does not return: it jumps to the armed escape or aborts the
// process.
static EFI_STATUS EFIAPI fake_stall(UINTN usec) {
        FAKE_COUNT_CALL();
        Firmware *fw = current;
        // Recorded before the halt check, so a test that escapes from a halt still finds that last
        // stall in the list.
        fw->stalls.push_back(usec);
        // Converts microseconds to timer ticks through a fraction: at 5 ticks per 2 µs, a stall of
        // 10 µs adds 10 * 5 / 2 = 25 ticks.
        fw->timer.counter += usec * fw->timer.ticks_per_usec_num / fw->timer.ticks_per_usec_den;
        if (usec >= HALT_STALL_USEC) {
                // The function that called setjmp must still be running. The jump runs no
                // destructors, so the frames it skips must not hold C++ objects that need one.
                if (fw->halt_escape)
                        longjmp(*fw->halt_escape, 1);
                /* No escape armed: die with what the console shows, for death tests. */
                std::fprintf(stderr, "fake firmware: halted; console:\n%s\n", fw->con_out.text().c_str());
                // abort need not flush stdio buffers, so the message is pushed out first.
                std::fflush(stderr);
                std::abort();
        }
        return EFI_SUCCESS;
}

static void EFIAPI fake_copy_mem(void *dest, const void *src, UINTN n) {
        FAKE_COUNT_CALL();
        current->service_counts.copy_mem_bytes += n;
        current->copy_mem_calls++;
        // memmove and not memcpy, because the UEFI service allows the two ranges to overlap.
        std::memmove(dest, src, n);
}

// The service takes the length before the value, the reverse of memset, so the two are swapped in
// the call below.
static void EFIAPI fake_set_mem(void *buf, UINTN n, UINT8 value) {
        FAKE_COUNT_CALL();
        current->service_counts.set_mem_bytes += n;
        current->set_mem_calls++;
        std::memset(buf, value, n);
}

// Walks the protocol list itself instead of using Handles::lookup, whose null result cannot tell a
// missing protocol from one installed with a NULL interface. Bad parameters leave *iface alone; a
// protocol that is not there sets it to null.
static EFI_STATUS EFIAPI fake_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **iface) {
        FAKE_FAIL_POINT(EFI_UNSUPPORTED);
        if (!handle || !guid || !iface)
                return EFI_INVALID_PARAMETER;
        Handles::Handle *h = current->handles.find(handle);
        if (!h)
                return EFI_INVALID_PARAMETER;
        /* A protocol may be installed with a NULL interface; it is there all the same. */
        for (auto &[g, p] : h->protocols)
                if (efi_guid_equal(&g, guid)) {
                        *iface = p;
                        return EFI_SUCCESS;
                }
        *iface = nullptr;
        return EFI_UNSUPPORTED;
}

// HandleProtocol with the extra rules for attributes. The agent and the controller are ignored and
// no open is recorded, so exclusive opens do not conflict here.
static EFI_STATUS EFIAPI fake_open_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **iface, EFI_HANDLE agent,
                                            EFI_HANDLE controller, UINT32 attributes) {
        FAKE_FAIL_POINT(EFI_UNSUPPORTED);
        if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && !iface)
                return EFI_INVALID_PARAMETER;
        // A local receives the interface because fake_handle_protocol refuses a null iface, which
        // a TEST_PROTOCOL caller may pass. In that mode the caller's pointer is not written at
        // all.
        void *p = nullptr;
        EFI_STATUS r = fake_handle_protocol(handle, guid, &p);
        if (iface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
                *iface = r == EFI_SUCCESS ? p : nullptr;
        return r;
}

// Opens are not tracked, so there is nothing to undo; the answer just tells whether the handle
// carries the protocol.
static EFI_STATUS EFIAPI fake_close_protocol(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE agent, EFI_HANDLE controller) {
        FAKE_COUNT_CALL();
        return current->handles.lookup(handle, *guid) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI fake_locate_protocol(const EFI_GUID *guid, void *registration, void **iface) {
        FAKE_FAIL_POINT(EFI_NOT_FOUND);
        if (!guid || !iface)
                return EFI_INVALID_PARAMETER;
        // Lets a test fail the lookup of one GUID while others still resolve. The caller's *iface
        // is not written in this case.
        for (const auto &[failing, status] : current->locate_failures)
                if (efi_guid_equal(&failing, guid))
                        return status;
        void *p = current->handles.locate(*guid);
        *iface = p;
        return p ? EFI_SUCCESS : EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI fake_install_protocol_interface(EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE type,
                                                         void *iface) {
        FAKE_FAIL_POINT(EFI_OUT_OF_RESOURCES);
        if (!handle || !guid || type != EFI_NATIVE_INTERFACE)
                return EFI_INVALID_PARAMETER;
        // A null *handle asks for a new handle, which is written back to the caller. Otherwise the
        // handle must be known and must not carry the GUID yet; this check is what keeps
        // duplicates out, as Handles::install makes none.
        if (!*handle)
                *handle = current->handles.create();
        else if (!current->handles.find(*handle))
                return EFI_INVALID_PARAMETER;
        else if (current->handles.lookup(*handle, *guid))
                return EFI_INVALID_PARAMETER;
        current->handles.install(*handle, *guid, iface);
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *guid, void *iface) {
        FAKE_FAIL_POINT(EFI_ACCESS_DENIED);
        if (!handle || !guid)
                return EFI_INVALID_PARAMETER;
        return current->handles.uninstall(handle, *guid, iface) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Collects the matches in a vector first and allocates afterwards, so the pool buffer has the
// exact size. On failure neither output is written.
static EFI_STATUS EFIAPI fake_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *key,
                                                   UINTN *ret_n, EFI_HANDLE **ret_buffer) {
        FAKE_FAIL_POINT(EFI_NOT_FOUND);
        if (!ret_n || !ret_buffer)
                return EFI_INVALID_PARAMETER;
        if (current->locate_handle_buffer_status != EFI_SUCCESS)
                return current->locate_handle_buffer_status;
        std::vector<EFI_HANDLE> found;
        // The GUID is ignored for this search type, and handles without protocols are included.
        if (type == AllHandles) {
                for (auto &h : current->handles.handles)
                        found.push_back(h.get());
        } else if (type == ByProtocol) {
                if (!guid)
                        return EFI_INVALID_PARAMETER;
                found = current->handles.with(*guid);
        } else
                return EFI_UNSUPPORTED;
        // No match is an error and not an empty list, so a caller that gets success has at least
        // one handle.
        if (found.empty())
                return EFI_NOT_FOUND;
        void *buf = nullptr;
        // Allocated through the service table, so the buffer comes from the same pool as the
        // caller's own allocations and is the caller's to free. An allocation failure is passed on
        // as it is.
        EFI_STATUS r = current->bs.AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &buf);
        if (r != EFI_SUCCESS)
                return r;
        std::memcpy(buf, found.data(), found.size() * sizeof(EFI_HANDLE));
        *ret_n = found.size();
        *ret_buffer = (EFI_HANDLE *) buf;
        return EFI_SUCCESS;
}

/* Adds, replaces or (with a NULL table) removes an entry, as the standard describes. */
static EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table) {
        if (!guid)
                return EFI_INVALID_PARAMETER;
        if (current->install_config_table_status != EFI_SUCCESS)
                return current->install_config_table_status;
        auto &tables = current->config_tables;
        for (auto it = tables.begin(); it != tables.end(); it++)
                if (efi_guid_equal(&it->VendorGuid, guid)) {
                        // The erase below invalidates the iterator, which is fine because the
                        // function returns before the loop could advance it.
                        if (table)
                                it->VendorTable = table;
                        else
                                tables.erase(it);
                        current->sync_config_tables();
                        return EFI_SUCCESS;
                }
        // Reached when the GUID has no entry: there is nothing to remove, and a real table is
        // added as a new one.
        if (!table)
                return EFI_NOT_FOUND;
        current->add_config_table(*guid, table);
        return EFI_SUCCESS;
}

/* After every call the devicetree table is checked: it must never point into freed pages. */
static EFI_STATUS EFIAPI fake_install_configuration_table(const EFI_GUID *guid, void *table) {
        // Counted ahead of every check, so refused calls are included.
        current->install_config_table_calls++;
        FAKE_FAIL_POINT(EFI_OUT_OF_RESOURCES);
        EFI_STATUS r = install_configuration_table(guid, table);
        current->check_devicetree_table();
        return r;
}

// The handle is the address of a heap object, so it stays valid while the vector of owners grows.
EFI_HANDLE Handles::create() {
        handles.push_back(std::make_unique<Handle>());
        return handles.back().get();
}

// Compares addresses without dereferencing h, so a null or foreign handle simply gives nullptr.
Handles::Handle *Handles::find(EFI_HANDLE h) {
        for (auto &p : handles)
                if (p.get() == h)
                        return p.get();
        return nullptr;
}

// Appends without looking for an existing entry; of two entries with the same GUID, the searches
// below return the first.
void Handles::install(EFI_HANDLE h, const EFI_GUID &guid, void *iface) {
        Handle *p = find(h);
        if (!p) {
                ADD_FAILURE() << "install on an unknown handle";
                return;
        }
        p->protocols.emplace_back(guid, iface);
}

// Both the GUID and the interface pointer must match. The handle stays in the list even when its
// last protocol is gone.
bool Handles::uninstall(EFI_HANDLE h, const EFI_GUID &guid, void *iface) {
        Handle *p = find(h);
        if (!p)
                return false;
        for (auto it = p->protocols.begin(); it != p->protocols.end(); it++)
                if (efi_guid_equal(&it->first, &guid) && it->second == iface) {
                        p->protocols.erase(it);
                        return true;
                }
        return false;
}

// Null can mean an unknown handle, a missing protocol or one installed with a NULL interface.
void *Handles::lookup(EFI_HANDLE h, const EFI_GUID &guid) {
        Handle *p = find(h);
        if (!p)
                return nullptr;
        for (auto &[g, iface] : p->protocols)
                if (efi_guid_equal(&g, &guid))
                        return iface;
        return nullptr;
}

// Searches in the order of the handle list, so with several providers the earliest listed one
// wins. ret_handle is written just on a match.
void *Handles::locate(const EFI_GUID &guid, EFI_HANDLE *ret_handle) {
        for (auto &h : handles)
                for (auto &[g, iface] : h->protocols)
                        if (efi_guid_equal(&g, &guid)) {
                                if (ret_handle)
                                        *ret_handle = h.get();
                                return iface;
                        }
        return nullptr;
}

std::vector<EFI_HANDLE> Handles::with(const EFI_GUID &guid) {
        std::vector<EFI_HANDLE> r;
        for (auto &h : handles)
                for (auto &[g, iface] : h->protocols)
                        if (efi_guid_equal(&g, &guid)) {
                                r.push_back(h.get());
                                // Ends the search of this handle's protocols, so that it is listed
                                // once even if the GUID was installed on it twice.
                                break;
                        }
        return r;
}

// Fills these slots and leaves the rest of the table as it is. LocateHandleBuffer calls
// AllocatePool through the table, so that slot must be filled too before it is used.
void install_boot_services(EFI_BOOT_SERVICES &bs) {
        bs.Stall = fake_stall;
        bs.CopyMem = fake_copy_mem;
        bs.SetMem = fake_set_mem;
        bs.HandleProtocol = fake_handle_protocol;
        bs.OpenProtocol = fake_open_protocol;
        bs.CloseProtocol = fake_close_protocol;
        bs.LocateProtocol = fake_locate_protocol;
        bs.InstallProtocolInterface = fake_install_protocol_interface;
        bs.UninstallProtocolInterface = fake_uninstall_protocol_interface;
        bs.LocateHandleBuffer = fake_locate_handle_buffer;
        bs.InstallConfigurationTable = fake_install_configuration_table;
}

} // namespace fake
