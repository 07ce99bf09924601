/* The Secure Boot state and the override of the firmware's image-security hooks. */
#include "fake-firmware.h"

#include "device-path-util.h"
#include "secure-boot.h"
#include "util.h"

namespace {

/* A validator that records what it was asked and answers as told. */
struct ValidatorCall {
        const void *ctx;
        const EFI_DEVICE_PATH *device_path;
        const void *file_buffer;
        size_t file_size;
};
std::vector<ValidatorCall> validator_calls;
bool validator_answer = false;

bool recording_validator(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *file_buffer,
                         size_t file_size) {
        validator_calls.push_back({ ctx, device_path, file_buffer, file_size });
        return validator_answer;
}

EFI_STATUS EFIAPI other_state_hook(const EFI_SECURITY_ARCH_PROTOCOL *, UINT32, const EFI_DEVICE_PATH *) {
        return EFI_SUCCESS;
}
EFI_STATUS EFIAPI other_hook2(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH *, void *, UINTN, BOOLEAN) {
        return EFI_SUCCESS;
}

class SecureBootTest : public FirmwareTest {
protected:
        int ctx_object = 0;
        void SetUp() override {
                FirmwareTest::SetUp();
                security_override = {};
                validator_calls.clear();
                validator_answer = false;
        }
        void TearDown() override {
                security_override = {};
                FirmwareTest::TearDown();
        }
        EFI_SECURITY_FILE_AUTHENTICATION_STATE state_hook() const { return fw.security.proto.FileAuthenticationState; }
        EFI_SECURITY2_FILE_AUTHENTICATION hook2() const { return fw.security.proto2.FileAuthentication; }
};

TEST_F(SecureBootTest, StateFollowsTheVariable) {
        struct Row {
                const char *name;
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
                if (r.unreadable)
                        fw.variables.fail(fake::Variables::Op::Get, u"SecureBoot", EFI_DEVICE_ERROR, 0, SIZE_MAX);
                EXPECT_EQ(is_secure_boot_enabled(), r.enabled);
                fw.variables.faults.clear();
        }
        fw.memory.expect_no_leaks();
}

TEST_F(SecureBootTest, NothingChangesWhileSecureBootIsOff) {
        for (const auto &value : { std::optional<std::vector<uint8_t>>{}, std::optional(std::vector<uint8_t>{ 0 }) }) {
                fw.variables.set_secure_boot(value);
                install_security_override(recording_validator, &ctx_object);
                EXPECT_EQ(state_hook(), fake::Security::default_hook());
                EXPECT_EQ(hook2(), fake::Security::default_hook2());
                EXPECT_EQ(security_override.validator, nullptr);
                remove_security_override();
                EXPECT_EQ(state_hook(), fake::Security::default_hook());
                EXPECT_EQ(hook2(), fake::Security::default_hook2());
        }
}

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
                fw.security.set_present(r.security, r.security2);
                install_security_override(recording_validator, &ctx_object);

                EXPECT_EQ(security_override.validator, recording_validator);
                EXPECT_EQ(security_override.validator_ctx, &ctx_object);
                EXPECT_EQ(security_override.security, r.security ? &fw.security.proto : nullptr);
                EXPECT_EQ(security_override.security2, r.security2 ? &fw.security.proto2 : nullptr);
                EXPECT_EQ(security_override.original_hook, r.security ? fake::Security::default_hook() : nullptr);
                EXPECT_EQ(security_override.original_hook2, r.security2 ? fake::Security::default_hook2() : nullptr);
                /* A withdrawn protocol's instance is not touched either. */
                EXPECT_EQ(state_hook(), r.security ? security_hook : fake::Security::default_hook());
                EXPECT_EQ(hook2(), r.security2 ? security2_hook : fake::Security::default_hook2());

                remove_security_override();
                EXPECT_EQ(state_hook(), fake::Security::default_hook());
                EXPECT_EQ(hook2(), fake::Security::default_hook2());
                fw.security.set_present(true, true);
        }
}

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
                fw.security.proto.FileAuthenticationState = r.null_state ? nullptr : fake::Security::default_hook();
                fw.security.proto2.FileAuthentication = r.null_auth ? nullptr : fake::Security::default_hook2();
                install_security_override(recording_validator, &ctx_object);
                EXPECT_EQ(state_hook(), r.null_state ? nullptr : security_hook);
                EXPECT_EQ(hook2(), r.null_auth ? nullptr : security2_hook);
                remove_security_override();
                EXPECT_EQ(state_hook(), r.null_state ? nullptr : fake::Security::default_hook());
                EXPECT_EQ(hook2(), r.null_auth ? nullptr : fake::Security::default_hook2());
        }
}

/* A remove never writes back what an earlier install saved: hooks that the firmware changed in
 * between stay. */
TEST_F(SecureBootTest, RemoveNeverWritesBackStaleHooks) {
        struct Row {
                const char *name;
                uint8_t second_secure_boot;
                bool second_security;
        } rows[] = {
                { "second install with Secure Boot off", 0, true },
                { "second install without the Security Arch protocol", 1, false },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                fw.security.set_present(true, true);
                fw.security.proto.FileAuthenticationState = fake::Security::default_hook();
                fw.security.proto2.FileAuthentication = fake::Security::default_hook2();
                fw.variables.set_secure_boot(std::vector<uint8_t>{ 1 });
                install_security_override(recording_validator, &ctx_object);
                remove_security_override();

                /* The firmware's hooks change; then a second bracket. */
                fw.security.proto.FileAuthenticationState = other_state_hook;
                if (r.second_secure_boot == 0)
                        fw.security.proto2.FileAuthentication = other_hook2;
                fw.variables.set_secure_boot(std::vector<uint8_t>{ r.second_secure_boot });
                fw.security.set_present(r.second_security, true);
                install_security_override(recording_validator, &ctx_object);
                remove_security_override();

                EXPECT_EQ(fw.security.proto.FileAuthenticationState, other_state_hook);
                if (r.second_secure_boot == 0)
                        EXPECT_EQ(hook2(), other_hook2);
                else
                        EXPECT_EQ(hook2(), fake::Security::default_hook2());
        }
}

TEST_F(SecureBootTest, HooksAskTheValidatorFirst) {
        fw.variables.set_secure_boot(std::vector<uint8_t>{ 1 });
        const uint8_t path[24] = { 0x04, 0x03, 0x14, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   0x7f, 0xff, 0x04, 0x00 };
        const EFI_DEVICE_PATH *dp = (const EFI_DEVICE_PATH *) path;
        uint8_t image[32] = {};

        struct Row {
                const char *name;
                bool accept;
                EFI_STATUS firmware; /* what the firmware's own check answers */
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
                validator_calls.clear();
                fw.security.calls.clear();
                install_security_override(recording_validator, &ctx_object);

                /* Called as the firmware calls them: through the protocol instances. */
                EXPECT_EQ(fw.security.proto2.FileAuthentication(&fw.security.proto2, dp, image, sizeof(image), true),
                          r.result);
                EXPECT_EQ(fw.security.proto.FileAuthenticationState(&fw.security.proto, 0x5a, dp), r.result);
                remove_security_override();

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

                if (r.accept) {
                        EXPECT_TRUE(fw.security.calls.empty());
                        continue;
                }
                /* The firmware's own check ran with the same arguments and the saved instances. */
                ASSERT_EQ(fw.security.calls.size(), 2u);
                const auto &c2 = fw.security.calls[0], &c = fw.security.calls[1];
                EXPECT_TRUE(c2.security2);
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

TEST_F(SecureBootTest, AssertionsHalt) {
        int ctx = 0;
        struct Row {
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
                          security_override = { .validator = recording_validator, .validator_ctx = &ctx };
                          security_hook(nullptr, 0, nullptr);
                  } },
                { "security_override.original_hook",
                  [&] {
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
                          security_override = { .security2 = &fw.security.proto2, .validator = recording_validator };
                          security2_hook(nullptr, nullptr, nullptr, 0, false);
                  } },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.text);
                fw.con_out.clear();
                fw.activate();
                EXPECT_TRUE(fw.run_to_halt(r.run));
                EXPECT_NE(fw.con_out.text().find(std::string("Assertion '") + r.text + "' failed"), std::string::npos)
                        << fw.con_out.text();
        }
        EXPECT_TRUE(validator_calls.empty());
}

} // namespace
