/* In-memory volumes: Simple File System and File protocols over a tree of nodes. */
#include "fake-firmware.h"

#include "device-path-util.h"
#include "files.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace fake {

// Keeps volumes as trees of FileNode and answers the File protocol on them, with switches on each
// node and volume that make calls fail or answer oddly. A test builds a tree through Volume;
// OpenVolume then hands out a handle on the root, and file_open walks from a handle's node to
// another and makes a new handle for it. Each handle has its own position and mode, while data,
// switches and the record of operations belong to the node and are shared by all handles on it.
// Closed handles stay in current->files.handles, so that open_file can report a later use of them.
// Names are compared without regard to ASCII case.
static char16_t fold(char16_t c) {
        return c >= u'A' && c <= u'Z' ? (char16_t) (c - u'A' + u'a') : c;
}

// The lengths are compared first, which keeps the index into b in range. Only A to Z are folded,
// so names that differ in the case of an accented letter are different names.
static bool same_name(const std::u16string &a, const std::u16string &b) {
        if (a.size() != b.size())
                return false;
        for (size_t i = 0; i < a.size(); i++)
                if (fold(a[i]) != fold(b[i]))
                        return false;
        return true;
}

// Empty components vanish: "\EFI\\BOOT\" gives EFI and BOOT, and "\" gives no parts at all, which
// callers take as the node they started from. Whether the path began with a backslash is lost
// here, so resolve looks at that itself.
static std::vector<std::u16string> split_path(const std::u16string &path) {
        std::vector<std::u16string> parts;
        std::u16string part;
        for (char16_t c : path) {
                if (c == u'\\') {
                        if (!part.empty())
                                parts.push_back(part);
                        part.clear();
                } else
                        part += c;
        }
        if (!part.empty())
                parts.push_back(part);
        return parts;
}

// Makes the key for name_hints. It has to fold exactly as same_name does, or a hint would be
// missed for a name that matches.
static std::u16string folded(const std::u16string &n) {
        std::u16string f = n;
        for (char16_t &c : f)
                c = fold(c);
        return f;
}

/* The hint is believed only when the entry it names still carries the name, so a test may add,
 * remove and rename children freely; a name it does not know is searched entry by entry. Like
 * FAT, a directory is taken to hold no two entries of one name. */
FileNode *FileNode::child(const std::u16string &n) const {
        // The index is checked against the present size before it is used, because children may
        // have been removed since the hint was stored.
        auto hint = name_hints.find(folded(n));
        if (hint != name_hints.end() && hint->second < children.size() &&
            same_name(children[hint->second]->name, n))
                return children[hint->second].get();

        for (size_t i = 0; i < children.size(); i++)
                if (same_name(children[i]->name, n)) {
                        // All hints are rebuilt after one miss, so a run of lookups in a large
                        // directory costs one full pass, not one per name. emplace keeps the first
                        // index for a key, the same entry that the search above would find.
                        name_hints.clear();
                        for (size_t k = 0; k < children.size(); k++)
                                name_hints.emplace(folded(children[k]->name), k);
                        return children[i].get();
                }
        return nullptr;
}

// The name is passed apart from the node so that a directory can also be described as "." or "..".
static std::vector<uint8_t> info_record_named(const FileNode &node, const std::u16string &name) {
        size_t units = name.size() + 1 + node.name_padding;
        // The zero fill provides the name's terminator and any padding behind it. The name "a.txt"
        // without padding takes 5 + 1 units, so 12 bytes after the fixed part.
        std::vector<uint8_t> record(offsetof(EFI_FILE_INFO, FileName) + units * sizeof(char16_t), 0);
        EFI_FILE_INFO info{};
        info.Size = record.size();
        // reported_size lets a node claim a length that its data does not have; PhysicalSize below
        // still follows the real data.
        info.FileSize = node.reported_size.value_or(node.data.size());
        // Rounds up to whole 512-byte blocks: 0 stays 0, 1 gives 512, 512 stays 512 and 513 gives
        // 1024.
        info.PhysicalSize = (node.data.size() + 511) / 512 * 512;
        info.Attribute = node.attributes | (node.directory ? EFI_FILE_DIRECTORY : 0);
        std::memcpy(record.data(), &info, sizeof(info));
        std::memcpy(record.data() + offsetof(EFI_FILE_INFO, FileName), name.data(), name.size() * sizeof(char16_t));
        return record;
}

std::vector<uint8_t> FileNode::info_record() const {
        return info_record_named(*this, name);
}

// Walks the path from the root and makes what is missing. Nodes that exist are reused with their
// switches and contents, and the directory argument matters only for a last component that has to
// be made.
static FileNode &make_path(FileNode &root, const std::u16string &path, bool directory) {
        std::vector<std::u16string> parts = split_path(path);
        FileNode *at = &root;
        for (size_t i = 0; i < parts.size(); i++) {
                bool last = i + 1 == parts.size();
                FileNode *next = at->child(parts[i]);
                if (!next) {
                        auto n = std::make_unique<FileNode>();
                        n->name = parts[i];
                        // For "\EFI\a.efi" the node EFI is a directory because more follows it,
                        // and a.efi is what the caller asked for.
                        n->directory = !last || directory;
                        n->parent = at;
                        next = n.get();
                        at->children.push_back(std::move(n));
                } else if (!last && !next->directory)
                        ADD_FAILURE() << "fake volume: a path runs through a file: " << to_utf8(path);
                at = next;
        }
        return *at;
}

// Adding a path a second time replaces the bytes of the same node, so references to it stay valid
// and its switches stay set.
FileNode &Volume::add_file(const std::u16string &path, const std::vector<uint8_t> &data) {
        FileNode &n = make_path(root, path, false);
        n.data = data;
        return n;
}

FileNode &Volume::add_file(const std::u16string &path, const std::string &text) {
        return add_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

FileNode &Volume::add_dir(const std::u16string &path) {
        return make_path(root, path, true);
}

// Returns null at the first missing component, and the root for an empty path. Here "." and ".."
// are ordinary names; only resolve gives them a meaning.
FileNode *Volume::find(const std::u16string &path) {
        FileNode *at = &root;
        for (const std::u16string &p : split_path(path)) {
                at = at->child(p);
                if (!at)
                        return nullptr;
        }
        return at;
}

// Cannot drop below zero through file_close, which counts a handle once: a second close is refused
// by open_file.
size_t Volume::open_handles() const {
        return handles_opened - handles_closed;
}

/* The handle behind a File protocol pointer; a handle that is unknown or closed is a bug of the
 * code under test, reported as such. */
static OpenFile *open_file(EFI_FILE_PROTOCOL *This) {
        auto it = current->files.handles.find(This);
        if (it == current->files.handles.end()) {
                ADD_FAILURE() << "fake volume: call on an unknown file handle " << (void *) This;
                return nullptr;
        }
        if (!it->second->open) {
                ADD_FAILURE() << "fake volume: call on a closed file handle " << (void *) This;
                return nullptr;
        }
        return it->second.get();
}

static EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                   UINT64 OpenMode, UINT64 Attributes);
static EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *This);
static EFI_STATUS EFIAPI file_delete(EFI_FILE_PROTOCOL *This);
static EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
static EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const void *Buffer);
static EFI_STATUS EFIAPI file_get_position(EFI_FILE_PROTOCOL *This, UINT64 *Position);
static EFI_STATUS EFIAPI file_set_position(EFI_FILE_PROTOCOL *This, UINT64 Position);
static EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                                       void *Buffer);
static EFI_STATUS EFIAPI file_set_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
                                       const void *Buffer);
static EFI_STATUS EFIAPI file_flush(EFI_FILE_PROTOCOL *This);

// The map owns the OpenFile and is keyed by the address of the protocol inside it, which is how
// open_file gets from the caller's pointer back to the handle. The object lives on the heap, so
// that address survives the move into the map.
static EFI_FILE_PROTOCOL *new_handle(Volume &v, FileNode &node, uint64_t mode = EFI_FILE_MODE_READ) {
        auto f = std::make_unique<OpenFile>();
        f->proto.Revision = 0x00010000;
        f->proto.Open = file_open;
        f->proto.Close = file_close;
        f->proto.Delete = file_delete;
        f->proto.Read = file_read;
        f->proto.Write = file_write;
        f->proto.GetPosition = file_get_position;
        f->proto.SetPosition = file_set_position;
        f->proto.GetInfo = file_get_info;
        f->proto.SetInfo = file_set_info;
        f->proto.Flush = file_flush;
        f->volume = &v;
        f->node = &node;
        f->mode = mode;
        // Has to be taken before the move below, which leaves f empty.
        EFI_FILE_PROTOCOL *p = &f->proto;
        current->files.handles[p] = std::move(f);
        v.handles_opened++;
        return p;
}

// Follows a name as the File protocol reads it: from the root if it starts with a backslash,
// otherwise from start. From \EFI\BOOT, "..\x" leads to \EFI\x. The result is written only on
// success.
static EFI_STATUS resolve(FileNode *start, FileNode &root, const std::u16string &name, FileNode **ret) {
        FileNode *at = !name.empty() && name[0] == u'\\' ? &root : start;
        for (const std::u16string &part : split_path(name)) {
                // Checked before each component, "." and ".." included, so a name cannot pass
                // through a file.
                if (!at->directory)
                        return EFI_NOT_FOUND;
                if (part == u".")
                        continue;
                if (part == u"..") {
                        // The root has no parent, so ".." there is an error; it does not stay at
                        // the root.
                        if (!at->parent)
                                return EFI_NOT_FOUND;
                        at = at->parent;
                        continue;
                }
                at = at->child(part);
                if (!at)
                        return EFI_NOT_FOUND;
        }
        *ret = at;
        return EFI_SUCCESS;
}

/* Create: the last component of name is made in the directory that the rest names. */
static EFI_STATUS create(FileNode *start, FileNode &root, const std::u16string &name, uint64_t attributes,
                         FileNode **ret) {
        // The backslash stays with the directory part: "\EFI\new" splits into "\EFI\" and "new".
        // For "\new" the part is "\", which resolves to the root; without its backslash it would
        // be empty and mean start.
        size_t cut = name.find_last_of(u'\\');
        std::u16string dir_part = cut == std::u16string::npos ? u"" : name.substr(0, cut + 1);
        std::u16string leaf = cut == std::u16string::npos ? name : name.substr(cut + 1);
        // A name that ends in a backslash has no leaf to create.
        if (leaf.empty() || leaf == u"." || leaf == u"..")
                return EFI_INVALID_PARAMETER;
        FileNode *dir = start;
        if (!dir_part.empty()) {
                EFI_STATUS r = resolve(start, root, dir_part, &dir);
                if (r != EFI_SUCCESS)
                        return r;
        }
        if (!dir->directory)
                return EFI_NOT_FOUND;
        auto n = std::make_unique<FileNode>();
        n->name = leaf;
        n->directory = attributes & EFI_FILE_DIRECTORY;
        // The directory bit is held in its own field, and info_record_named adds it again when the
        // attributes are reported.
        n->attributes = attributes & ~EFI_FILE_DIRECTORY;
        n->parent = dir;
        *ret = n.get();
        dir->children.push_back(std::move(n));
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                   UINT64 OpenMode, UINT64 Attributes) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        OpenFile *f = open_file(This);
        if (!f || !NewHandle || !FileName)
                return EFI_INVALID_PARAMETER;

        Volume &v = *f->volume;
        std::u16string name(FileName);
        EFI_STATUS r;
        FileNode *target = nullptr;
        // These three combinations are the only ones the File protocol allows; write without read,
        // or create without write, is refused.
        if (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
            OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
                r = EFI_INVALID_PARAMETER;
        else if (OpenMode != EFI_FILE_MODE_READ && !v.writable)
                r = EFI_WRITE_PROTECTED;
        else if (!f->node->directory && (name.empty() || name[0] != u'\\'))
                r = EFI_NOT_FOUND; /* a file has no entries to be relative to */
        else {
                r = resolve(f->node, v.root, name, &target);
                // Only the last component is ever made. If a directory before it is missing,
                // create resolves that part itself and returns the same EFI_NOT_FOUND.
                if (r == EFI_NOT_FOUND && (OpenMode & EFI_FILE_MODE_CREATE))
                        r = create(f->node, v.root, name, Attributes, &target);
                // The node's own open_status applies after the lookup, so a missing file still
                // gives EFI_NOT_FOUND whatever other nodes are set to.
                if (r == EFI_SUCCESS)
                        r = target->open_status;
                if (r == EFI_SUCCESS && (OpenMode & EFI_FILE_MODE_WRITE) && (target->attributes & EFI_FILE_READ_ONLY))
                        r = EFI_ACCESS_DENIED;
        }
        // Recorded before the early return, so that tests see refused opens with their status as
        // well.
        v.opens.push_back({ name, OpenMode, Attributes, r });
        if (r != EFI_SUCCESS)
                return r;

        *NewHandle = new_handle(v, *target, OpenMode);
        return EFI_SUCCESS;
}

// Marks the handle closed and leaves it in the map; erasing it would turn a later use into an
// unknown handle and lose the distinction that open_file reports.
static EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *This) {
        OpenFile *f = open_file(This);
        if (!f)
                return EFI_INVALID_PARAMETER;
        f->open = false;
        f->volume->handles_closed++;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_delete(EFI_FILE_PROTOCOL *This) {
        FAKE_FAIL_POINT(EFI_WARN_DELETE_FAILURE);
        /* The standard: the handle is closed even though nothing is deleted. */
        if (file_close(This) != EFI_SUCCESS)
                return EFI_INVALID_PARAMETER;
        return EFI_WARN_DELETE_FAILURE;
}

/* A directory's listing: "." and ".." first below the root, as FAT has them, then the entries.
 * Only the record asked for is made, so that listing a large directory costs a record per read. */
static size_t listing_length(const FileNode &dir) {
        // A listing order goes stale when children are added or removed after it was made. The
        // test fails then, and listing_record falls back to the order of insertion.
        if (!dir.listing_order.empty() && dir.listing_order.size() != dir.children.size())
                ADD_FAILURE() << "fake volume: listing order of " << dir.listing_order.size() << " for "
                              << dir.children.size() << " entries";
        return (dir.parent ? 2 : 0) + dir.children.size();
}

/* The record at a position below listing_length, and the node whose switches decide how it is
 * answered: the directory itself for "." and "..". */
static std::vector<uint8_t> listing_record(const FileNode &dir, size_t position, const FileNode **ret_entry) {
        // Below the root the first two positions are the dot entries, so position 2 is entry 0; a
        // directory with 3 children there has 5 records, the root only 3.
        size_t first = dir.parent ? 2 : 0;
        if (position < first) {
                *ret_entry = &dir;
                return position == 0 ? info_record_named(dir, u".") : info_record_named(*dir.parent, u"..");
        }
        size_t i = position - first;
        const FileNode *entry =
                dir.children[dir.listing_order.size() == dir.children.size() ? dir.listing_order[i] : i].get();
        *ret_entry = entry;
        return entry->info_record();
}

// Shared by directory reads and GetInfo, which both ask for the size first and the record second.
// The size is tested before the pointer, so a query with size 0 and a null buffer gets its answer.
static EFI_STATUS answer_record(const FileNode &node, const std::vector<uint8_t> &record, UINTN *BufferSize,
                                void *Buffer) {
        // size_shortfall makes the node ask for too little: a record of 100 bytes with a shortfall
        // of 10 asks for 90, and a retry with 90 is told 90 again. The min keeps the subtraction
        // from wrapping below zero.
        if (*BufferSize < record.size()) {
                *BufferSize = record.size() - std::min(node.size_shortfall, record.size());
                return EFI_BUFFER_TOO_SMALL;
        }
        if (!Buffer)
                return EFI_INVALID_PARAMETER;
        std::memcpy(Buffer, record.data(), record.size());
        *BufferSize = record.size();
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        OpenFile *f = open_file(This);
        if (!f || !BufferSize)
                return EFI_INVALID_PARAMETER;

        FileNode &n = *f->node;
        // Logged before BufferSize is changed, so it holds what the caller asked for. The log also
        // numbers the reads: fail_read_at counts from 0 over all handles on the node, directory
        // reads included.
        n.read_requests.push_back(*BufferSize);
        if ((int64_t) n.read_requests.size() - 1 == n.fail_read_at)
                return n.read_status;

        if (n.directory) {
                // The end of a listing is a success with 0 bytes, which is what ends a caller's
                // loop.
                if (f->position >= listing_length(n)) {
                        *BufferSize = 0;
                        return EFI_SUCCESS;
                }
                /* The entry's own switches decide how its record is answered. */
                const FileNode *entry = nullptr;
                std::vector<uint8_t> record = listing_record(n, f->position, &entry);
                EFI_STATUS r = answer_record(*entry, record, BufferSize, Buffer);
                // The position of a directory counts records, not bytes. It stays put when the
                // buffer was too small, so the retry gets the same entry and none is skipped.
                if (r == EFI_SUCCESS)
                        f->position++;
                return r;
        }

        /* Reading from beyond the end is a device error on FAT; at the end it is 0 bytes. */
        if (f->position > n.data.size())
                return EFI_DEVICE_ERROR;
        // With 10 bytes of data and the position at 8, a request for 16 gives 2; a max_read of 1
        // cuts that to 1. At the end the count is 0, and then a null buffer is accepted.
        uint64_t count = std::min<uint64_t>(*BufferSize, n.data.size() - f->position);
        if (n.max_read > 0)
                count = std::min<uint64_t>(count, n.max_read);
        if (count > 0) {
                if (!Buffer)
                        return EFI_INVALID_PARAMETER;
                std::memcpy(Buffer, n.data.data() + f->position, count);
        }
        f->position += count;
        /* An over-long answer claims bytes it never wrote, as a broken driver would. */
        *BufferSize = count + n.over_read;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const void *Buffer) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        OpenFile *f = open_file(This);
        if (!f || !BufferSize)
                return EFI_INVALID_PARAMETER;
        FileNode &n = *f->node;
        // Records a refused write with its status and passes the status on. The position has not
        // moved at that point, so the record shows where the write would have begun.
        auto answer = [&](EFI_STATUS r, uint64_t written) {
                n.ops.push_back({ FileNode::Op::Write, f->position, written, r });
                return r;
        };
        if (!f->volume->writable)
                return answer(EFI_WRITE_PROTECTED, 0);
        if (n.directory)
                return answer(EFI_UNSUPPORTED, 0);
        if (!(f->mode & EFI_FILE_MODE_WRITE))
                return answer(EFI_ACCESS_DENIED, 0);
        // The number of writes recorded so far is this call's index from 0, as the call itself is
        // recorded only when it is answered. Writes refused by the checks above are recorded too
        // and use up a number.
        if ((int64_t) n.count_ops(FileNode::Op::Write) == n.fail_write_at)
                return answer(n.write_status, 0);

        uint64_t count = *BufferSize;
        // Makes a short write that still succeeds: with max_write 4, a request for 10 stores 4
        // bytes and reports 4, and the caller has to send the rest.
        if (n.max_write > 0)
                count = std::min<uint64_t>(count, n.max_write);
        if (count > 0 && !Buffer)
                return answer(EFI_INVALID_PARAMETER, 0);
        /* A write beyond the end grows the file; the gap reads as zeros. */
        if (n.data.size() < f->position + count)
                n.data.resize(f->position + count, 0);
        if (count > 0)
                std::memcpy(n.data.data() + f->position, Buffer, count);
        // Kept because the position moves before the write is recorded, and the record needs the
        // offset where the data went.
        uint64_t at = f->position;
        f->position += count;
        *BufferSize = count;
        n.ops.push_back({ FileNode::Op::Write, at, count, EFI_SUCCESS });
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_get_position(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        OpenFile *f = open_file(This);
        if (!f || !Position)
                return EFI_INVALID_PARAMETER;
        // A directory's position is a record number with no meaning as a byte offset, so it is not
        // given out.
        if (f->node->directory)
                return EFI_UNSUPPORTED;
        *Position = f->position;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_set_position(EFI_FILE_PROTOCOL *This, UINT64 Position) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        OpenFile *f = open_file(This);
        if (!f)
                return EFI_INVALID_PARAMETER;
        FileNode &n = *f->node;
        size_t call = n.count_ops(FileNode::Op::SetPosition);
        // The first match decides: a status set for all calls, then the one for the chosen call,
        // then the rule that a directory can only go back to 0.
        EFI_STATUS r = n.set_position_status != EFI_SUCCESS    ? n.set_position_status
                       : (int64_t) call == n.fail_set_position_at ? n.set_position_fail_status
                       : n.directory && Position != 0            ? EFI_UNSUPPORTED
                                                                 : EFI_SUCCESS;
        // Holds the position as requested, so a seek to the end appears as UINT64_MAX and not as
        // the file's length.
        n.ops.push_back({ FileNode::Op::SetPosition, Position, 0, r });
        if (r != EFI_SUCCESS)
                return r;
        if (n.directory) {
                /* Only a restart of the listing is allowed, as checked above. */
                f->position = 0;
                return EFI_SUCCESS;
        }
        // UINT64_MAX stands for the end of the file. Other values are taken even beyond the end: a
        // read from there fails, while a write fills the gap.
        f->position = Position == UINT64_MAX ? n.data.size() : Position;
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                                       void *Buffer) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        OpenFile *f = open_file(This);
        if (!f || !InformationType || !BufferSize)
                return EFI_INVALID_PARAMETER;
        if (!efi_guid_equal(InformationType, &FileInfoGuid))
                return EFI_UNSUPPORTED;
        FileNode &n = *f->node;
        if (n.info_status != EFI_SUCCESS)
                return n.info_status;
        // Goes by the same sizing rules as a directory record, so size_shortfall and name_padding
        // show up here too.
        return answer_record(n, n.info_record(), BufferSize, Buffer);
}

static EFI_STATUS EFIAPI file_set_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
                                       const void *Buffer) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        return open_file(This) ? EFI_WRITE_PROTECTED : EFI_INVALID_PARAMETER;
}

static EFI_STATUS EFIAPI file_flush(EFI_FILE_PROTOCOL *This) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        OpenFile *f = open_file(This);
        if (!f)
                return EFI_INVALID_PARAMETER;
        FileNode &n = *f->node;
        /* Opened for reading, so there is nothing it may flush. */
        EFI_STATUS r = !(f->mode & EFI_FILE_MODE_WRITE)                               ? EFI_ACCESS_DENIED
                       : (int64_t) n.count_ops(FileNode::Op::Flush) == n.fail_flush_at ? n.flush_status
                                                                                       : EFI_SUCCESS;
        // Recorded only after the status is chosen, because count_ops above has to give the number
        // of earlier flushes.
        n.ops.push_back({ FileNode::Op::Flush, f->position, 0, r });
        return r;
}

static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        // The protocol pointer is matched by address, so a copy of the protocol structure is not
        // recognised and fails the test.
        for (auto &v : current->files.volumes) {
                if (&v->proto != This)
                        continue;
                // Counted before the checks, so failed attempts are included.
                v->open_volume_calls++;
                if (!Root)
                        return EFI_INVALID_PARAMETER;
                if (v->open_volume_status != EFI_SUCCESS)
                        return v->open_volume_status;
                *Root = new_handle(*v, v->root);
                return EFI_SUCCESS;
        }
        ADD_FAILURE() << "fake volume: OpenVolume on an unknown protocol instance";
        return EFI_INVALID_PARAMETER;
}

void Files::install(Firmware &fw) {
        /* Volumes come with the tests that add them; the world starts with none. */
}

// Needs an active world, because the handle is made and the protocols are installed through
// current.
Volume &Files::add_volume(const std::vector<uint8_t> &device_path) {
        auto v = std::make_unique<Volume>();
        v->proto.Revision = 0x00010000;
        v->proto.OpenVolume = open_volume;
        v->root.directory = true;
        v->device_path = device_path;
        v->handle = current->handles.create();
        // The pointers passed here and below lead into the heap object and its own copy of the
        // device path, so they stay valid when the unique_ptr moves into volumes. A volume with an
        // empty path gets no device path protocol.
        current->handles.install(v->handle, SimpleFileSystemProtocolGuid, &v->proto);
        if (!v->device_path.empty())
                current->handles.install(v->handle, DevicePathProtocolGuid, v->device_path.data());
        volumes.push_back(std::move(v));
        return *volumes.back();
}

// Counts by the open flag over all volumes, as the map also holds the handles that were closed.
size_t Files::open_handles() const {
        size_t n = 0;
        for (auto &[p, f] : handles)
                n += f->open;
        return n;
}

// Reports each open handle as a failure of its own and goes on, so one run names all of them. The
// root directory shows up with an empty name.
void Files::expect_all_closed() const {
        for (auto &[p, f] : handles)
                if (f->open)
                        ADD_FAILURE() << "file handle left open: \"" << to_utf8(f->node->name) << "\""
                                      << (f->node->directory ? " (directory)" : "");
}

// Gives a fixed shuffle, the same in each run. For 6 entries the reversed order 5 4 3 2 1 0
// becomes 4 5 2 3 0 1 by swapping pairs, and 2 3 0 1 4 5 by rotating two places. Call it after the
// last child is added, since the order has to match the number of children.
void FileNode::scramble_listing() {
        size_t n = children.size();
        listing_order.resize(n);
        std::iota(listing_order.rbegin(), listing_order.rend(), (size_t) 0);
        for (size_t i = 0; i + 1 < n; i += 2)
                std::swap(listing_order[i], listing_order[i + 1]);
        std::rotate(listing_order.begin(), listing_order.begin() + (ptrdiff_t) (n / 3), listing_order.end());
}

// Builds one file path node and the end node behind it. The text is stored as little-endian 16-bit
// units with its terminator.
std::vector<uint8_t> file_path_device_path(const std::u16string &path) {
        std::vector<uint8_t> b;
        for (char16_t c : path + u'\0')
                b.insert(b.end(), { (uint8_t) c, (uint8_t) (c >> 8) });
        // Taken before the header and end node go in: the length covers the 4 header bytes and the
        // text, not the end node. The path "\a" has 3 units with its terminator, so 4 + 6 = 10.
        size_t len = 4 + b.size();
        b.insert(b.begin(), { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, (uint8_t) len, (uint8_t) (len >> 8) });
        b.insert(b.end(), { 0x7f, 0xff, 0x04, 0x00 });
        return b;
}

} // namespace fake
