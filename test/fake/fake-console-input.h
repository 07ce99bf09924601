#pragma once
/* Console input: the Simple Text Input protocol (the system table's ConIn) and the Simple Text
 * Input Ex protocol, each with a queue of keys. As the console splitter does, the plain and the
 * extended protocol of the console-in handle read one queue; an extra extended protocol (a second
 * keyboard whose protocol a global lookup finds first) has a queue of its own.
 *
 * A key arrives at a time on the events service's clock, or once a number of waits have passed;
 * its wait event is ready while a key has arrived. Switches: no ConIn at all, an extended
 * protocol whose event CheckEvent refuses, failing reads, and a key that is gone again by the
 * time it is read. */
#include <cstdint>
#include <deque>
#include <vector>

#include "efi.h"

namespace fake {

struct Firmware;

struct ConsoleInput {
        struct Key {
                EFI_KEY_DATA data{};
                size_t after_waits = 0; /* not there during the first after_waits waits */
                uint64_t at_usec = 0;   /* nor before this time */
                bool vanishes = false;  /* reported by the wait, then gone before it is read */
        };
        struct Queue {
                std::deque<Key> keys;
                EFI_STATUS read_status = EFI_SUCCESS; /* what a read answers instead of a key */
                size_t reads = 0;
                bool arrived() const;
                void drop_vanishing();
        };
        struct Ex {
                EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL proto{};
                Queue *queue = nullptr;
                EFI_HANDLE handle = nullptr;
        };

        EFI_SIMPLE_TEXT_INPUT_PROTOCOL plain{};
        Queue console;   /* the console-in handle's keys */
        Queue extra_keys; /* the extra protocol's keys */
        Ex console_ex, extra_ex;
        EFI_HANDLE console_handle = nullptr;

        enum class Setup { None, Plain, Ex, ExAndExtra, ExFoundGlobally };
        /* Installs the protocols (needs an active world):
         *   None:            ConIn null, no extended protocol
         *   Plain:           ConIn only
         *   Ex:              ConIn and an extended protocol on the console-in handle
         *   ExAndExtra:      as Ex, plus an extra extended protocol on a handle of its own that a
         *                    global lookup finds first
         *   ExFoundGlobally: as Ex; the global lookup finds the console's own instance */
        void setup(Setup how, bool broken_console_ex_event = false, bool broken_extra_event = false);

        /* A key of the console (or of the extra protocol). */
        static Key key(char16_t c, uint16_t scan = 0, uint32_t shift_state = 0, uint64_t at_usec = 0,
                       size_t after_waits = 0);

        void install(Firmware &fw);
};

} // namespace fake
