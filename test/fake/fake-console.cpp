/* ConOut: a text console that records what is printed and keeps its cursor as real ones do. */
#include "fake-firmware.h"

namespace fake {

// The protocol functions recover their Console from the address of its embedded proto member and
// act on the mode block that callers read through proto.Mode. Printed text is kept in pieces that
// carry the attribute in force at the time, from which text() and text_in() rebuild the output.
// Columns and rows bound the cursor and change with the mode. init() wires up the functions, and
// set_modes() supplies the list that QueryMode and SetMode consult.
static Console *console_of(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
        return reinterpret_cast<Console *>(reinterpret_cast<char *>(This) - offsetof(Console, proto));
}

static EFI_STATUS EFIAPI con_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *s) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        Console *c = console_of(This);
        c->output_calls++;
        Console::Piece piece{ {}, c->mode.Attribute };
        for (; s && *s; s++) {
                // Quiet drops only the recording; the cursor still moves and the call still
                // counts.
                if (!c->quiet)
                        piece.text += *s;
                switch (*s) {
                case u'\r':
                        c->mode.CursorColumn = 0;
                        break;
                case u'\n':
                        // A line feed leaves the column alone, so reaching the left edge takes a
                        // carriage return too. On the last row the cursor stays, as when a screen
                        // scrolls.
                        if (c->mode.CursorRow < c->rows - 1)
                                c->mode.CursorRow++;
                        break;
                case u'\b':
                        if (c->mode.CursorColumn > 0)
                                c->mode.CursorColumn--;
                        break;
                default:
                        // With 80 columns, a character printed at column 79 wraps to column 0 of
                        // the next row, or of the same row when that is the last.
                        if (++c->mode.CursorColumn >= c->columns) {
                                c->mode.CursorColumn = 0;
                                if (c->mode.CursorRow < c->rows - 1)
                                        c->mode.CursorRow++;
                        }
                }
        }
        if (!c->quiet)
                c->pieces.push_back(std::move(piece));
        // The chosen status is returned after the text and cursor have been updated, so even a
        // failing call leaves its output behind.
        return c->output_status;
}

static EFI_STATUS EFIAPI con_set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN attribute) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        Console *c = console_of(This);
        // Attributes hold four foreground and three background bits, so 0x7f is the highest; a
        // refused one is neither applied nor recorded.
        if (attribute > 0x7f)
                return EFI_UNSUPPORTED;
        c->mode.Attribute = (int32_t) attribute;
        c->attribute_calls.push_back((int32_t) attribute);
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI con_clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        Console *c = console_of(This);
        c->clear_calls++;
        c->mode.CursorColumn = 0;
        c->mode.CursorRow = 0;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI con_set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN column, UINTN row) {
        FAKE_FAIL_POINT(EFI_UNSUPPORTED);
        Console *c = console_of(This);
        // Recorded before the range check, so refused positions show up too. With 80 columns, 79
        // is the last accepted.
        c->cursor_calls.push_back({ column, row });
        if (column >= (UINTN) c->columns || row >= (UINTN) c->rows)
                return EFI_UNSUPPORTED;
        c->mode.CursorColumn = (int32_t) column;
        c->mode.CursorRow = (int32_t) row;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI con_enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN visible) {
        FAKE_FAIL_POINT(EFI_UNSUPPORTED);
        console_of(This)->mode.CursorVisible = visible;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI con_query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN mode, UINTN *columns,
                                         UINTN *rows) {
        FAKE_COUNT_CALL();
        Console *c = console_of(This);
        if (c->query_mode_status != EFI_SUCCESS)
                return c->query_mode_status;
        if (mode >= c->modes.size())
                return EFI_UNSUPPORTED;
        *columns = c->modes[mode].first;
        *rows = c->modes[mode].second;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI con_set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN mode) {
        FAKE_COUNT_CALL();
        Console *c = console_of(This);
        c->set_mode_calls.push_back(mode);
        // A configured failure comes before the range check, and the first entry for the mode
        // decides; size and cursor then stay as they were.
        for (const auto &[m, status] : c->set_mode_failures)
                if (m == mode)
                        return status;
        if (mode >= c->modes.size())
                return EFI_UNSUPPORTED;
        c->mode.Mode = (int32_t) mode;
        c->columns = c->modes[mode].first;
        c->rows = c->modes[mode].second;
        c->mode.CursorColumn = c->mode.CursorRow = 0;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI con_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN extended) {
        FAKE_COUNT_CALL();
        Console *c = console_of(This);
        c->reset_calls.push_back(extended);
        c->mode.CursorColumn = c->mode.CursorRow = 0;
        return EFI_SUCCESS;
}

void Console::set_modes(std::vector<std::pair<int32_t, int32_t>> list, int32_t current) {
        modes = std::move(list);
        mode.MaxMode = (int32_t) modes.size();
        mode.Mode = current;
        // The parameter hides the world pointer of the same name. An index outside the list, such
        // as -1, is still stored as the mode, but columns and rows keep their values.
        if (current >= 0 && (size_t) current < modes.size()) {
                columns = modes[current].first;
                rows = modes[current].second;
        }
}

void Console::init() {
        proto.QueryMode = con_query_mode;
        proto.SetMode = con_set_mode;
        proto.Reset = con_reset;
        proto.OutputString = con_output_string;
        proto.SetAttribute = con_set_attribute;
        proto.ClearScreen = con_clear_screen;
        proto.SetCursorPosition = con_set_cursor_position;
        proto.EnableCursor = con_enable_cursor;
        // This points into the object itself, so a Console copied or moved after init() would
        // still refer to the old one's mode.
        proto.Mode = &mode;
        mode.MaxMode = 1;
        mode.Attribute = EFI_LIGHTGRAY;
        mode.CursorVisible = true;
}

std::u16string Console::text16() const {
        std::u16string r;
        for (const Piece &p : pieces)
                r += p.text;
        return r;
}

std::string Console::text() const {
        return to_utf8(text16());
}

std::string Console::text_in(int32_t attribute) const {
        std::u16string r;
        for (const Piece &p : pieces)
                if (p.attribute == attribute)
                        r += p.text;
        return to_utf8(r);
}

// Forgets the text, the attribute calls and the output count; cursor, mode and the other call
// records carry on.
void Console::clear() {
        pieces.clear();
        attribute_calls.clear();
        output_calls = 0;
}

} // namespace fake
