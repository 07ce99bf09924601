/* The Secure Boot state and the override of the firmware's image-security hooks. */
#include "fake-firmware.h"

#include "console.h"
#include "device-path-util.h"
#include "files.h"
#include "secure-boot.h"
#include "util.h"
#include "vmm.h"

namespace {

/* A validator that records what it was asked and answers as told. */
struct ValidatorCall {
        // The pointers are kept raw and nothing they point at is copied, so a test may compare
        // them by address but should not read through them once the call's arguments are gone.
        const void *ctx;
        const EFI_DEVICE_PATH *device_path;
        const void *file_buffer;
        size_t file_size;
};
// Shared by the validator and the tests because the validator is a plain function with no object
// of its own. The record grows with each call until a test or SetUp clears it, so an index into it
// means something only after a clear.
std::vector<ValidatorCall> validator_calls;
bool validator_answer = false;

// Appends one record per call before answering, so the order of the records is the order in which
// the hooks asked. The answer comes from validator_answer, which a test sets before it triggers a
// hook.
bool recording_validator(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                         size_t file_size) {
        validator_calls.push_back({ ctx, device_path, file_buffer, file_size });
        return validator_answer;
}

// What matters here is the address: it differs from both the default hook and security_hook, so a
// comparison shows which of the three the protocol member holds.
EFI_STATUS EFIAPI other_state_hook(const EFI_SECURITY_ARCH_PROTOCOL *, UINT32, const EFI_DEVICE_PATH *) {
        return EFI_SUCCESS;
}
EFI_STATUS EFIAPI other_hook2(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH *, void *, UINTN, BOOLEAN) {
        return EFI_SUCCESS;
}

// Fixture for the tests that install and remove the override. The override lives in the global
// security_override, which outlasts a single test, so the fixture empties it on both sides of the
// test body.
class SecureBootTest : public FirmwareTest {
protected:
        // Its value is not used. Its address is the context handed to install, and must come back
        // unchanged in each validator call.
        int ctx_object = 0;
        void SetUp() override {
                FirmwareTest::SetUp();
                // State left by an earlier test would make an install or a remove start from the
                // wrong saved hooks, so the global is emptied before the body runs.
                security_override = {};
                validator_calls.clear();
                validator_answer = false;
        }
        void TearDown() override {
                // An installed override holds pointers into this test's fw. They are dropped
                // before the base class tears down, so that the global does not keep them for the
                // next test.
                security_override = {};
                FirmwareTest::TearDown();
        }
        // Reads the member straight from the protocol instance and not through a protocol lookup,
        // so it still gives an answer while the protocol is withdrawn with set_present.
        EFI_SECURITY_FILE_AUTHENTICATION_STATE state_hook() const { return fw.security.proto.FileAuthenticationState; }
        EFI_SECURITY2_FILE_AUTHENTICATION hook2() const { return fw.security.proto2.FileAuthentication; }
};

// Shows that the first byte alone decides and that any non-zero value tried there counts as on.
// The two-byte rows pin this down: { 0, 1 } is off although a little-endian 16-bit read would give
// 256, and { 1, 0 } is on.
TEST_F(SecureBootTest, StateFollowsTheVariable) {
        struct Row {
                const char *name;
                // No value means the variable does not exist, while an empty vector means it
                // exists with no data. Both must read as off.
                std::optional<std::vector<uint8_t>> value;
                bool unreadable;
                bool enabled;
        } rows[] = {
                { "absent", std::nullopt, false, false },
                { "no bytes", std::vector<uint8_t>{}, false, false },
                { "0", std::vector<uint8_t>{ 0 }, false, false },
                { "1", std::vector<uint8_t>{ 1 }, false, true },
                { "2", std::vector<uint8_t>{ 2 }, false, true },
                { "first byte 0 of two", std::vector<uint8_t>{ 0, 1 }, false, false },
                { "first byte 1 of two", std::vector<uint8_t>{ 1, 0 }, false, true },
                { "1 but unreadable", std::vector<uint8_t>{ 1 }, true, false },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                fw.variables.set_secure_boot(r.value);
                // The stored byte in this row is 1, so a result of false can come only from the
                // failed read: an error counts as Secure Boot off.
                if (r.unreadable)
                        fw.variables.fail(fake::Variables::Op::Get, u"SecureBoot", EFI_DEVICE_ERROR, 0, SIZE_MAX);
                EXPECT_EQ(is_secure_boot_enabled(), r.enabled);
                // A fault left in place would also hit the rows that follow, so it is cleared here
                // whatever the order of the table.
                fw.variables.faults.clear();
        }
        // Checked once after the loop, so it covers the successful reads as well as the absent,
        // empty and failing ones.
        fw.memory.expect_no_leaks();
}

TEST_F(SecureBootTest, NothingChangesWhileSecureBootIsOff) {
        // Covers the two ways to be off, no variable and a variable holding 0. Install must be a
        // no-op in both.
        for (const auto &value : { std::optional<std::vector<uint8_t>>{}, std::optional(std::vector<uint8_t>{ 0 }) }) {
                fw.variables.set_secure_boot(value);
                install_security_override(recording_validator, &ctx_object);
                EXPECT_EQ(state_hook(), fake::Security::default_hook());
                EXPECT_EQ(hook2(), fake::Security::default_hook2());
                // A null validator shows that install left before saving anything, and not merely
                // that it skipped the hooks.
                EXPECT_EQ(security_override.validator, nullptr);
                // Remove is called even though install did nothing, since callers pair the two
                // without knowing the state. It must not write the empty saved hooks over the
                // firmware's own.
                remove_security_override();
                EXPECT_EQ(state_hook(), fake::Security::default_hook());
                EXPECT_EQ(hook2(), fake::Security::default_hook2());
        }
}

// The two protocols are handled independently: whichever is present gets hooked and saved, and a
// missing one leaves null in its saved fields. Those nulls are what remove has to go by
// afterwards.
TEST_F(SecureBootTest, InstallAndRemoveByPresence) {
        fw.variables.set_secure_boot(std::vector<uint8_t>{ 1 });
        struct Row {
                const char *name;
                bool security, security2;
        } rows[] = {
                { "both", true, true },
                { "Security2 only", false, true },
                { "Security only", true, false },
                { "neither", false, false },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Changes which protocols can be found, while the instances stay in fw.security
                // and can still be inspected below.
                fw.security.set_present(r.security, r.security2);
                install_security_override(recording_validator, &ctx_object);

                // The validator and its context are stored even in the row where neither protocol
                // exists, so a non-null validator does not mean that a hook is in place.
                EXPECT_EQ(security_override.validator, recording_validator);
                EXPECT_EQ(security_override.validator_ctx, &ctx_object);
                EXPECT_EQ(security_override.security, r.security ? &fw.security.proto : nullptr);
                EXPECT_EQ(security_override.security2, r.security2 ? &fw.security.proto2 : nullptr);
                // The saved hook has to be the firmware's own. If security_hook itself were saved
                // here, a refused image would make the hook call itself.
                EXPECT_EQ(security_override.original_hook, r.security ? fake::Security::default_hook() : nullptr);
                EXPECT_EQ(security_override.original_hook2, r.security2 ? fake::Security::default_hook2() : nullptr);
                /* A withdrawn protocol's instance is not touched either. */
                EXPECT_EQ(state_hook(), r.security ? security_hook : fake::Security::default_hook());
                EXPECT_EQ(hook2(), r.security2 ? security2_hook : fake::Security::default_hook2());

                // Remove must restore what was hooked and leave a missing protocol alone, so after
                // it the four rows end in the same state.
                remove_security_override();
                EXPECT_EQ(state_hook(), fake::Security::default_hook());
                EXPECT_EQ(hook2(), fake::Security::default_hook2());
                // Leaves both protocols present, as the later code and the teardown may expect,
                // whatever the last row withdrew.
                fw.security.set_present(true, true);
        }
}

// Here the protocol is present but its function pointer is null. Such a member must stay null:
// with no original to fall back on, a hook placed there could not forward a refused image.
TEST_F(SecureBootTest, NullMemberIsLeftAlone) {
        fw.variables.set_secure_boot(std::vector<uint8_t>{ 1 });
        struct Row {
                const char *name;
                bool null_state, null_auth;
        } rows[] = {
                { "FileAuthentication null", false, true },
                { "FileAuthenticationState null", true, false },
                { "both null", true, true },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Both members are set afresh in each row because remove leaves a null member
                // null. After the first row FileAuthentication is null, yet the second row needs
                // the default hook there.
                fw.security.proto.FileAuthenticationState = r.null_state ? nullptr : fake::Security::default_hook();
                fw.security.proto2.FileAuthentication = r.null_auth ? nullptr : fake::Security::default_hook2();
                install_security_override(recording_validator, &ctx_object);
                EXPECT_EQ(state_hook(), r.null_state ? nullptr : security_hook);
                EXPECT_EQ(hook2(), r.null_auth ? nullptr : security2_hook);
                remove_security_override();
                // Remove must cope with one member hooked and the other not, and put back only the
                // hooked one.
                EXPECT_EQ(state_hook(), r.null_state ? nullptr : fake::Security::default_hook());
                EXPECT_EQ(hook2(), r.null_auth ? nullptr : fake::Security::default_hook2());
        }
}

/* A remove never writes back what an earlier install saved: hooks that the firmware changed in
 * between stay. */
TEST_F(SecureBootTest, RemoveNeverWritesBackStaleHooks) {
        struct Row {
                const char *name;
                // With 0 the second install stops at the Secure Boot check and saves nothing. With
                // 1 it goes on, and the missing Security Arch protocol is what keeps the state
                // hook from being saved again.
                uint8_t second_secure_boot;
                bool second_security;
        } rows[] = {
                { "second install with Secure Boot off", 0, true },
                { "second install without the Security Arch protocol", 1, false },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // The previous row leaves other_state_hook in the instance and may have withdrawn
                // the protocol, so the row begins by restoring both.
                fw.security.set_present(true, true);
                fw.security.proto.FileAuthenticationState = fake::Security::default_hook();
                fw.security.proto2.FileAuthentication = fake::Security::default_hook2();
                fw.variables.set_secure_boot(std::vector<uint8_t>{ 1 });
                // This first bracket is what could go stale: it saves the default hooks in
                // security_override. If remove left them there, the second remove below would
                // still have them to write back.
                install_security_override(recording_validator, &ctx_object);
                remove_security_override();

                /* The firmware's hooks change; then a second bracket. */
                fw.security.proto.FileAuthenticationState = other_state_hook;
                // In the first row both hooks change, as neither may be touched. In the second row
                // Security2 is still present and is hooked and restored normally, so its default
                // hook stays and is expected at the end.
                if (r.second_secure_boot == 0)
                        fw.security.proto2.FileAuthentication = other_hook2;
                fw.variables.set_secure_boot(std::vector<uint8_t>{ r.second_secure_boot });
                fw.security.set_present(r.second_security, true);
                install_security_override(recording_validator, &ctx_object);
                // With leftovers from the first bracket, this call would overwrite
                // other_state_hook with the default hook.
                remove_security_override();

                EXPECT_EQ(fw.security.proto.FileAuthenticationState, other_state_hook);
                if (r.second_secure_boot == 0)
                        EXPECT_EQ(hook2(), other_hook2);
                else
                        EXPECT_EQ(hook2(), fake::Security::default_hook2());
        }
}

// Follows one image through both hooks. An accepting validator settles the matter with success; a
// refusing one passes the decision to the firmware's saved hook, whose status comes back
// unchanged.
TEST_F(SecureBootTest, HooksAskTheValidatorFirst) {
        fw.variables.set_secure_boot(std::vector<uint8_t>{ 1 });
        const uint8_t path[24] = { 0x04, 0x03, 0x14, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   0x7f, 0xff, 0x04, 0x00 };
        // The hooks and the validator are checked by this address, so the path must be handed on
        // as the same pointer and not as a copy.
        const EFI_DEVICE_PATH *dp = (const EFI_DEVICE_PATH *) path;
        uint8_t image[32] = {};

        struct Row {
                const char *name;
                bool accept;
                EFI_STATUS firmware; /* what the firmware's own check answers */
                // When true the fake firmware check succeeds whatever its refusal status is. In
                // the last row the status is EFI_SECURITY_VIOLATION, yet the expected result is
                // EFI_SUCCESS.
                bool accept_unsigned;
                EFI_STATUS result;
        } rows[] = {
                { "validator accepts", true, EFI_SECURITY_VIOLATION, false, EFI_SUCCESS },
                { "validator refuses, firmware refuses", false, EFI_SECURITY_VIOLATION, false, EFI_SECURITY_VIOLATION },
                { "validator refuses, firmware denies", false, EFI_ACCESS_DENIED, false, EFI_ACCESS_DENIED },
                { "validator refuses, firmware accepts", false, EFI_SECURITY_VIOLATION, true, EFI_SUCCESS },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                validator_answer = r.accept;
                fw.security.refuse_status = r.firmware;
                fw.security.accept_unsigned = r.accept_unsigned;
                // Both records are emptied so that the sizes and indexes checked below belong to
                // this row alone.
                validator_calls.clear();
                fw.security.calls.clear();
                install_security_override(recording_validator, &ctx_object);

                /* Called as the firmware calls them: through the protocol instances. */
                EXPECT_EQ(fw.security.proto2.FileAuthentication(&fw.security.proto2, dp, image, sizeof(image), true),
                          r.result);
                // The value 0x5a is there to be recognised: it must reach the firmware's own check
                // as authentication_status, which is tested at the end of the row.
                EXPECT_EQ(fw.security.proto.FileAuthenticationState(&fw.security.proto, 0x5a, dp), r.result);
                // Removed before the first ASSERT, because a failing ASSERT returns from the test
                // at once and would leave the hooks installed.
                remove_security_override();

                // One question per hook. The Security2 hook was called first, so index 0 is its
                // record and index 1 that of the Security Arch hook; the ASSERT guards both
                // accesses.
                ASSERT_EQ(validator_calls.size(), 2u);
                EXPECT_EQ(validator_calls[0].ctx, &ctx_object);
                EXPECT_EQ(validator_calls[0].device_path, dp);
                EXPECT_EQ(validator_calls[0].file_buffer, image);
                EXPECT_EQ(validator_calls[0].file_size, sizeof(image));
                /* The Security Arch hook has no bytes to give. */
                EXPECT_EQ(validator_calls[1].ctx, &ctx_object);
                EXPECT_EQ(validator_calls[1].device_path, dp);
                EXPECT_EQ(validator_calls[1].file_buffer, nullptr);
                EXPECT_EQ(validator_calls[1].file_size, 0u);

                // Acceptance must bypass the firmware's check entirely. If that check were run and
                // its answer dropped, the status would look the same, so the empty call record is
                // what tells the two apart.
                if (r.accept) {
                        EXPECT_TRUE(fw.security.calls.empty());
                        continue;
                }
                /* The firmware's own check ran with the same arguments and the saved instances. */
                ASSERT_EQ(fw.security.calls.size(), 2u);
                // The same order as the calls above: Security2 first, then Security Arch.
                const auto &c2 = fw.security.calls[0], &c = fw.security.calls[1];
                EXPECT_TRUE(c2.security2);
                // The original hook must receive the protocol instance saved at install, since a
                // firmware implementation may rely on its own This pointer.
                EXPECT_EQ(c2.This, &fw.security.proto2);
                EXPECT_EQ(c2.device_path, dp);
                EXPECT_EQ(c2.buffer, image);
                EXPECT_EQ(c2.size, sizeof(image));
                EXPECT_TRUE(c2.boot_policy);
                EXPECT_FALSE(c.security2);
                EXPECT_EQ(c.This, &fw.security.proto);
                EXPECT_EQ(c.device_path, dp);
                EXPECT_EQ(c.authentication_status, 0x5au);
        }
}

// Walks through the preconditions in the order in which the hooks test them. Each case fills one
// more field than the one before, so the next missing field is the one whose assertion fires.
TEST_F(SecureBootTest, AssertionsHalt) {
        int ctx = 0;
        struct Row {
                // The asserted expression as the message prints it between quotes, so renaming a
                // field in the code under test also changes this text.
                const char *text;
                std::function<void()> run;
        } rows[] = {
                { "validator", [] { install_security_override(nullptr, nullptr); } },
                { "security_override.validator",
                  [] {
                          security_override = {};
                          security_hook(nullptr, 0, nullptr);
                  } },
                { "security_override.security",
                  [&] {
                          // Fields that are not named are zero. With a validator but no protocol
                          // instance the first check passes and the second one stops the hook.
                          security_override = { .validator = recording_validator, .validator_ctx = &ctx };
                          security_hook(nullptr, 0, nullptr);
                  } },
                { "security_override.original_hook",
                  [&] {
                          // Validator and instance are both set, which leaves original_hook as the
                          // field that is still null. Without it a refused image would end in a
                          // call through a null pointer.
                          security_override = { .security = &fw.security.proto, .validator = recording_validator };
                          security_hook(nullptr, 0, nullptr);
                  } },
                { "security_override.validator",
                  [] {
                          security_override = {};
                          security2_hook(nullptr, nullptr, nullptr, 0, false);
                  } },
                { "security_override.security2",
                  [&] {
                          security_override = { .validator = recording_validator };
                          security2_hook(nullptr, nullptr, nullptr, 0, false);
                  } },
                { "security_override.original_hook2",
                  [&] {
                          // The counterpart for Security2: everything but original_hook2 is
                          // filled, so the last of the three checks is reached.
                          security_override = { .security2 = &fw.security.proto2, .validator = recording_validator };
                          security2_hook(nullptr, nullptr, nullptr, 0, false);
                  } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.text);
                // The console text adds up over the rows. Without this clear an earlier row's
                // message, such as the repeated one for security_override.validator, could satisfy
                // the search.
                fw.con_out.clear();
                fw.activate();
                EXPECT_TRUE(fw.run_to_halt(r.run));
                EXPECT_NE(fw.con_out.text().find(std::string("Assertion '") + r.text + "' failed"), std::string::npos)
                        << fw.con_out.text();
        }
        // Four of the cases do set a validator, so an empty record shows that the hooks finish
        // their assertions before they ask it.
        EXPECT_TRUE(validator_calls.empty());
}

/* ---- Secure Boot mode and key enrolment ---- */

TEST(SecureBootModeTest, FlagsDecode) {
        using M = SecureBootMode;
        /* Indexed by SecureBoot, DeployedMode, AuditMode, SetupMode as bits 3 to 0. */
        const M expected[16] = {
                /* sb=0 dm=0: audit/setup 00 01 10 11 */
                SECURE_BOOT_DISABLED, SECURE_BOOT_SETUP, SECURE_BOOT_UNKNOWN, SECURE_BOOT_AUDIT,
                /* sb=0 dm=1 */
                SECURE_BOOT_UNKNOWN, SECURE_BOOT_UNKNOWN, SECURE_BOOT_UNKNOWN, SECURE_BOOT_UNKNOWN,
                /* sb=1 dm=0 */
                SECURE_BOOT_USER, SECURE_BOOT_UNKNOWN, SECURE_BOOT_UNKNOWN, SECURE_BOOT_UNKNOWN,
                /* sb=1 dm=1 */
                SECURE_BOOT_DEPLOYED, SECURE_BOOT_UNKNOWN, SECURE_BOOT_UNKNOWN, SECURE_BOOT_UNKNOWN,
        };
        for (unsigned i = 0; i < 16; i++) {
                SCOPED_TRACE(i);
                // The table index puts DeployedMode above AuditMode, while the function takes
                // audit before deployed, so the last two mode flags must be swapped in the call.
                // For i = 12 sb and dm are true and am and su false, which selects
                // SECURE_BOOT_DEPLOYED.
                bool sb = i & 8, dm = i & 4, am = i & 2, su = i & 1;
                EXPECT_EQ(secure_boot_mode_from_flags(sb, am, dm, su), expected[i]);
        }
}

TEST(SecureBootModeTest, Names) {
        struct Row {
                // Plain numbers instead of the enumerators, so that renumbering the enum fails
                // here. The rows with 7, -1 and 1000 lie outside the range on both sides and must
                // give null.
                int mode;
                const char16_t *name;
        } rows[] = {
                { 0, u"unsupported" }, { 1, u"disabled" }, { 2, u"unknown" }, { 3, u"audit" },
                { 4, u"deployed" },    { 5, u"setup" },    { 6, u"user" },    { 7, nullptr },
                { -1, nullptr },       { 1000, nullptr },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.mode);
                const char16_t *n = secure_boot_mode_name(r.mode);
                // Null is compared as a pointer. In the other branch an unexpected null becomes
                // the text (null), because building a string from a null pointer is undefined and
                // would crash instead of failing.
                if (!r.name)
                        EXPECT_EQ(n, nullptr);
                else
                        EXPECT_EQ(std::u16string(n ? n : u"(null)"), r.name);
        }
}

// Reads the mode from the four variables. In the first row AuditMode and SetupMode are true, which
// would decode as audit, but a missing SecureBoot takes precedence and gives unsupported.
TEST_F(SecureBootTest, ReadMode) {
        struct Row {
                const char *name;
                // No value means that the variable is absent, which for the last three counts as
                // false: SecureBoot alone set to true reads as user mode.
                std::optional<bool> sb, am, dm, su;
                bool audit_unreadable;
                SecureBootMode mode;
        } rows[] = {
                { "no SecureBoot", std::nullopt, true, false, true, false, SECURE_BOOT_UNSUPPORTED },
                { "user", true, false, false, false, false, SECURE_BOOT_USER },
                { "deployed", true, false, true, false, false, SECURE_BOOT_DEPLOYED },
                { "setup", false, false, false, true, false, SECURE_BOOT_SETUP },
                { "audit", false, true, false, true, false, SECURE_BOOT_AUDIT },
                { "only SecureBoot present", true, std::nullopt, std::nullopt, std::nullopt, false, SECURE_BOOT_USER },
                { "unreadable AuditMode is false", false, true, false, true, true, SECURE_BOOT_SETUP },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                fw.variables.set_secure_boot_mode(r.sb, r.am, r.dm, r.su);
                fw.variables.faults.clear();
                // AuditMode is stored as true here. If it were read the result would be audit; as
                // the read fails it counts as false, and SetupMode alone gives setup.
                if (r.audit_unreadable)
                        fw.variables.fail(fake::Variables::Op::Get, u"AuditMode", EFI_DEVICE_ERROR, 0, SIZE_MAX);
                // The call record runs on over the rows, so the count is taken before and compared
                // after. Without SecureBoot the function must return before it reads AuditMode.
                size_t gets = fw.variables.count(fake::Variables::Op::Get, u"AuditMode");
                EXPECT_EQ(read_secure_boot_mode(), r.mode);
                if (!r.sb)
                        EXPECT_EQ(fw.variables.count(fake::Variables::Op::Get, u"AuditMode"), gets);
        }
}

using Bytes = std::vector<uint8_t>;

/* A time-based authenticated update: time stamp, certificate (header and cert_data), payload. */
Bytes auth_file(const std::string &payload, size_t cert_data = 8) {
        Bytes b(16, 0x11);
        // The length covers the certificate and not the 16 time stamp bytes before it: 4 for this
        // field, 4 for the constants after it, 16 for the GUID, then cert_data. The default of 8
        // gives 32; cert_data 0 gives 24, a bare header, which is how the tests make an unsigned
        // update.
        uint32_t len = 24 + cert_data;
        b.insert(b.end(), (const uint8_t *) &len, (const uint8_t *) &len + 4);
        b.insert(b.end(), { 0x00, 0x02, 0xf1, 0x0e });
        b.insert(b.end(), 16, 0x22); /* certificate type GUID */
        b.insert(b.end(), cert_data, 0x33);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
}

// Fixture for the enrolment tests: a volume with an empty key directory, opened at its root, on a
// machine that counts as virtual so that no countdown runs. Tests for real hardware set vmm_cache
// to 0 themselves.
class EnrollTest : public FirmwareTest {
protected:
        fake::Volume *volume = nullptr;
        EFI_FILE_PROTOCOL *root = nullptr;
        static constexpr const char16_t *DIR = u"\\loader\\keys\\test";

        void SetUp() override {
                FirmwareTest::SetUp();
                volume = &fw.files.add_volume();
                volume->add_dir(DIR);
                // If opening fails, root stays null and the test body is skipped, which is why
                // TearDown tests root before closing it.
                ASSERT_EQ(open_volume(volume->handle, &root), EFI_SUCCESS);
                vmm_cache = 1;
                fw.con_in.setup(fake::ConsoleInput::Setup::Ex);
                // Makes the fake variable store check the form of authenticated updates, so that a
                // malformed key file is refused as firmware would refuse it.
                fw.variables.check_authentication = true;
        }
        void TearDown() override {
                if (root)
                        root->Close(root);
                FirmwareTest::TearDown();
        }
        /* An empty key directory and a variable store, console and reset record as new, for the
         * next row. */
        void start_over() {
                // Clearing the calls matters as much as clearing the store, because writes() and
                // the read counts go through the whole record.
                fw.variables.calls.clear();
                fw.variables.store.clear();
                fw.variables.faults.clear();
                fw.variables.authenticated_writes.clear();
                fw.reset.calls.clear();
                fw.con_out.clear();
                // Empties the directory but keeps its entry, so that DIR can still be opened from
                // root. The entry must exist, as the result of find is used unchecked.
                volume->find(DIR)->children.clear();
        }
        void key_file(const std::u16string &name, const Bytes &content) {
                volume->add_file(std::u16string(DIR) + u"\\" + name, content);
        }
        // The payloads differ from key to key, so the stored data shows which file a variable was
        // filled from.
        void all_keys() {
                key_file(u"db.auth", auth_file("db-list"));
                key_file(u"dbx.auth", auth_file("dbx-list"));
                key_file(u"KEK.auth", auth_file("kek-list"));
                key_file(u"PK.auth", auth_file("pk-list"));
        }
        /* Runs the enrolment: the status it returned, or nothing when it reset the machine. The
         * handles and memory are checked at that point, before the world is gone. */
        std::optional<EFI_STATUS> enroll(bool force = false) {
                std::optional<EFI_STATUS> r;
                // A reset does not return to the caller: run_to_halt leaves the lambda early and
                // yields true, and r is not assigned. If the enrolment returns normally, r holds
                // its status.
                bool reset = fw.run_to_halt([&] { r = secure_boot_enroll_at(root, DIR, force); });
                if (reset) {
                        fw.halted = false; /* a reset, not a halt: the checks below still apply */
                        EXPECT_EQ(fw.reset.calls.size(), 1u);
                        EXPECT_EQ(fw.files.open_handles(), 1u); /* the test's root only */
                        fw.memory.expect_no_leaks();
                        return std::nullopt;
                }
                // A normal return and a reset exclude each other, so a recorded reset here would
                // mean that the code went on after asking for one.
                EXPECT_TRUE(fw.reset.calls.empty());
                return r;
        }
        /* The names of the writes the firmware accepted or refused, in order. */
        std::vector<std::u16string> writes() const {
                // Taken from the calls and not from the store, so a write that the firmware
                // refused is listed too.
                std::vector<std::u16string> r;
                for (const auto &c : fw.variables.calls)
                        if (c.op == fake::Variables::Op::Set)
                                r.push_back(c.name);
                return r;
        }
        // Limited to the text printed in light red, so a match also shows that the message was
        // presented as an error.
        std::string errors() const { return fw.con_out.text_in(EFI_LIGHTRED); }
};

// Without a virtual machine and without force nothing is enrolled, even with a complete set of
// keys. This counts as success and not as an error, and neither a message nor a wait may occur.
TEST_F(EnrollTest, NotAVirtualMachineAndNotForced) {
        vmm_cache = 0;
        all_keys();
        EXPECT_EQ(enroll(), EFI_SUCCESS);
        EXPECT_EQ(fw.con_out.clear_calls, 1u);
        EXPECT_EQ(fw.con_out.text(), "");
        EXPECT_TRUE(writes().empty());
        EXPECT_TRUE(fw.events.waits.empty());
}

TEST_F(EnrollTest, VirtualMachineEnrolsAndResets) {
        all_keys();
        EXPECT_EQ(enroll(), std::nullopt);
        EXPECT_EQ(fw.reset.calls[0].type, EfiResetCold);
        EXPECT_EQ(fw.reset.calls[0].status, EFI_SUCCESS);
        EXPECT_EQ(fw.reset.calls[0].data_size, 0u);
        // PK has to come last. Writing it takes the firmware out of setup mode, after which
        // updates of the other variables would have to be signed by keys already enrolled.
        EXPECT_EQ(writes(), (std::vector<std::u16string>{ u"db", u"dbx", u"KEK", u"PK" }));
        EXPECT_EQ(fw.variables.authenticated_writes, writes());
        // Each key is written as non-volatile (0x01), boot service (0x02), runtime (0x04) and
        // time-based authenticated (0x20), which adds up to 0x27.
        for (const auto &c : fw.variables.calls)
                if (c.op == fake::Variables::Op::Set)
                        EXPECT_EQ(c.attributes, 0x27u);
        // The stored value is the payload alone: the store has taken off the time stamp and the
        // certificate. The file went to the firmware whole, since the header is what it checks.
        EXPECT_EQ(fw.variables.get(ImageSecurityDatabaseGuid, u"db")->data, Bytes({ 'd', 'b', '-', 'l', 'i', 's', 't' }));
        // The two signature databases and the two keys live under different vendor GUIDs. A
        // variable written under the wrong one would exist but have no effect.
        EXPECT_TRUE(fw.variables.has(ImageSecurityDatabaseGuid, u"dbx"));
        EXPECT_TRUE(fw.variables.has(EfiGlobalVariableGuid, u"KEK"));
        EXPECT_TRUE(fw.variables.has(EfiGlobalVariableGuid, u"PK"));
        std::string text = fw.con_out.text();
        EXPECT_NE(text.find("Enrolling secure boot keys from directory: \\loader\\keys\\test\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Custom Secure Boot keys successfully enrolled, rebooting the system now!\r\n"), std::string::npos);
        /* No countdown on a virtual machine. */
        EXPECT_EQ(text.find("Warning"), std::string::npos);
        EXPECT_TRUE(fw.events.waits.empty());
        EXPECT_EQ(fw.con_out.clear_calls, 1u);
}

// A missing dbx and an empty one are treated alike: no write is attempted for it and the enrolment
// still ends in the reset.
TEST_F(EnrollTest, OptionalDbxMissingOrEmpty) {
        for (bool empty : { false, true }) {
                SCOPED_TRACE(empty);
                // The first pass has already enrolled keys and recorded a reset, and enroll()
                // expects exactly one reset per run.
                start_over();
                key_file(u"db.auth", auth_file("db"));
                key_file(u"KEK.auth", auth_file("kek"));
                key_file(u"PK.auth", auth_file("pk"));
                if (empty)
                        key_file(u"dbx.auth", Bytes{});
                EXPECT_EQ(enroll(), std::nullopt);
                EXPECT_EQ(writes(), (std::vector<std::u16string>{ u"db", u"KEK", u"PK" }));
        }
}

// Every required file must be found before the first variable is written. The PK row shows it
// best: PK is written last, yet its absence leaves db, dbx and KEK unwritten, so no half-enrolled
// set arises.
TEST_F(EnrollTest, RequiredFileMissingOrEmpty) {
        struct Row {
                const char *name;
                const char16_t *file;
                bool empty;
        } rows[] = {
                { "KEK missing", u"KEK.auth", false },
                { "KEK empty", u"KEK.auth", true },
                { "db missing", u"db.auth", false },
                { "PK empty", u"PK.auth", true },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                start_over();
                // The names are compared as strings, since comparing the char16_t pointers would
                // compare addresses. The file under test is left out or created empty, and the
                // other three are valid.
                for (const char16_t *f : { u"db.auth", u"dbx.auth", u"KEK.auth", u"PK.auth" })
                        if (std::u16string(f) != r.file)
                                key_file(f, auth_file("x"));
                        else if (r.empty)
                                key_file(f, Bytes{});
                // An empty file reports the same status as a missing one, because it holds no
                // update to write.
                EXPECT_EQ(enroll(), EFI_NOT_FOUND);
                EXPECT_TRUE(writes().empty());
                std::string expect = "Failed reading file \\loader\\keys\\test\\" + fake::to_utf8(r.file) + ": Not found";
                EXPECT_NE(errors().find(expect), std::string::npos) << errors();
        }
}

TEST_F(EnrollTest, UnreadableRequiredFile) {
        all_keys();
        // The file exists and has content, so this is a read error and not a missing file. Its own
        // status must reach the caller instead of EFI_NOT_FOUND.
        volume->find(std::u16string(DIR) + u"\\KEK.auth")->fail_read_at = 0;
        EXPECT_EQ(enroll(), EFI_DEVICE_ERROR);
        EXPECT_TRUE(writes().empty());
        EXPECT_NE(errors().find("KEK.auth: Device error"), std::string::npos) << errors();
}

// A PK update whose certificate is a bare header of 24 bytes counts as unsigned and needs custom
// mode; a length of 25 already counts as signed. Custom mode is switched on before the first key
// and back off after the last, hence the two CustomMode entries around the four keys.
TEST_F(EnrollTest, UnsignedPkNeedsCustomMode) {
        struct Row {
                const char *name;
                Bytes pk;
                std::optional<bool> custom_mode; /* what CustomMode reads before */
                // Tells whether the PK was judged unsigned, not whether CustomMode was written. In
                // the third row it is true, yet no such write happens because the mode is already
                // on.
                bool needs;
                std::vector<std::u16string> writes;
        } rows[] = {
                { "unsigned, custom mode off", auth_file("pk", 0), std::nullopt, true,
                  { u"CustomMode", u"db", u"dbx", u"KEK", u"PK", u"CustomMode" } },
                { "unsigned, custom mode reads 0", auth_file("pk", 0), false, true,
                  { u"CustomMode", u"db", u"dbx", u"KEK", u"PK", u"CustomMode" } },
                { "unsigned, custom mode already on", auth_file("pk", 0), true, true, { u"db", u"dbx", u"KEK", u"PK" } },
                { "signed: dwLength 25", auth_file("pk", 1), std::nullopt, false, { u"db", u"dbx", u"KEK", u"PK" } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                // Each row gets a firmware of its own, so the lambda must use world and its own
                // root handle. The fixture's fw and root belong to a different one.
                in_world([&](fake::Firmware &world) {
                        vmm_cache = 1;
                        world.variables.check_authentication = true;
                        fake::Volume &v = world.files.add_volume();
                        std::u16string dir = DIR;
                        v.add_file(dir + u"\\db.auth", auth_file("db"));
                        v.add_file(dir + u"\\dbx.auth", auth_file("dbx"));
                        v.add_file(dir + u"\\KEK.auth", auth_file("kek"));
                        v.add_file(dir + u"\\PK.auth", r.pk);
                        // Puts the earlier value in place before the enrolment. The third row then
                        // expects no CustomMode write at all, so this seeding must not show up
                        // among the recorded calls.
                        if (r.custom_mode)
                                world.variables.set(CustomModeEnableGuid, u"CustomMode", { (uint8_t) *r.custom_mode },
                                                    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
                        EFI_FILE_PROTOCOL *rt = nullptr;
                        ASSERT_EQ(open_volume(v.handle, &rt), EFI_SUCCESS);
                        EXPECT_TRUE(world.run_to_halt([&] { secure_boot_enroll_at(rt, DIR, false); }));
                        EXPECT_EQ(world.reset.calls.size(), 1u);
                        std::vector<std::u16string> w;
                        for (const auto &c : world.variables.calls)
                                if (c.op == fake::Variables::Op::Set) {
                                        w.push_back(c.name);
                                        if (c.name == u"CustomMode") {
                                                // 0x03 is non-volatile plus boot service access, the
                                                // same attributes as in the seeding above. Unlike
                                                // the keys with 0x27, this variable is not an
                                                // authenticated one.
                                                EXPECT_EQ(c.attributes, 0x03u);
                                                EXPECT_EQ(c.size, 1u);
                                        }
                                }
                        EXPECT_EQ(w, r.writes);
                        std::string text = world.con_out.text();
                        EXPECT_EQ(text.find("PK is not signed (need custom mode).\r\n") != std::string::npos, r.needs);
                        // For a signed PK the custom mode is not even read, so the enrolment does
                        // not depend on that variable there.
                        if (!r.needs)
                                EXPECT_EQ(world.variables.count(fake::Variables::Op::Get, u"CustomMode"), 0u);
                        /* Whatever this call set, it set back. */
                        auto cm = world.variables.get(CustomModeEnableGuid, u"CustomMode");
                        // A mode that was on stays on. If the variable did not exist before, it
                        // ends as 0 and is not deleted. A signed PK without a seeded value reaches
                        // neither branch, where cm would have nothing to point at.
                        if (r.custom_mode)
                                EXPECT_EQ(cm->data, Bytes{ (uint8_t) *r.custom_mode });
                        else if (r.needs)
                                EXPECT_EQ(cm->data, Bytes{ 0 });
                        rt->Close(rt);
                });
        }
}

TEST_F(EnrollTest, ShortPkIsNotExamined) {
        all_keys();
        // 20 bytes hold the 16-byte time stamp and the 4-byte length but not the rest of the
        // 24-byte certificate header, so the file is too short to judge whether it is signed.
        volume->find(std::u16string(DIR) + u"\\PK.auth")->data = Bytes(20, 0);
        /* The firmware refuses the malformed update; custom mode was never asked for. */
        EXPECT_EQ(enroll(), EFI_SECURITY_VIOLATION);
        EXPECT_EQ(fw.variables.count(fake::Variables::Op::Get, u"CustomMode"), 0u);
        // PK is listed although it was refused, and the three keys before it were written: the
        // malformed update is found by the firmware and not by a check beforehand.
        EXPECT_EQ(writes(), (std::vector<std::u16string>{ u"db", u"dbx", u"KEK", u"PK" }));
        EXPECT_NE(errors().find("Failed to write PK secure boot variable: Security violation"), std::string::npos) << errors();
}

// If custom mode cannot be switched on, the unsigned PK would be refused at the end, so the
// enrolment stops before the first key. The single write is the failed one; there is nothing to
// restore.
TEST_F(EnrollTest, CustomModeCannotBeSet) {
        all_keys();
        volume->find(std::u16string(DIR) + u"\\PK.auth")->data = auth_file("pk", 0);
        fw.variables.fail(fake::Variables::Op::Set, u"CustomMode", EFI_WRITE_PROTECTED);
        EXPECT_EQ(enroll(), EFI_WRITE_PROTECTED);
        EXPECT_EQ(writes(), std::vector<std::u16string>{ u"CustomMode" });
        EXPECT_NE(errors().find("Failed to enable custom mode: Write protected"), std::string::npos) << errors();
}

TEST_F(EnrollTest, RefusedKekKeepsEarlierWritesAndRestoresCustomMode) {
        for (bool unsigned_pk : { false, true }) {
                SCOPED_TRACE(unsigned_pk);
                // This also clears the faults, so the one for KEK has to be set after it in each
                // pass.
                start_over();
                all_keys();
                if (unsigned_pk)
                        volume->find(std::u16string(DIR) + u"\\PK.auth")->data = auth_file("pk", 0);
                fw.variables.fail(fake::Variables::Op::Set, u"KEK", EFI_SECURITY_VIOLATION);
                EXPECT_EQ(enroll(), EFI_SECURITY_VIOLATION);
                std::vector<std::u16string> expected = { u"db", u"dbx", u"KEK" };
                // With an unsigned PK the failure happens inside the custom mode bracket. The
                // closing CustomMode write must take place on the error path too, or the machine
                // would be left in custom mode.
                if (unsigned_pk) {
                        expected.insert(expected.begin(), u"CustomMode");
                        expected.push_back(u"CustomMode");
                        EXPECT_EQ(fw.variables.get(CustomModeEnableGuid, u"CustomMode")->data, Bytes{ 0 });
                }
                // The list ends with KEK or the restoring write: after a refusal PK is not
                // attempted.
                EXPECT_EQ(writes(), expected);
                // The databases written before the failure stay. There is no rollback, and the
                // status tells the caller that the set is incomplete.
                EXPECT_TRUE(fw.variables.has(ImageSecurityDatabaseGuid, u"db"));
                EXPECT_TRUE(fw.variables.has(ImageSecurityDatabaseGuid, u"dbx"));
                EXPECT_NE(errors().find("Failed to write KEK secure boot variable: Security violation"), std::string::npos);
        }
}

TEST_F(EnrollTest, KeyDirectoryCannotBeOpened) {
        // The root is already open, so the failure concerns the key directory alone and must be
        // reported with that directory's path.
        volume->find(DIR)->open_status = EFI_ACCESS_DENIED;
        EXPECT_EQ(enroll(), EFI_ACCESS_DENIED);
        EXPECT_NE(errors().find("Failed opening keys directory \\loader\\keys\\test: Access denied"), std::string::npos)
                << errors();
}

TEST_F(EnrollTest, CountdownOnRealHardware) {
        vmm_cache = 0;
        all_keys();
        // Force allows the enrolment outside a virtual machine, but the user then gets a warning
        // and time to abort.
        EXPECT_EQ(enroll(true), std::nullopt);
        std::string text = fw.con_out.text();
        EXPECT_NE(text.find("Warning: Enrolling custom Secure Boot keys might soft-brick your machine!\r\n"), std::string::npos);
        /* 16 waits of a second: 15 shown first, 0 last. */
        EXPECT_EQ(fw.events.waits.size(), 16u);
        // UEFI timers count in units of 100 ns, so 10000000 is one second.
        for (const auto &c : fw.events.timer_calls)
                EXPECT_EQ(c.trigger_time, 10000000u);
        // The carriage return makes each count overwrite the previous one on the same line. The
        // number is padded to two places, so that 0 after 10 leaves no digit behind, and the last
        // count ends the line.
        size_t first = text.find("\rEnrolling in 15 s, press any key to abort.");
        size_t last = text.find("\rEnrolling in  0 s, press any key to abort.\r\n");
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_NE(last, std::string::npos) << text;
        EXPECT_LT(first, last);
        EXPECT_EQ(text.find("Enrolling in 16"), std::string::npos);
        // Letting the countdown run out counts as consent: the four keys are then written as on a
        // virtual machine.
        EXPECT_EQ(writes().size(), 4u);
        /* The watchdog stays armed: the last call armed it. */
        EXPECT_EQ(fw.watchdog.calls.back().timeout, 300u);
}

TEST_F(EnrollTest, KeyCancelsTheCountdown) {
        // A key at the very start, in the middle and in the last second. A wait is counted even if
        // the key ends it early, so 5.5 s gives 5 + 1 = 6 waits and 15.5 s gives 16, the whole
        // countdown.
        for (uint64_t at_usec : { 0ULL, 5500000ULL, 15500000ULL }) {
                SCOPED_TRACE(at_usec);
                in_world([&](fake::Firmware &world) {
                        vmm_cache = 0;
                        fake::Volume &v = world.files.add_volume();
                        v.add_dir(DIR);
                        world.con_in.setup(fake::ConsoleInput::Setup::Ex);
                        world.con_in.console.keys.push_back(fake::ConsoleInput::key('n', 0, 0, at_usec));
                        EFI_FILE_PROTOCOL *rt = nullptr;
                        ASSERT_EQ(open_volume(v.handle, &rt), EFI_SUCCESS);
                        // Aborting is a choice of the user and returns success. The directory has
                        // no key files, so an ignored key press would show up as EFI_NOT_FOUND.
                        EXPECT_EQ(secure_boot_enroll_at(rt, DIR, true), EFI_SUCCESS);
                        EXPECT_EQ(world.events.waits.size(), at_usec / 1000000 + 1);
                        // No variable is even read before the countdown has ended, so an abort
                        // leaves no trace in the firmware.
                        EXPECT_TRUE(world.variables.calls.empty());
                        rt->Close(rt);
                        world.memory.expect_no_leaks();
                });
        }
}

TEST_F(EnrollTest, NotReadyIsASecondThatPassed) {
        /* A console whose keys are gone again when read: every wait ends in EFI_NOT_READY. */
        in_world([&](fake::Firmware &world) {
                vmm_cache = 0;
                fake::Volume &v = world.files.add_volume();
                v.add_dir(DIR);
                world.con_in.setup(fake::ConsoleInput::Setup::Plain);
                // One vanishing key per wait. Forty are more than the 16 waits of the countdown,
                // so the supply cannot run out and let the later waits end in a plain timeout.
                for (int i = 0; i < 40; i++) {
                        auto k = fake::ConsoleInput::key('x');
                        k.vanishes = true;
                        k.after_waits = i;
                        world.con_in.console.keys.push_back(k);
                }
                EFI_FILE_PROTOCOL *rt = nullptr;
                ASSERT_EQ(open_volume(v.handle, &rt), EFI_SUCCESS);
                EXPECT_EQ(secure_boot_enroll_at(rt, DIR, true), EFI_NOT_FOUND); /* no key files: after the count */
                // The count goes down by one per vanished key just as it does per timeout, so the
                // countdown still ends after 16 waits and is not taken as aborted.
                EXPECT_EQ(world.events.waits.size(), 16u);
                EXPECT_NE(world.con_out.text().find("\rEnrolling in  0 s"), std::string::npos);
                rt->Close(rt);
        });
}

TEST_F(EnrollTest, WaitingFails) {
        vmm_cache = 0;
        all_keys();
        // The failure comes once the countdown is under way. It must be taken neither as a key
        // press, which would return success, nor as a second that passed, which would go on to
        // enrol.
        fw.events.fail_wait_at = 3;
        EXPECT_EQ(enroll(true), EFI_OUT_OF_RESOURCES);
        EXPECT_NE(errors().find("Error waiting for user input to enroll Secure Boot keys: Out of resources"),
                  std::string::npos) << errors();
        EXPECT_TRUE(writes().empty());
}

TEST_F(EnrollTest, ResetThatReturnsHalts) {
        // The lambda captures nothing and finds its firmware through fake::current. The returned
        // text is what was printed up to the halt, and it has no value if the code did not halt.
        std::optional<std::string> text = halt_text([] {
                fake::Firmware &w = *fake::current;
                vmm_cache = 1;
                // ResetSystem is not supposed to return. With this the fake one does, and the code
                // after the call must halt instead of carrying on with the new keys in place.
                w.reset.returns = true;
                /* No objects with destructors on this frame: the halt jumps out of it. */
                fake::Volume &v = w.files.add_volume();
                v.add_file(u"\\loader\\keys\\test\\db.auth", auth_file("x"));
                v.add_file(u"\\loader\\keys\\test\\KEK.auth", auth_file("x"));
                v.add_file(u"\\loader\\keys\\test\\PK.auth", auth_file("x"));
                EFI_FILE_PROTOCOL *rt = nullptr;
                (void) open_volume(v.handle, &rt);
                secure_boot_enroll_at(rt, DIR, false);
        });
        // Guards the access below: if the enrolment had returned normally there would be no text
        // to search.
        ASSERT_TRUE(text.has_value());
        EXPECT_NE(text->find("Assertion 'Code should not be reached' failed at "), std::string::npos) << *text;
}

TEST_F(EnrollTest, NullArgumentsHalt) {
        expect_assertion("root_dir", "secure_boot_enroll_at", [] { secure_boot_enroll_at(nullptr, u"x", false); });
        // A lambda cannot capture a member by name, so the pointer is copied to a local first. The
        // root is valid in the second case, which leaves the null path as the one cause of the
        // assertion.
        EFI_FILE_PROTOCOL *r = root;
        expect_assertion("path", "secure_boot_enroll_at", [r] { secure_boot_enroll_at(r, nullptr, false); });
}

} // namespace
