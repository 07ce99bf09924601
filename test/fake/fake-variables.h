#pragma once
/* The runtime services' variable store: GetVariable, SetVariable and GetNextVariableName, behaving
 * as EDK2's variable driver does in the ways the system meets. Variables are keyed by vendor GUID
 * and name and kept in creation order (the order GetNextVariableName walks).
 *
 * Tests seed and inspect the store directly (set, get, has), see every call in `calls`, and make
 * chosen calls fail (fail) or change the store right before a chosen call (before), which is how
 * a variable that grows or shrinks between a size probe and the read is staged. */
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct Variables {
        static constexpr uint32_t default_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

        struct Value {
                std::vector<uint8_t> data;
                uint32_t attributes = default_attributes;
        };
        struct Variable {
                EFI_GUID vendor;
                std::u16string name;
                Value value;
        };
        std::vector<Variable> store; /* creation order */

        enum class Op { Get, Set, GetNextName };
        struct Call {
                Op op;
                EFI_GUID vendor;    /* GetNextName: the vendor passed in */
                std::u16string name; /* GetNextName: the name passed in */
                size_t size;        /* Get: *DataSize as passed in; Set: DataSize; GetNextName: *VariableNameSize */
                uint32_t attributes; /* Set: the attributes passed; otherwise 0 */
                bool attributes_out; /* Get: an Attributes pointer was passed */
                bool data;          /* a data (or name) buffer was passed */
                EFI_STATUS result;
        };
        std::vector<Call> calls;

        /* Failure injection: the matching calls are answered with `status` without touching the
         * store. A call matches by operation, name and (when given) vendor; `skip` matching calls
         * pass first, then `times` of them fail (SIZE_MAX: all later ones). An injected
         * EFI_BUFFER_TOO_SMALL of GetVariable reports the variable's stored size as the needed
         * size, as a firmware that answers inconsistently would. */
        void fail(Op op, const std::u16string &name, EFI_STATUS status, size_t skip = 0, size_t times = 1,
                  std::optional<EFI_GUID> vendor = std::nullopt);
        /* Runs `action` right before the matching call (after `skip` matching calls), once. The
         * call then sees the store as the action left it. */
        void before(Op op, const std::u16string &name, size_t skip, std::function<void()> action,
                    std::optional<EFI_GUID> vendor = std::nullopt);

        /* Test helpers: seed, read and drop variables without going through the services and
         * without logging calls. `set` accepts what SetVariable would refuse (an empty value, any
         * attributes), to stage firmware states the services cannot reach: a variable kept with
         * no bytes is answered with EFI_SUCCESS and a size of 0. */
        void set(const EFI_GUID &vendor, const std::u16string &name, const std::vector<uint8_t> &data,
                 uint32_t attributes = default_attributes);
        std::optional<Value> get(const EFI_GUID &vendor, const std::u16string &name) const;
        bool has(const EFI_GUID &vendor, const std::u16string &name) const;
        bool remove(const EFI_GUID &vendor, const std::u16string &name);
        /* The global "SecureBoot" variable: absent, or holding these bytes. */
        void set_secure_boot(std::optional<std::vector<uint8_t>> value);
        /* The four Secure Boot mode variables as one byte each; an absent value leaves the
         * variable out. */
        void set_secure_boot_mode(std::optional<bool> secure_boot, std::optional<bool> audit_mode,
                                  std::optional<bool> deployed_mode, std::optional<bool> setup_mode);

        /* Time-based authenticated writes, their names kept in order. With check_authentication
         * the data must begin with an EFI_VARIABLE_AUTHENTICATION_2 descriptor (a time stamp and a
         * certificate whose dwLength covers at least its own header and lies within the data),
         * else EDK2's answer, EFI_SECURITY_VIOLATION, and the variable keeps the content after the
         * descriptor; the signature itself is never checked. Without it the bytes are kept as
         * they come. */
        std::vector<std::u16string> authenticated_writes;
        bool check_authentication = false;
        /* The calls of one operation on one name (any vendor). */
        size_t count(Op op, const std::u16string &name) const;
        size_t count(Op op) const;

        /* The bytes of a UTF-16 string as a string variable stores them, with or without its NUL. */
        static std::vector<uint8_t> bytes16(const std::u16string &s, bool nul = true);

        /* Called once by the world's constructor to hook this service into the tables. */
        void install(Firmware &fw);

        /* Internal: the services' shared lookups. */
        Variable *find(const EFI_GUID &vendor, const std::u16string &name);
        const Variable *find(const EFI_GUID &vendor, const std::u16string &name) const;
        struct Fault {
                Op op;
                std::u16string name;
                std::optional<EFI_GUID> vendor;
                size_t skip, times;
                EFI_STATUS status;
                std::function<void()> action; /* set: a before() hook instead of a failure */
        };
        std::vector<Fault> faults;
        /* Runs the before() hooks of this call and answers the injected status, if any. */
        std::optional<EFI_STATUS> intercept(Op op, const EFI_GUID *vendor, const std::u16string &name);
};

} // namespace fake
